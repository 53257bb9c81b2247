// The convolution branch and the whole Granite conformer block against a
// double-precision loop of their math: stride 1 and 2 (an odd frame count
// halved keeps floor(T / 2) frames), a frame mask over a padded batch, clips
// of a ragged batch equal to each clip alone, half-precision kernels; the
// refusal of an even kernel; and the load-time batch-norm fold of the
// blocks against a plain loop.
#include <ggml-backend.h>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "attention_reference.h"
#include "blocks/granite_conformer/granite_attention_inputs.h"
#include "blocks/granite_conformer/granite_batch_norm_fold.h"
#include "blocks/granite_conformer/granite_block.h"
#include "blocks/granite_conformer/granite_conv_module.h"
#include "granite_conformer_fixture.h"
#include "log_capture.h"
#include "refusal_check.h"
#include "runtime/tensor_binding.h"

namespace {

using granite_fixture::graph_input;

// Shared by the convolution and the whole-block checks; fields left out of a row keep the plain
// case of stride 1 and full precision.
struct Case {
    const char* name;
    int64_t frames;
    std::vector<int64_t> lengths;  // one per clip; empty: one clip of all frames
    int32_t stride = 1;
    ggml_type kernel_type = GGML_TYPE_F32;
    double tolerance = 1e-4;
};

// Writes 1 for a real frame and 0 for padding, clip after clip, in the order of a {1, frames,
// batch} tensor. For 7 frames and lengths 7 and 5 this is seven ones, then five ones and two
// zeros.
std::vector<float> frame_mask(int64_t frames, const std::vector<int64_t>& lengths) {
    std::vector<float> mask;
    for (int64_t length : lengths) {
        for (int64_t t = 0; t < frames; ++t) mask.push_back(t < length ? 1.0f : 0.0f);
    }
    return mask;
}

// Turns the empty shorthand into one clip of all frames, so the checks can treat a single clip as
// a batch of one.
std::vector<int64_t> clip_lengths(const Case& c) {
    return c.lengths.empty() ? std::vector<int64_t>{c.frames} : c.lengths;
}

// The branch over the whole padded batch, masked: every output frame of
// every clip against the loop over that clip's masked frames.
void check_conv_case(const Case& c) {
    SCOPED_TRACE(c.name);
    granite_ref::Geometry g;
    const std::vector<int64_t> lengths = clip_lengths(c);
    // The branch alone rounds up when it strides: 7 frames at stride 2 give (7 - 1) / 2 + 1 = 4.
    // The whole block keeps 3, which is why check_block_case counts differently.
    const int64_t batch = int64_t(lengths.size()), h = g.hidden, out_frames = (c.frames - 1) / c.stride + 1;
    GraphRunner runner;
    granite_fixture::BlockOptions o;
    o.kernel_type = c.kernel_type;
    const granite_fixture::RandomBlock block = granite_fixture::random_block(runner, g, o);
    const std::vector<float> x = random_values(size_t(h * c.frames * batch), 9);
    const std::vector<float> mask = frame_mask(c.frames, lengths);
    ggml_tensor* input = runner.input(GGML_TYPE_F32, {h, c.frames, batch}, x);
    // A single clip passes null, so the table covers the branch both with and without a mask.
    ggml_tensor* mask_input = batch > 1 ? runner.input(GGML_TYPE_F32, {1, c.frames, batch}, mask) : nullptr;
    ggml_tensor* out = auralis::granite_conv_module(runner.ctx(), input, block.weights,
                                                    {int32_t(g.kernel), g.inner, c.stride, mask_input});
    ASSERT_NE(out, nullptr);
    const std::vector<float> got = runner.run_one(out);
    ASSERT_EQ(got.size(), size_t(h * out_frames * batch));
    for (int64_t b = 0; b < batch; ++b) {
        // Takes all padded frames, not just the clip's length: the reference applies the same
        // mask, so the frames past the end can be compared too.
        const std::vector<float> clip = granite_fixture::clip_frames(x, h, c.frames, b, c.frames);
        // The part of the flat mask that belongs to clip b; it holds one value per frame, not one
        // per channel.
        const granite_ref::Values clip_mask(mask.begin() + b * c.frames, mask.begin() + (b + 1) * c.frames);
        const granite_ref::Values want = granite_ref::conv_module(
            block.values, g, granite_ref::Values(clip.begin(), clip.end()), c.stride, batch > 1 ? &clip_mask : nullptr);
        // Compares all output frames, including those that come from masked input.
        EXPECT_LT(ref::relative_rms(granite_fixture::clip_frames(got, h, out_frames, b, out_frames), want), c.tolerance)
            << "clip " << b;
    }
}

TEST(GraniteConvModule, MatchesTheLoop) {
    const Case cases[] = {
        {"stride 1", 9, {}},
        {"stride 2, odd frame count", 7, {}, 2},
        {"stride 2 with a frame mask", 7, {7, 5}, 2},
        {"half-precision kernels", 8, {}, 1, GGML_TYPE_F16, 2e-2},
    };
    for (const Case& c : cases) check_conv_case(c);
}

TEST(GraniteConvModule, RefusesAnEvenKernel) {
    granite_ref::Geometry g;
    GraphRunner runner;
    const granite_fixture::RandomBlock block = granite_fixture::random_block(runner, g);
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {16, 6, 1}, random_values(96, 2));
    // Captured by reference below. The build reads its current value, so setting it to 4 changes
    // the next build while input and weights stay as they are.
    int32_t kernel = 3;
    expect_one_refusal(
        [&] {
            return auralis::granite_conv_module(runner.ctx(), x, block.weights, {kernel, 32, 1});
        },
        [&] { kernel = 4; }, "odd kernel");
}

// The block over a padded batch: each clip's real frames equal the loop over
// that clip alone.
void check_block_case(const Case& c) {
    SCOPED_TRACE(c.name);
    granite_ref::Geometry g;
    const std::vector<int64_t> lengths = clip_lengths(c);
    const int64_t batch = int64_t(lengths.size()), h = g.hidden, ctxt = g.context;
    // Rounds up to whole attention blocks: with a context of 4, 11 frames take 3 blocks and 1
    // padded frame.
    const int64_t blocks = (c.frames + ctxt - 1) / ctxt, pad = blocks * ctxt - c.frames;
    // The block drops the odd last frame, so 7 frames become 3 and 11 become 5.
    const int64_t out_frames = c.stride == 2 ? c.frames / 2 : c.frames;
    GraphRunner runner;
    granite_fixture::BlockOptions o;
    o.kernel_type = c.kernel_type;
    o.seed = 5;
    const granite_fixture::RandomBlock block = granite_fixture::random_block(runner, g, o);
    // Random values fill the padding of shorter clips as well, so a missing mask shows up as an
    // error in the real frames.
    const std::vector<float> x = random_values(size_t(h * c.frames * batch), 11);
    ggml_context* ctx = runner.ctx();
    auralis::GraniteBlockInputs in;
    in.stride = c.stride;
    // Two masks with different jobs: this one is added to the attention scores, where 0 means
    // open, while frame_mask below holds 1 for a real frame and 0 for padding.
    in.attention.mask =
        runner.input(GGML_TYPE_F32, {ctxt, ctxt, blocks * batch}, granite_fixture::clip_masks(ctxt, c.frames, lengths));
    if (pad > 0) {
        // The vector's values start at 0, so the padding needs no filling later.
        in.attention.zero_pad =
            runner.input(GGML_TYPE_F32, {h, pad, batch}, std::vector<float>(size_t(h * pad * batch)));
    }
    // One row per distance from -(context - 1) to context - 1. Unlike the inputs made by the
    // runner it has no data yet and is set in the run_one callback.
    in.attention.row_list = graph_input(ctx, GGML_TYPE_I32, 2 * ctxt - 1, 1, 1);
    if (batch > 1) in.frame_mask = runner.input(GGML_TYPE_F32, {1, c.frames, batch}, frame_mask(c.frames, lengths));
    const auralis::GraniteBlockStages stages =
        auralis::granite_block(ctx, runner.input(GGML_TYPE_F32, {h, c.frames, batch}, x), block.weights, in,
                               {int32_t(g.heads), int32_t(g.head_dim), int32_t(ctxt), int32_t(g.kernel), g.inner});
    ASSERT_NE(stages.out, nullptr);
    const std::vector<int32_t> rows = auralis::granite_pos_rows(int32_t(ctxt), int32_t(g.max_pos));
    const std::vector<float> got = runner.run_one(stages.out, [&] {
        ggml_backend_tensor_set(in.attention.row_list, rows.data(), 0, ggml_nbytes(in.attention.row_list));
    });
    ASSERT_EQ(got.size(), size_t(h * out_frames * batch));
    for (int64_t b = 0; b < batch; ++b) {
        // Halves each clip's own length, not the padded one: a clip of 5 in a batch of 11 keeps 2
        // of the 5 output frames, and the other 3 are not compared.
        const int64_t length = lengths[size_t(b)], kept = c.stride == 2 ? length / 2 : length;
        // Cut to the real length, unlike in the convolution check, so the reference needs no mask.
        const std::vector<float> clip = granite_fixture::clip_frames(x, h, c.frames, b, length);
        const granite_ref::Values want =
            granite_ref::block(block.values, g, granite_ref::Values(clip.begin(), clip.end()), c.stride);
        EXPECT_LT(ref::relative_rms(granite_fixture::clip_frames(got, h, out_frames, b, kept), want), c.tolerance)
            << "clip " << b;
    }
}

TEST(GraniteBlock, MatchesTheLoop) {
    // The ragged rows have a shorter clip that ends inside a block, and the last one also has odd
    // lengths at stride 2, so masking and rounding down are tested together.
    const Case cases[] = {
        {"stride 1", 9, {}},
        {"stride 2 keeps floor(T / 2) frames", 7, {}, 2},
        {"ragged batch, stride 1", 10, {10, 6}},
        {"ragged batch, stride 2", 11, {11, 5}, 2},
        {"half-precision kernels", 8, {}, 1, GGML_TYPE_F16, 2e-2},
    };
    for (const Case& c : cases) check_block_case(c);
}

TEST(GraniteBlock, RefusesStrideTwoOverOneFrame) {
    granite_ref::Geometry g;
    GraphRunner runner;
    const granite_fixture::RandomBlock block = granite_fixture::random_block(runner, g);
    // One frame at stride 2 would leave 1 / 2 = 0 output frames, so there is no graph to build.
    ggml_tensor* x = runner.input(GGML_TYPE_F32, {16, 1, 1}, random_values(16, 4));
    auralis::GraniteBlockInputs in;
    // The other inputs fit one frame with a context of 4: one open block mask, 3 padded frames of
    // 16 values, and 7 rows. The stride is then the only thing to refuse.
    in.attention.mask = runner.input(GGML_TYPE_F32, {4, 4, 1}, std::vector<float>(16));
    in.attention.zero_pad = runner.input(GGML_TYPE_F32, {16, 3, 1}, std::vector<float>(48));
    in.attention.row_list = graph_input(runner.ctx(), GGML_TYPE_I32, 7, 1, 1);
    expect_one_refusal(
        [&] {
            // Hands back only the final stage, the tensor the refusal check looks at. All inputs
            // are captured by reference, so the change of stride reaches the next build.
            return auralis::granite_block(runner.ctx(), x, block.weights, in, {2, 8, 4, 3, 32}).out;
        },
        [&] { in.stride = 2; }, "stride 2");
}

// Two blocks' statistics on the CPU; the fold's scale and shift against the
// loop, a block's own statistics for its own slots; no blocks, nothing made.
TEST(GraniteBatchNormFold, FoldsEachBlockIntoItsOwnSlots) {
    constexpr int64_t kChannels = 6;
    ggml_backend_t backend = ggml_backend_cpu_init();
    // Holds tensor headers only: with no_alloc set the data comes from the backend buffer
    // allocated below. 16 headers leave room for the 8 tensors, 4 for each of 2 blocks.
    ggml_context* ctx = ggml_init({ggml_tensor_overhead() * 16, nullptr, true});
    std::vector<auralis::GraniteBlockWeights> blocks(2);
    std::vector<std::vector<float>> stats;
    for (auto& block : blocks) {
        // Pointers to the fields, so that the loop can store each new tensor in its block.
        for (ggml_tensor** t : {&block.conv_batch_norm.weight, &block.conv_batch_norm.bias,
                                &block.conv_batch_norm.running_mean, &block.conv_batch_norm.running_var}) {
            *t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kChannels);
        }
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    uint32_t seed = 40;
    for (auto& block : blocks) {
        const auralis::BatchNormTensors& bn = block.conv_batch_norm;
        // This order fixes the layout of stats: scale, bias, mean and variance of block 0, then
        // those of block 1. The check below picks them out by 4 * b plus 0 to 3, so both must
        // change together.
        for (ggml_tensor* t : {bn.weight, bn.bias, bn.running_mean, bn.running_var}) {
            // Each tensor gets its own seed, so a fold that used another block's statistics would
            // miss the expected values. The variance alone is drawn with 1.0 as the last argument,
            // as it goes under a square root.
            stats.push_back(random_values(kChannels, ++seed, 0.5f, t == bn.running_var ? 1.0f : 0.0f));
            ggml_backend_tensor_set(t, stats.back().data(), 0, ggml_nbytes(t));
        }
    }
    ggml_context* fold_ctx = nullptr;
    ggml_backend_buffer_t fold_buffer = nullptr;
    // The fold returns its results in a context and buffer of its own, which this test then has to
    // free.
    ASSERT_EQ(auralis::fold_granite_batch_norms(backend, kChannels, blocks, "test", &fold_ctx, &fold_buffer),
              AURALIS_STATUS_OK);
    for (size_t b = 0; b < blocks.size(); ++b) {
        std::vector<float> scale, shift;
        ASSERT_TRUE(auralis::tensor_to_f32(blocks[b].bn_scale, scale, "test"));
        ASSERT_TRUE(auralis::tensor_to_f32(blocks[b].bn_shift, shift, "test"));
        const auto &gamma = stats[4 * b], &beta = stats[4 * b + 1], &mean = stats[4 * b + 2], &var = stats[4 * b + 3];
        for (size_t c = 0; c < size_t(kChannels); ++c) {
            // Batch norm computes gamma * (x - mean) / sqrt(var + 1e-5) + beta. Written as x *
            // scale + shift, scale is gamma / sqrt(var + 1e-5) and shift is beta - mean * scale.
            // With gamma 2, var 4, mean 1 and beta 0.5, scale is about 1 and shift about -0.5.
            const double want_scale = gamma[c] / std::sqrt(double(var[c]) + 1e-5);
            EXPECT_NEAR(scale[c], want_scale, 1e-6) << b << "/" << c;
            EXPECT_NEAR(shift[c], beta[c] - mean[c] * want_scale, 1e-6) << b << "/" << c;
        }
    }
    ggml_backend_buffer_free(fold_buffer);
    ggml_free(fold_ctx);
    std::vector<auralis::GraniteBlockWeights> none;
    // Reset after the free, so that null below means the call with no blocks made nothing, and the
    // old pointers are not mistaken for a result.
    fold_ctx = nullptr;
    fold_buffer = nullptr;
    EXPECT_EQ(auralis::fold_granite_batch_norms(backend, kChannels, none, "test", &fold_ctx, &fold_buffer),
              AURALIS_STATUS_OK);
    EXPECT_EQ(fold_ctx, nullptr);
    EXPECT_EQ(fold_buffer, nullptr);
    // The buffer holds the data of the tensors in ctx and came from the backend, so it is freed
    // before both.
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

}  // namespace
