// The Granite 5 CTC encoder against a double-precision loop of its math:
// F32 and half-precision files, self-conditioning off and after the last
// block, an odd frame count halved; the level plan of the halving blocks; a
// ragged batch equal to each clip alone; the collapse of a clip too short
// for its halvings.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "arch/granite5_ctc/granite5_ctc_encoder_graph.h"
#include "attention_reference.h"
#include "granite5_ctc_fixture.h"
#include "granite5_ctc_loaded.h"
#include "graph_runner.h"
#include "log_capture.h"

namespace {

using granite5_fixture::Loaded;
using granite5_fixture::Options;

class Granite5CtcEncoder : public granite5_fixture::ModelFiles {
protected:
    Granite5CtcEncoder() : ModelFiles("granite5_ctc_encoder") {}
    // The result is flat: rows(23, 3) at the default width of 16 holds 368 values. Loaded::encode
    // recovers the row count by dividing by the file's width, so `o` must match the loaded file.
    std::vector<float> rows(int64_t count, uint32_t seed, const Options& o = {}) const {
        return random_values(size_t(count * o.g.input_dim()), seed);
    }
};

// Each case writes one description to disk and gives the same one to the reference, so both work
// from the same weights. Under blocks 1 and 3, 23 rows become 11 and then 5 frames.
TEST_F(Granite5CtcEncoder, MatchesTheLoop) {
    struct Case {
        const char* name;
        Options o;
        int64_t rows;
        double tolerance;
    };
    std::vector<Case> cases;
    cases.push_back({"F32, 23 rows", Options{}, 23, 1e-4});
    Options half;
    half.matrix_type = GGML_TYPE_F16;
    half.kernel_type = GGML_TYPE_F16;
    cases.push_back({"F16 matrices and kernels", half, 23, 2e-2});
    // Q8_0 packs 32 values to a block, so matrix_type() quantises just the matrices with rows of
    // 32: the second feed-forward layers and the second pointwise convolution. Rows of 8, 16 and
    // 276 fall back to F16.
    Options quantised;
    quantised.matrix_type = GGML_TYPE_Q8_0;
    cases.push_back({"Q8_0 where rows fit", quantised, 16, 2e-2});
    Options no_self_cond;
    // The reference injects after block i when i + 1 equals self_cond, so 0 matches no block,
    // while 4 below matches the last of blocks 0 to 3.
    no_self_cond.g.self_cond = 0;
    cases.push_back({"no self-conditioning", no_self_cond, 12, 1e-4});
    Options last_self_cond;
    last_self_cond.g.self_cond = 4;
    cases.push_back({"self-conditioning after the last block", last_self_cond, 12, 1e-4});
    Options one_halving;
    one_halving.g.subsample = {0};
    cases.push_back({"7 rows halved once", one_halving, 7, 1e-4});
    Options no_blocks;
    // With no blocks, the default self_cond of 2 and the halving entries 1 and 3 would be out of
    // range at load, so both are cleared too.
    no_blocks.g.n_layers = 0;
    no_blocks.g.self_cond = 0;
    no_blocks.g.subsample = {};
    cases.push_back({"no blocks", no_blocks, 5, 1e-4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fixture::ModelSpec description = granite5_fixture::make_file(c.o);
        Loaded loaded(write(description), AURALIS_BACKEND_CPU);
        ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
        const std::vector<float> features = rows(c.rows, 3, c.o);
        const std::vector<std::vector<float>> got = loaded.encode({features});
        ASSERT_EQ(got.size(), 1u) << loaded.encoded;
        const ref::Values want = granite5_fixture::Reference(description, c.o.g).logits(features, c.rows);
        EXPECT_LT(ref::relative_rms(got[0], want), c.tolerance);
    }
}

TEST(Granite5CtcLevels, HalvingBlocksMakeOneLevelPerLength) {
    auralis::granite5_ctc::Granite5CtcHparams hp;
    hp.n_layers = 6;
    hp.context_size = 4;
    hp.subsample_layers = {1, 3};
    const auralis::granite5_ctc::Granite5CtcLevelPlan plan =
        auralis::granite5_ctc::granite5_ctc_level_plan(hp, 100, std::vector<int32_t>{100, 60});
    ASSERT_EQ(plan.levels.size(), 3u);
    // Chunks are frames over the context size of 4, rounded up: 50 / 4 gives 13 and 25 / 4 gives
    // 7.
    const int32_t frames[] = {100, 50, 25}, chunks[] = {25, 13, 7};
    const std::vector<int32_t> counts[] = {{100, 60}, {50, 30}, {25, 15}};
    for (size_t l = 0; l < 3; ++l) {
        EXPECT_EQ(plan.levels[l].frames, frames[l]) << l;
        EXPECT_EQ(plan.levels[l].chunks, chunks[l]) << l;
        EXPECT_EQ(plan.levels[l].counts, counts[l]) << l;
    }
    // A halving block belongs to the level of its input: block 1 still runs at 100 frames, and
    // block 2 is the first at 50.
    EXPECT_EQ(plan.block_levels, (std::vector<int32_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(plan.final_counts, (std::vector<int32_t>{25, 15}));
    // Halving rounds down, 7 to 3, and without row counts the plan still gives one final count.
    hp.subsample_layers = {0};
    EXPECT_EQ(auralis::granite5_ctc::granite5_ctc_level_plan(hp, 7, {}).final_counts, std::vector<int32_t>{3});
}

// The shorter clip is packed with 40 rows of zeros behind it, which must not reach its logits. Two
// halvings leave 100 / 4 = 25 and 60 / 4 = 15 frames, and encode() cuts off the padded frames
// before the comparison.
TEST_F(Granite5CtcEncoder, RaggedBatchEqualsEachClipAlone) {
    Loaded loaded(write(granite5_fixture::make_file()), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    const std::vector<float> a = rows(100, 5), b = rows(60, 6);
    const std::vector<std::vector<float>> batch = loaded.encode({a, b});
    ASSERT_EQ(batch.size(), 2u) << loaded.encoded;
    const std::vector<float> alone_a = loaded.encode({a})[0], alone_b = loaded.encode({b})[0];
    EXPECT_EQ(batch[0].size(), 25u * 276u);
    EXPECT_EQ(batch[1].size(), 15u * 276u);
    EXPECT_LT(ref::relative_rms(batch[0], alone_a), 1e-5);
    EXPECT_LT(ref::relative_rms(batch[1], alone_b), 1e-5);
}

TEST_F(Granite5CtcEncoder, ClipTooShortForItsHalvingsCollapses) {
    Loaded loaded(write(granite5_fixture::make_file()), AURALIS_BACKEND_CPU);
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    log_capture::LogCapture log;
    // Block 1 takes 3 rows to 1 and block 3 takes 1 to 0, so the message names block 3 but reports
    // the 3 rows that went in.
    EXPECT_TRUE(loaded.encode({rows(3, 7)}).empty());
    EXPECT_EQ(loaded.encoded, AURALIS_STATUS_INPUT_TOO_SHORT);
    EXPECT_TRUE(
        log.has("granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                "block 3 (T_enc=3)"))
        << log.all();
}

}  // namespace
