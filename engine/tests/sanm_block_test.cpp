// The SAN-M blocks against the double-precision reference: the widening
// first block, the full block on both attention paths with F32, F16 and Q8_0
// matrices and an F16 memory kernel, a padded batch of two clips against the
// clips run alone, the layer norm's epsilon, and the sinusoidal positions.
#include "blocks/sanm/sanm_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "blocks/sanm/sinusoid_positions.h"
#include "sanm_fixture.h"

namespace {

// Random values go into a ggml graph as tensors and, as doubles, into an index-form reference, and
// the two flat outputs are compared by relative RMS. In the block tests a fixture supplies the
// weights twice, as graph tensors and as plain values, so both sides compute from the same
// numbers. The padded batch instead compares one graph with another, and the position test calls
// its function without a graph. Checks on the graph's nodes follow the run and show which
// attention or convolution path was taken, which the numbers alone would not reveal.
constexpr double kF32Tolerance = 1e-4;  // relative RMS
constexpr double kF16Tolerance = 2e-2;  // F16 or Q8_0 weights, or an F16 kernel

// Input width, model width, heads, memory kernel, feed-forward width. The first two are equal so
// that the block can add its input back after the attention. The matrix rows of 64 and 96 values
// are whole multiples of the 32-value blocks of Q8_0.
const ref::SanmGeometry kSmall{64, 64, 4, 11, 96};

// Frames [0, count) of sequence b of values [d, T, B].
std::vector<float> frames_of(const std::vector<float>& all, int64_t d, int64_t t, int64_t b, int64_t count) {
    // Width varies fastest, then time, then batch: with d = 64 and t = 13, sequence 1 starts at
    // value 832. A count above t would run on into the next sequence.
    const auto first = all.begin() + b * d * t;
    return std::vector<float>(first, first + d * count);
}

TEST(SanmBlockFirst, WidensTheInputWithoutAResidualAroundTheAttention) {
    // 560 inputs against 512 outputs leave nothing of equal width to add around the attention,
    // hence the false passed to the reference below.
    const ref::SanmGeometry g{560, 512, 4, 11, 128};
    const int64_t frames = 6;
    GraphRunner runner;
    SanmFixture block(runner, g, SanmOptions{});
    const std::vector<float> xs = random_values(size_t(g.d_in * frames), 5);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {g.d_in, frames, 1}, xs);
    ggml_tensor* out = auralis::sanm_block_first(runner.ctx(), x, block.weights(), block.context(true));
    // A fatal check, because the next lines read the tensor's extents.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ne[0], g.d_model);
    EXPECT_EQ(out->ne[1], frames);
    EXPECT_EQ(out->ne[2], 1);
    const std::vector<float> got = runner.run_one(out);
    EXPECT_TRUE(runner.graph_has(GGML_OP_FLASH_ATTN_EXT));
    const ref::Values expected = ref::sanm_block(block.values(), g, to_values(xs), false);
    EXPECT_LT(ref::relative_rms(got, expected), kF32Tolerance);
}

struct BlockCase {
    const char* name;
    ggml_type matrix_type;
    ggml_type kernel_type;
    // What the context asks for, not what the graph must use: the masked row asks for fused
    // attention and still expects softmax.
    bool flash;
    bool norm_biases;
    bool zero_attn_mask;   // an all-visible additive mask
    ggml_op attention_op;  // the attention node the graph must hold
    double tolerance;
};

class SanmBlockForms : public ::testing::TestWithParam<BlockCase> {};

TEST_P(SanmBlockForms, MatchesReference) {
    const BlockCase& tc = GetParam();
    const int64_t frames = 13;
    GraphRunner runner;
    SanmOptions options;
    options.matrix_type = tc.matrix_type;
    options.kernel_type = tc.kernel_type;
    options.norm_biases = tc.norm_biases;
    SanmFixture block(runner, kSmall, options);
    auralis::SanmBlockContext c = block.context(tc.flash);
    if (tc.zero_attn_mask) {
        // Zeros add nothing to the attention scores, so the unmasked reference still applies and
        // only the choice of path changes.
        c.attn_mask = runner.input(GGML_TYPE_F32, {frames, 1, 1, 1}, std::vector<float>(size_t(frames), 0.0f));
    }
    const std::vector<float> xs = random_values(size_t(kSmall.d_model * frames), 9);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {kSmall.d_model, frames, 1}, xs);
    ggml_tensor* out = auralis::sanm_block(runner.ctx(), x, block.weights(), c);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    EXPECT_TRUE(runner.graph_has(tc.attention_op));
    // The other path's node must be absent too, so a graph that built both would fail.
    EXPECT_FALSE(runner.graph_has(tc.attention_op == GGML_OP_SOFT_MAX ? GGML_OP_FLASH_ATTN_EXT : GGML_OP_SOFT_MAX));
    const ref::Values expected = ref::sanm_block(block.values(), kSmall, to_values(xs), true);
    EXPECT_LT(ref::relative_rms(got, expected), tc.tolerance);
}

// The lambda turns each row's name into the test's suffix, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Forms, SanmBlockForms,
    ::testing::Values(
        BlockCase{"softmax_f32", GGML_TYPE_F32, GGML_TYPE_F32, false, true, false, GGML_OP_SOFT_MAX, kF32Tolerance},
        BlockCase{"fused_f32", GGML_TYPE_F32, GGML_TYPE_F32, true, true, false, GGML_OP_FLASH_ATTN_EXT, kF32Tolerance},
        BlockCase{"fused_f16_matrices", GGML_TYPE_F16, GGML_TYPE_F32, true, true, false, GGML_OP_FLASH_ATTN_EXT,
                  kF16Tolerance},
        BlockCase{"softmax_q8_0_matrices", GGML_TYPE_Q8_0, GGML_TYPE_F32, false, true, false, GGML_OP_SOFT_MAX,
                  kF16Tolerance},
        BlockCase{"f16_memory_kernel", GGML_TYPE_F32, GGML_TYPE_F16, true, true, false, GGML_OP_FLASH_ATTN_EXT,
                  kF16Tolerance},
        BlockCase{"no_norm_biases", GGML_TYPE_F32, GGML_TYPE_F32, false, false, false, GGML_OP_SOFT_MAX, kF32Tolerance},
        BlockCase{"attn_mask_forces_softmax", GGML_TYPE_F32, GGML_TYPE_F32, true, true, true, GGML_OP_SOFT_MAX,
                  kF32Tolerance}),
    [](const ::testing::TestParamInfo<BlockCase>& param_info) { return std::string(param_info.param.name); });

// Two clips of 7 and 13 valid frames padded to 13, with the masks the
// encoders make (padding frames hold noise), against each clip run alone in
// the single-clip configuration; the memory runs as one direct 2-D
// depthwise convolution.
class SanmPaddedBatch : public ::testing::TestWithParam<ggml_type> {};

// Only the valid frames are compared. If noise from frames 7 to 12 of the first clip reached the
// attention or the memory, its first 7 frames would differ from the lone run. The comparison needs
// both fixtures to hold the same weights, so they share geometry and options.
TEST_P(SanmPaddedBatch, EqualsEachClipRunAlone) {
    const ggml_type kernel_type = GetParam();
    const int64_t d = kSmall.d_model, frames = 13, batch = 2;
    const int64_t lengths[batch] = {7, 13};
    SanmOptions options;
    options.kernel_type = kernel_type;
    const std::vector<float> xs = random_values(size_t(d * frames * batch), 17);
    std::vector<float> key_mask(size_t(frames * batch)), frame_mask(size_t(frames * batch));
    for (int64_t b = 0; b < batch; ++b) {
        for (int64_t t = 0; t < frames; ++t) {
            // The key mask is added to the scores, where -1e30 leaves a softmax weight of zero
            // while staying finite; the frame mask marks the same frames with 1 and 0. For clip 0
            // entries 7 to 12 are masked, for clip 1 (entries 13 to 25) none.
            key_mask[size_t(b * frames + t)] = t < lengths[b] ? 0.0f : -1e30f;
            frame_mask[size_t(b * frames + t)] = t < lengths[b] ? 1.0f : 0.0f;
        }
    }
    GraphRunner runner;
    SanmFixture block(runner, kSmall, options);
    auralis::SanmBlockContext c = block.context(false);
    // One value per key frame and clip; the extents of 1 broadcast over queries and heads.
    c.attn_mask = runner.input(GGML_TYPE_F32, {frames, 1, 1, batch}, key_mask);
    c.fsmn_mask = runner.input(GGML_TYPE_F32, {1, frames, batch}, frame_mask);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {d, frames, batch}, xs);
    ggml_tensor* out = auralis::sanm_block(runner.ctx(), x, block.weights(), c);
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    EXPECT_TRUE(runner.graph_has(GGML_OP_CONV_2D_DW));

    for (int64_t b = 0; b < batch; ++b) {
        SCOPED_TRACE(testing::Message() << "clip " << b);
        GraphRunner alone;
        SanmFixture same(alone, kSmall, options);
        ggml_tensor* clip = alone.input(GGML_TYPE_F32, {d, lengths[b], 1}, frames_of(xs, d, frames, b, lengths[b]));
        // The lone clip has no masks and asks for fused attention while the batch asks for
        // softmax, so the two attention paths are compared here as well.
        ggml_tensor* single = auralis::sanm_block(alone.ctx(), clip, same.weights(), same.context(true));
        ASSERT_NE(single, nullptr);
        const std::vector<float> expected = alone.run_one(single);
        const double tolerance = kernel_type == GGML_TYPE_F32 ? kF32Tolerance : kF16Tolerance;
        EXPECT_LT(ref::relative_rms(frames_of(got, d, frames, b, lengths[b]), expected), tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(KernelTypes, SanmPaddedBatch, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_F16),
                         [](const ::testing::TestParamInfo<ggml_type>& param_info) {
                             return std::string(ggml_type_name(param_info.param));
                         });

// Frames whose spread is tiny beside 1e-5: only the 1e-12 epsilon keeps them
// at unit variance.
TEST(SanmLayerNorm, NormalisesWithTheTinyEpsilon) {
    const int64_t width = 32, frames = 4;
    GraphRunner runner;
    // A spread near 1e-3 means a variance near 1e-6. With an epsilon of 1e-5 the output would
    // shrink to about sqrt(1e-6 / 1.1e-5) = 0.3 of its size, far outside the tolerance.
    const std::vector<float> xs = random_values(size_t(width * frames), 3, 1e-3f);
    const std::vector<float> ws = random_values(size_t(width), 4, 0.2f, 1.0f);
    const std::vector<float> bs = random_values(size_t(width), 5, 0.2f);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {width, frames}, xs);
    ggml_tensor* out = auralis::sanm_layer_norm(runner.ctx(), x, runner.input(GGML_TYPE_F32, {width}, ws),
                                                runner.input(GGML_TYPE_F32, {width}, bs));
    ASSERT_NE(out, nullptr);
    const ref::Values b = to_values(bs);
    const ref::Values expected = ref::layer_norm(to_values(xs), to_values(ws), &b, width, 1e-12);
    EXPECT_LT(ref::relative_rms(runner.run_one(out), expected), kF32Tolerance);
}

struct PositionCase {
    int32_t d, t;
    size_t size;
    std::vector<std::pair<size_t, double>> values;  // (index, expected value)
};

// Index = row * d + column, and row t holds position t + 1. For d = 5 the half is 2: columns 0 and
// 1 are sines, 2 and 3 cosines, and the odd column 4 stays zero, so index 5 is sin(2). Widths 3
// and 1 have too few columns for the frequency formula and expect all zeros; no rows or a negative
// width expects an empty result.
TEST(SinusoidPositions, FillsSinesThenCosinesOfPositionsFromOne) {
    const std::vector<PositionCase> cases = {
        // inv[0] = 1, inv[255] = 1e-4; row 2 is position 3.
        {512,
         3,
         1536,
         {{0, std::sin(1.0)},
          {256, std::cos(1.0)},
          {255, std::sin(1e-4)},
          {511, std::cos(1e-4)},
          {1024, std::sin(3.0)},
          {1024 + 256, std::cos(3.0)},
          {1024 + 255, std::sin(3e-4)}}},
        {3, 2, 6, {{0, 0.0}, {1, 0.0}, {2, 0.0}, {3, 0.0}, {4, 0.0}, {5, 0.0}}},
        {5,
         2,
         10,
         {{0, std::sin(1.0)},
          {1, std::sin(1e-4)},
          {2, std::cos(1.0)},
          {3, std::cos(1e-4)},
          {4, 0.0},
          {9, 0.0},
          {5, std::sin(2.0)}}},
        {1, 4, 4, {{0, 0.0}, {3, 0.0}}},
        {8, 0, 0, {}},
        {-4, 3, 0, {}},
    };
    for (const PositionCase& tc : cases) {
        SCOPED_TRACE(testing::Message() << "d=" << tc.d << " T=" << tc.t);
        // Starts with stale values and a length that no case expects, so the function must resize
        // and overwrite, zeros included.
        std::vector<float> out(7, 42.0f);
        auralis::sinusoid_positions(out, tc.d, tc.t);
        // Fatal, since the indices below are valid only at this size; a failure also skips the
        // remaining cases.
        ASSERT_EQ(out.size(), tc.size);
        for (const auto& [index, value] : tc.values) EXPECT_NEAR(out[index], value, 1e-7) << "index " << index;
    }
}

}  // namespace
