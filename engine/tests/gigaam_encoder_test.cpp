// The GigaAM encoder graph against a plain double-precision reference of its
// math (subsampling by 4 in two stride-2 stages, rotary embedding of the
// normed input before the query and key projections, the conv module with
// its layer norm, the macaron halves), padded batches against single clips,
// and what the builder chooses: fused attention by backend name, masks only
// for batches of unequal clips, the named stages.
#include "arch/gigaam/gigaam_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gigaam_fixture.h"
#include "gigaam_loaded.h"
#include "runtime/compute_pass.h"

namespace {

// Features are stored frame by frame, kMels values each, so a clip's frame count is its size
// divided by kMels.
constexpr int32_t kMels = 8;

std::vector<float> features(int32_t frames, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 1.0f), size_t(frames) * kMels);
}

// Differing sizes give infinity, which fails any tolerance, so callers need no size check of their
// own. The loop covers the common length only and can't read past either vector.
double max_difference(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = got.size() == want.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
    }
    return worst;
}

class GigaamEncoder : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("gigaam_encoder"); }
    void TearDown() override {
        loaded_.reset();
        std::filesystem::remove_all(folder_);
    }
    // Drops the previous model before its file is overwritten, since every call writes to the same
    // path. The returned reference holds only until the next open or TearDown.
    gigaam_fixture::Loaded& open(const fixture::ModelSpec& description) {
        loaded_.reset();
        description.write(folder_ + "/model.gguf");
        loaded_ = std::make_unique<gigaam_fixture::Loaded>(folder_ + "/model.gguf", AURALIS_BACKEND_CPU);
        EXPECT_EQ(loaded_->status, AURALIS_STATUS_OK);
        return *loaded_;
    }
    // Builds (without computing) the graph of `batch` clips of `frames`
    // frames as the backend named `backend` would have it.
    auralis::gigaam::GigaamEncoderGraph build(const auralis::gigaam::GigaamWeights& w,
                                              const auralis::gigaam::GigaamHparams& hp, int32_t frames,
                                              const char* backend, int32_t batch, bool unequal) {
        // The graph is created in the session's compute_ctx, so that has to be set up first, here
        // with 4 MiB.
        EXPECT_TRUE(auralis::new_compute_ctx(&loaded_->session(), size_t(4) << 20));
        return auralis::gigaam::gigaam_encoder_graph(loaded_->session().compute_ctx, w, hp, frames, backend, batch,
                                                     unequal);
    }
    // Fused attention is a single ggml node, so counting nodes of this op tells how many blocks
    // use it.
    static int32_t fused_attention_nodes(const auralis::gigaam::GigaamEncoderGraph& g) {
        int32_t n = 0;
        for (int i = 0; i < ggml_graph_n_nodes(g.graph); ++i) {
            n += ggml_graph_node(g.graph, i)->op == GGML_OP_FLASH_ATTN_EXT ? 1 : 0;
        }
        return n;
    }

    std::string folder_;
    std::unique_ptr<gigaam_fixture::Loaded> loaded_;
};

TEST_F(GigaamEncoder, MatchesTheReference) {
    // A second shape next to the rnnt one: a single block with four heads and kernels of 5, so
    // that agreement doesn't hang on one set of sizes.
    gigaam_fixture::Options wide;
    wide.g.n_layers = 1;
    wide.g.heads = 4;
    wide.g.kernel = 5;
    wide.g.subs_kernel = 5;
    for (const gigaam_fixture::Options& o : {gigaam_fixture::rnnt(), wide}) {
        const fixture::ModelSpec description = gigaam_fixture::make_file(o);
        gigaam_fixture::Loaded& loaded = open(description);
        // Built from the same description as the file just loaded, so both sides work with the
        // same weights.
        const gigaam_fixture::Reference reference(description, o.g);
        for (int32_t frames : {1, 2, 9, 37}) {
            const std::vector<float> x = features(frames, 5 + uint32_t(frames));
            const std::vector<float> got = loaded.encode(x, frames);
            const ref::Values want = reference.encode(x, frames);
            // The state count is rounded up: 1 and 2 frames give 1 state, 9 give 3 and 37 give 10.
            // It has to be an ASSERT, because the loop below indexes want by the size of got.
            ASSERT_EQ(got.size(), size_t((frames + 3) / 4 * o.g.d_model)) << frames;
            double worst = 0.0;
            for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
            EXPECT_LT(worst, 1e-4) << frames << " frames, kernel " << o.g.kernel;
        }
    }
}

TEST_F(GigaamEncoder, PaddedBatchRowsEqualSingleClips) {
    gigaam_fixture::Loaded& loaded = open(gigaam_fixture::make_file());
    const std::vector<std::vector<std::vector<float>>> batches = {
        {features(37, 1), features(20, 2), features(1, 3), features(6, 4)},  // unequal: masks
        {features(16, 5), features(16, 6)},                                  // equal: no masks
    };
    for (const auto& clips : batches) {
        // Each row must come back cut to its own clip. The first batch should give 10, 5, 1 and 2
        // states, and a row still carrying padding would fail on size in max_difference.
        const std::vector<std::vector<float>> together = loaded.encode_batch(clips);
        ASSERT_EQ(together.size(), clips.size());
        for (size_t c = 0; c < clips.size(); ++c) {
            const std::vector<float> alone = loaded.encode(clips[c], int32_t(clips[c].size() / kMels));
            EXPECT_LT(max_difference(together[c], alone), 1e-5) << "clip " << c << " of " << clips.size();
        }
    }
}

TEST_F(GigaamEncoder, FusesAttentionByBackendNameAndMasksOnlyUnequalBatches) {
    const gigaam_fixture::Loaded& loaded = open(gigaam_fixture::make_file());
    const auralis::gigaam::GigaamModel& m = loaded.model();
    struct Case {
        const char* backend;
        int32_t batch;
        bool unequal;
        bool masked;
        int32_t fused;  // fused attention nodes, one per block
    };
    // Fusing needs both a backend that allows it and a graph without masks: Vulkan0 has two fused
    // nodes, one per block, until an unequal batch brings masks in. The last case marks a batch of
    // one as unequal, which still gives no masks, as a single clip has nothing to be padded
    // against.
    for (const Case c :
         {Case{"CPU", 1, false, false, 0}, Case{"Vulkan0", 1, false, false, 2}, Case{"Vulkan0", 3, false, false, 2},
          Case{"Vulkan0", 3, true, true, 0}, Case{"CPU", 3, true, true, 0}, Case{"Vulkan0", 1, true, false, 2}}) {
        const auralis::gigaam::GigaamEncoderGraph g = build(m.weights, m.hparams, 13, c.backend, c.batch, c.unequal);
        ASSERT_TRUE(g.usable());
        const std::string what = std::string(c.backend) + " batch " + std::to_string(c.batch);
        EXPECT_EQ(fused_attention_nodes(g), c.fused) << what;
        // The four masks come and go together, so one flag covers them all.
        for (const ggml_tensor* mask : {g.mask_s1, g.mask_s2, g.attn_pad_mask, g.conv_pad_mask}) {
            EXPECT_EQ(mask != nullptr, c.masked) << what;
        }
        ASSERT_NE(g.encoded, nullptr);
        EXPECT_STREQ(g.encoded->name, "rnnt.encoded");
        // Dimensions run from the innermost outwards: state width, states per clip, clips.
        EXPECT_EQ(g.encoded->ne[0], 16);
        EXPECT_EQ(g.encoded->ne[1], 4);  // ceil(13 / 4)
        EXPECT_EQ(g.encoded->ne[2], c.batch);
    }
    for (const auto& [name, fused] :
         {std::pair{"CPU", false}, std::pair{"Vulkan0", true}, std::pair{"Metal", true}, std::pair{"", true}}) {
        EXPECT_EQ(auralis::gigaam::gigaam_uses_flash(name), fused) << name;
    }
    // A null name is accepted and answered with no fusing.
    EXPECT_FALSE(auralis::gigaam::gigaam_uses_flash(nullptr));
}

TEST_F(GigaamEncoder, NamesTheStagesOfAnyDepth) {
    const gigaam_fixture::Loaded& loaded = open(gigaam_fixture::make_file());
    // A local set of weights, so its block list can be shortened while the loaded model keeps its
    // own.
    auralis::gigaam::GigaamWeights w = loaded.model().weights;
    struct Case {
        size_t blocks;
        int32_t mid, last;
    };
    // With one block there is no middle stage: block_mid is -1 and block_mid_out is null. The
    // deeper case has to come first, because resize only cuts blocks off here; growing again would
    // append blocks without weights.
    for (const Case c : {Case{2, 0, 1}, Case{1, -1, 0}}) {
        w.blocks.resize(c.blocks);
        const auralis::gigaam::GigaamEncoderGraph g = build(w, loaded.model().hparams, 1, "CPU", 1, false);
        ASSERT_TRUE(g.usable()) << c.blocks;
        EXPECT_EQ(g.block_mid, c.mid);
        EXPECT_EQ(g.block_last, c.last);
        EXPECT_EQ(g.block_outs.size(), c.blocks);
        EXPECT_EQ(g.block0_out, g.block_outs.front());
        EXPECT_EQ(g.block_mid_out != nullptr, c.mid >= 0);
        EXPECT_EQ(g.block_last_out, g.encoded);  // the last block's output is the encoder's
        EXPECT_EQ(g.encoded->ne[1], 1);          // one frame gives one state
    }
    // Without blocks the graph is still usable but ends at the subsampling output, and encoded
    // stays null. Callers therefore can't take usable() as a promise that encoded is set.
    w.blocks.clear();
    const auralis::gigaam::GigaamEncoderGraph none = build(w, loaded.model().hparams, 8, "CPU", 1, false);
    ASSERT_TRUE(none.usable());
    EXPECT_EQ(none.root, none.subsample_out);
    EXPECT_EQ(none.encoded, nullptr);
    // Zero frames leave nothing to build, and this is reported through usable().
    EXPECT_FALSE(build(w, loaded.model().hparams, 0, "CPU", 1, false).usable());
}

}  // namespace
