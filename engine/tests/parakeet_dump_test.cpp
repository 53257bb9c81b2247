// The debug dumps of a run: with AURALIS_DUMP_DIR naming a folder, the run
// leaves the encoder's and the decoder's named tensors there, a prompted
// model its frames before and after the prompt, and a deeper encoder the
// stages inside its middle and last blocks. A program of its own, because
// the dump folder is read once per process: the tests share one, emptied
// before each.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "log_capture.h"
#include "parakeet_fixture.h"
#include "parakeet_transcription.h"

namespace {

class ParakeetDumps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = fixture::temp_folder("parakeet_dump");
        dir_ = std::make_unique<log_capture::ScopedEnv>("AURALIS_DUMP_DIR", dumps());
    }
    static void TearDownTestSuite() {
        dir_.reset();
        std::filesystem::remove_all(folder_);
    }
    void SetUp() override {
        std::filesystem::remove_all(dumps());
        std::filesystem::create_directories(dumps());
    }

    static std::string dumps() { return folder_ + "/dumps"; }
    static std::string model_path() { return folder_ + "/m.gguf"; }
    static std::vector<uint8_t> bytes(const std::string& name) { return fixture::read_file(dumps() + "/" + name); }

    static parakeet_fixture::Options forced() {
        parakeet_fixture::Options o;
        o.forced_text = "hello world";
        o.forced_durations = {2, 3};
        return o;
    }

    static std::string folder_;
    static std::unique_ptr<log_capture::ScopedEnv> dir_;
};

std::string ParakeetDumps::folder_;
std::unique_ptr<log_capture::ScopedEnv> ParakeetDumps::dir_;

TEST_F(ParakeetDumps, ARunWritesTheNamedTensors) {
    const parakeet_fixture::Options o = forced();
    parakeet_fixture::write_parakeet_fixture(model_path(), o);
    const auto r =
        parakeet_transcription::transcribe(model_path(), AURALIS_BACKEND_CPU, parakeet_transcription::tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello world");  // dumping changes no result
    for (const char* name :
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.ff1", "enc.block.0.out", "enc.block.1.out",
          "enc.final", "dec.enc_out", "dec.embed.0", "dec.lstm.0.h.0", "dec.lstm.0.c.0", "dec.joint.0"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps() + "/" + name + ".f32")) << name;
        EXPECT_TRUE(std::filesystem::exists(dumps() + "/" + name + ".json")) << name;
    }
    // With length masking the decoder sees only the valid frames: 15360
    // samples give 13 encoder frames of which 12 are valid.
    parakeet_fixture::ParakeetFile masked = parakeet_fixture::make_parakeet_file(o);
    masked.keys["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
    masked.write(model_path());
    const auto m =
        parakeet_transcription::transcribe(model_path(), AURALIS_BACKEND_CPU, parakeet_transcription::tone(0.96));
    ASSERT_EQ(m.run, AURALIS_STATUS_OK);
    const std::vector<uint8_t> json = bytes("dec.enc_out.json");
    const std::string description(json.begin(), json.end());
    EXPECT_NE(description.find("[12, 32]"), std::string::npos) << description;
    EXPECT_EQ(std::filesystem::file_size(dumps() + "/dec.enc_out.f32"), 12u * 32u * 4u);
}

TEST_F(ParakeetDumps, APromptedModelDumpsItsFramesBeforeThePromptAndEachBlocksStages) {
    parakeet_fixture::Options o = forced();
    o.layers = 3;
    parakeet_fixture::with_prompt(parakeet_fixture::make_parakeet_file(o), o.d_model).write(model_path());
    const auto r =
        parakeet_transcription::transcribe(model_path(), AURALIS_BACKEND_CPU, parakeet_transcription::tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    for (const char* name :
         {"enc.block.0.ff1", "enc.block.1.out", "enc.block.2.out", "enc.block.1.ff1", "enc.block.1.attn",
          "enc.block.1.conv", "enc.block.1.ff2", "enc.block.2.ff1", "enc.block.2.attn", "enc.block.2.conv",
          "enc.block.2.ff2", "enc.final", "enc.prompted", "dec.enc_out", "dec.enc_out_prompted"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps() + "/" + name + ".f32")) << name;
    }
    // The decoder's input before the prompt is enc.final read back.
    EXPECT_EQ(bytes("dec.enc_out.f32"), bytes("enc.final.f32"));
    EXPECT_NE(bytes("dec.enc_out.f32"), bytes("dec.enc_out_prompted.f32"));
    const std::vector<uint8_t> json = bytes("enc.block.1.conv.json");
    EXPECT_NE(std::string(json.begin(), json.end()).find("encoder.block.subblock"), std::string::npos);
}

}  // namespace
