// The debug dumps of a Moonshine run: with AURALIS_DUMP_DIR naming a folder,
// the run takes the host-stepped road, leaves the encoder's and the first
// decoder pass's named tensors and the raw logits of position 20 there, and
// transcribes what it transcribes without dumps. A program of its own,
// because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "moonshine_fixture.h"

namespace {

namespace mf = moonshine_fixture;

TEST(MoonshineDumps, ARunWritesTheNamedTensorsAndKeepsItsText) {
    const std::string folder = fixture::temp_folder("moonshine_dump");
    const std::string dumps = folder + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    mf::Geometry g;
    g.dec_ffn = 32;  // room for a table of 25 transitions
    std::vector<int32_t> ids;
    for (int32_t id = 3; id < 27; ++id) ids.push_back(id);
    fixture::ModelSpec description = mf::model_description(g);
    mf::force(description, g, mf::chain(ids));
    const std::string path = folder + "/m.gguf";
    description.write(path);

    auralis_model* model = nullptr;
    auralis_session* session = nullptr;
    auralis_model_params params;
    auralis_model_params_init(&params);
    params.backend = AURALIS_BACKEND_CPU;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), &params, &model), AURALIS_STATUS_OK);
    const auralis_session_params session_params = mf::one_thread();
    ASSERT_EQ(auralis_session_init(model, &session_params, &session), AURALIS_STATUS_OK);
    const std::vector<float> pcm = mf::clip(4000);
    ASSERT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(std::string(auralis_result_text(session)), mf::text_of(ids));
    for (const char* name :
         {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out", "enc.block.0.out",
          "enc.block.1.out", "enc.final", "dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.block.1.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".json")) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dumps + "/dec.logits_raw.gen21.f32"));
    auralis_session_free(session);
    auralis_model_free(model);
    std::filesystem::remove_all(folder);
}

}  // namespace
