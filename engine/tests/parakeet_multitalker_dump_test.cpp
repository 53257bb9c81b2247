// The debug dumps of a multitalker run: the diarizer's probabilities, and
// each speaker's recognition under its own name prefix. A program of its
// own, because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>

#include "log_capture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

TEST(ParakeetMultitalkerDumps, TheDiarizationAndEverySpeakerAreDumped) {
    const std::string folder = fixture::temp_folder("parakeet_multitalker_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    log_capture::ScopedEnv offline("AURALIS_MULTITALKER_OFFLINE", "1");
    parakeet_fixture::Options o;
    o.forced_text = "hello world";
    const std::string path = folder + "/m.gguf";
    parakeet_multitalker_fixture::with_embedded_diarizer(
        parakeet_multitalker_fixture::with_speaker_kernels(parakeet_fixture::make_parakeet_file(o), o.d_model),
        parakeet_multitalker_fixture::Diarizer{"", {-8.0f, 8.0f, 8.0f, -8.0f}, false})
        .write(path);
    parakeet_stream_support::Loaded l;
    parakeet_stream_support::load(l, path);
    const std::vector<float> pcm = parakeet_stream_support::clip(1.0);
    ASSERT_EQ(parakeet_multitalker_fixture::run_diarized(l.session, pcm), AURALIS_STATUS_OK);
    EXPECT_EQ(l.parakeet().text, "hello world hello world");  // dumping changes no result
    for (const char* name : {"mt.diar.probs", "mt.spk1.enc.mel.in", "mt.spk2.enc.mel.in", "mt.spk2.dec.enc_out"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dumps + "/mt.spk0.enc.mel.in.f32"));
    const std::vector<uint8_t> bytes = fixture::read_file(dumps + "/mt.diar.probs.json");
    const std::string description(bytes.begin(), bytes.end());
    EXPECT_NE(description.find("[13, 4]"), std::string::npos) << description;
    std::filesystem::remove_all(folder);
}

}  // namespace
