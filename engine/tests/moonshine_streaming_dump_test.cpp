// The debug dumps of a Moonshine Streaming run: with AURALIS_DUMP_DIR naming
// a folder, an offline run leaves the encoder's, the adapter's and the first
// decoder step's named tensors and the raw logits of position 20 there, and
// transcribes what it transcribes without dumps. A program of its own,
// because the dump folder is read once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "auralis.h"
#include "log_capture.h"
#include "moonshine_streaming_loaded.h"

namespace {

namespace sf = moonshine_streaming_fixture;

class MoonshineStreamingDumps : public sf::Loaded {};

TEST_F(MoonshineStreamingDumps, ARunWritesTheNamedTensorsAndKeepsItsText) {
    const std::string dumps = folder_ + "/dumps";
    std::filesystem::create_directories(dumps);
    log_capture::ScopedEnv dir("AURALIS_DUMP_DIR", dumps);
    sf::Geometry g;
    g.enc_width = g.dec_width = 32;  // 31 orthogonal embeddings: room for a chain of 22 tokens
    std::vector<int32_t> ids;
    for (int32_t id = 3; id < 25; ++id) ids.push_back(id);
    ASSERT_EQ(load(sf::forced(ids, g)), AURALIS_STATUS_OK);
    const std::vector<float> pcm = sf::clip(1000);
    ASSERT_EQ(auralis_run(session_, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(std::string(auralis_result_text(session_)), sf::text_of(ids));
    for (const char* name :
         {"enc.audio.in", "enc.embedder.cmvn.out", "enc.embedder.comp.out", "enc.embedder.linear.out",
          "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
          "adapter.pos_emb", "adapter.out", "dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.block.1.out",
          "dec.out_before_head", "dec.logits_raw", "dec.logits", "dec.logits_raw.gen20"}) {
        EXPECT_TRUE(std::filesystem::exists(dumps + "/" + name + ".f32")) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dumps + "/dec.logits_raw.gen21.f32"));
}

}  // namespace
