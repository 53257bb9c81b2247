// The debug dumps of a run: with AURALIS_DUMP_DIR naming a folder, the run
// leaves the encoder's and the decoder's named tensors there. A program of
// its own, because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "parakeet_fixture.h"
#include "parakeet_transcription.h"

namespace {

TEST(ParakeetDumps, ARunWritesTheNamedTensors) {
    const std::string folder = fixture::temp_folder("parakeet_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    parakeet_fixture::Options o;
    o.forced_text = "hello world";
    o.forced_durations = {2, 3};
    const std::string path = folder + "/m.gguf";
    parakeet_fixture::write_parakeet_fixture(path, o);
    const auto r = parakeet_transcription::transcribe(path, AURALIS_BACKEND_CPU, parakeet_transcription::tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello world");  // dumping changes no result
    for (const char* name :
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.out", "enc.block.1.out",
          "enc.final", "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0", "dec.joint.0"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".json")) << name;
    }
    // With length masking the decoder sees only the valid frames: 15360
    // samples give 13 encoder frames of which 12 are valid.
    parakeet_fixture::ParakeetFile masked = parakeet_fixture::make_parakeet_file(o);
    masked.keys["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
    masked.write(path);
    const auto m = parakeet_transcription::transcribe(path, AURALIS_BACKEND_CPU, parakeet_transcription::tone(0.96));
    ASSERT_EQ(m.run, AURALIS_STATUS_OK);
    const std::vector<uint8_t> bytes = fixture::read_file(dumps + "/dec.enc_out.json");
    const std::string description(bytes.begin(), bytes.end());
    EXPECT_NE(description.find("[12, 32]"), std::string::npos) << description;
    EXPECT_EQ(std::filesystem::file_size(dumps + "/dec.enc_out.f32"), 12u * 32u * 4u);
    std::filesystem::remove_all(folder);
}

}  // namespace
