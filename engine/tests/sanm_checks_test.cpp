// The SAN-M builders refuse what ggml would end the process on: one row per
// check, each giving no tensor and exactly one error line naming the builder.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "blocks/sanm/sanm_attention.h"
#include "blocks/sanm/sanm_block.h"
#include "refusal_check.h"
#include "sanm_fixture.h"

namespace {

// Each table row takes a valid set of weights, context and input, breaks it in one respect and
// expects the chosen builder to refuse it. The enum value selects both the function to call and
// the name expected in the error line. The test makes a fresh runner, fixture and call per row,
// then hands the build step, the spoiling step and that name to the shared refusal check. Rows
// change tensor types, extents, pointers or context numbers, so what is tested is decided while
// the graph is being built, not by computed values.
enum class Builder { Block, First, Attention, Ffn, Norm };

const char* builder_name(Builder b) {
    switch (b) {
        case Builder::Block: return "sanm_block";
        case Builder::First: return "sanm_block_first";
        case Builder::Attention: return "sanm_attention";
        case Builder::Ffn: return "sanm_ffn";
        case Builder::Norm: return "sanm_layer_norm";
    }
    return "";
}

// A batch of two lets a mask made for one clip count as a mismatch.
constexpr int64_t kFrames = 6, kBatch = 2;
// Input and model width are both 32, so one set of weights is valid for the plain block and for
// the first block alike. Four heads divide 32 and the kernel of 5 is odd, as the rows on heads and
// kernel size require of a valid call.
const ref::SanmGeometry kGeometry{32, 32, 4, 5, 48};

// A valid block call that one row then spoils.
struct Call {
    // Held by reference: the runner must outlive the call, as it makes the replacement tensors and
    // supplies the ggml context.
    GraphRunner& runner;
    // Weights and context are held by value, so a row swaps pointers and numbers in this call only
    // and leaves the fixture as it was.
    auralis::SanmBlockWeights weights;
    auralis::SanmBlockContext context;
    ggml_tensor* x;

    // Makes a replacement tensor in the call's own runner. The contents do not matter to the rows,
    // which differ in type and extents.
    ggml_tensor* zeros(ggml_type type, std::initializer_list<int64_t> extents) {
        return runner.input(type, extents, std::vector<float>(GraphRunner::count(extents), 0.0f));
    }
};

struct Refusal {
    const char* name;
    Builder builder;
    std::function<void(Call&)> spoil;
};

// The feed-forward builder takes no context, and the norm builder gets the attention norm's
// tensors, so a row for either must spoil something that is passed to it.
ggml_tensor* build(Builder b, Call& call) {
    ggml_context* ctx = call.runner.ctx();
    switch (b) {
        case Builder::Block: return auralis::sanm_block(ctx, call.x, call.weights, call.context);
        case Builder::First: return auralis::sanm_block_first(ctx, call.x, call.weights, call.context);
        case Builder::Attention: return auralis::sanm_attention(ctx, call.x, call.weights, call.context);
        case Builder::Ffn: return auralis::sanm_ffn(ctx, call.x, call.weights);
        case Builder::Norm:
            return auralis::sanm_layer_norm(ctx, call.x, call.weights.norm_attn_weight, call.weights.norm_attn_bias);
    }
    return nullptr;
}

class SanmRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(SanmRefusals, GiveNoTensorAndOneLine) {
    const Refusal& row = GetParam();
    GraphRunner runner;
    SanmFixture block(runner, kGeometry, SanmOptions{});
    const int64_t d = kGeometry.d_model;
    Call call{runner, block.weights(), block.context(false),
              runner.input(GGML_TYPE_F32, {d, kFrames, kBatch}, random_values(size_t(d * kFrames * kBatch), 1))};
    // The lambdas capture by reference, so a build after the spoiling step sees the changed call.
    expect_one_refusal([&] { return build(row.builder, call); }, [&] { row.spoil(call); }, builder_name(row.builder));
}

using B = Builder;
// Namespace-scope values in one source file are initialised in order of definition, so these must
// stay below kGeometry. The row lambdas can use them without a capture.
const int64_t kD = kGeometry.d_model, kK = kGeometry.kernel, kFf = kGeometry.d_ff;

INSTANTIATE_TEST_SUITE_P(
    Checks, SanmRefusals,
    ::testing::Values(Refusal{"input_missing", B::Block, [](Call& c) { c.x = nullptr; }},
                      Refusal{"input_f16", B::Block,
                              [](Call& c) {
                                  // The extents are the valid ones; only the type is wrong.
                                  c.x = c.zeros(GGML_TYPE_F16, {kD, kFrames, kBatch});
                              }},
                      Refusal{"input_four_dimensional", B::Attention,
                              [](Call& c) {
                                  // Holds as many values as the valid input, but with the 2 moved
                                  // to a fourth dimension.
                                  c.x = c.zeros(GGML_TYPE_F32, {kD, kFrames, 1, 2});
                              }},
                      Refusal{"block_input_not_d_model_wide", B::Block,
                              [](Call& c) {
                                  // Norm weight and qkv rows are widened to 40 along with the
                                  // input, so those shapes agree and what remains wrong is a block
                                  // input that differs from the model width of 32.
                                  c.x = c.zeros(GGML_TYPE_F32, {kD + 8, kFrames, kBatch});
                                  c.weights.norm_attn_weight = c.zeros(GGML_TYPE_F32, {kD + 8});
                                  // Dropped because a bias of 32 would be a second mismatch beside
                                  // the norm weight of 40; a norm without a bias is allowed.
                                  c.weights.norm_attn_bias = nullptr;
                                  c.weights.qkv_weight = c.zeros(GGML_TYPE_F32, {kD + 8, 3 * kD});
                              }},
                      Refusal{"norm_weight_of_another_width", B::First,
                              [](Call& c) { c.weights.norm_attn_weight = c.zeros(GGML_TYPE_F32, {kD + 1}); }},
                      Refusal{"norm_bias_f16", B::Block,
                              [](Call& c) { c.weights.norm_ffn_bias = c.zeros(GGML_TYPE_F16, {kD}); }},
                      Refusal{"norm_weight_missing", B::Norm, [](Call& c) { c.weights.norm_attn_weight = nullptr; }},
                      Refusal{"heads_do_not_divide_d_model", B::Attention, [](Call& c) { c.context.n_heads = 3; }},
                      Refusal{"no_heads", B::Block, [](Call& c) { c.context.n_heads = 0; }},
                      Refusal{"even_kernel_size", B::Attention, [](Call& c) { c.context.kernel_size = 4; }},
                      Refusal{"kernel_size_zero", B::Block, [](Call& c) { c.context.kernel_size = 0; }},
                      Refusal{"qkv_weight_of_another_input_width", B::Attention,
                              [](Call& c) {
                                  c.weights.qkv_weight = c.zeros(GGML_TYPE_F32, {kD + 1, 3 * kD});
                              }},
                      Refusal{"qkv_weight_not_three_widths", B::First,
                              [](Call& c) {
                                  // 92 outputs instead of 96, which cannot be split into query,
                                  // key and value of 32 each.
                                  c.weights.qkv_weight = c.zeros(GGML_TYPE_F32, {kD, 3 * kD - 4});
                              }},
                      Refusal{"qkv_bias_missing", B::Attention, [](Call& c) { c.weights.qkv_bias = nullptr; }},
                      Refusal{"out_weight_of_another_shape", B::Block,
                              [](Call& c) {
                                  // 36 outputs would still divide by 4 heads but could not be
                                  // added to an input 32 wide.
                                  c.weights.out_weight = c.zeros(GGML_TYPE_F32, {kD, kD + 4});
                              }},
                      Refusal{"out_bias_missing", B::Attention, [](Call& c) { c.weights.out_bias = nullptr; }},
                      Refusal{"memory_kernel_of_another_length", B::Attention,
                              [](Call& c) {
                                  // A length of 7 is odd and so acceptable in itself; it fails for
                                  // disagreeing with the kernel size of 5.
                                  c.weights.fsmn_weight = c.zeros(GGML_TYPE_F32, {kK + 2, 1, kD});
                              }},
                      Refusal{"memory_kernel_of_integers", B::Block,
                              [](Call& c) {
                                  c.weights.fsmn_weight = c.zeros(GGML_TYPE_I32, {kK, 1, kD});
                              }},
                      Refusal{"memory_kernel_missing", B::Attention, [](Call& c) { c.weights.fsmn_weight = nullptr; }},
                      Refusal{"attn_mask_of_another_length", B::Attention,
                              [](Call& c) {
                                  c.context.attn_mask = c.zeros(GGML_TYPE_F32, {kFrames + 1, 1, 1, kBatch});
                              }},
                      Refusal{"attn_mask_per_query", B::Block,
                              [](Call& c) {
                                  // One row of values per query matches the layout of the scores,
                                  // so ggml could add it, but the builder takes a single value per
                                  // key frame.
                                  c.context.attn_mask = c.zeros(GGML_TYPE_F32, {kFrames, kFrames, 1, kBatch});
                              }},
                      Refusal{"attn_mask_f16", B::Attention,
                              [](Call& c) {
                                  c.context.attn_mask = c.zeros(GGML_TYPE_F16, {kFrames, 1, 1, kBatch});
                              }},
                      Refusal{"fsmn_mask_of_another_length", B::Attention,
                              [](Call& c) {
                                  // Covers 5 of the 6 frames, with the batch extent left right so
                                  // that the length is the one fault.
                                  c.context.fsmn_mask = c.zeros(GGML_TYPE_F32, {1, kFrames - 1, kBatch});
                              }},
                      Refusal{"fsmn_mask_of_another_batch", B::Block,
                              [](Call& c) {
                                  // ggml could repeat a batch extent of 1 over both clips; the
                                  // refusal keeps one clip's padding from being applied to the
                                  // other.
                                  c.context.fsmn_mask = c.zeros(GGML_TYPE_F32, {1, kFrames, 1});
                              }},
                      Refusal{"fc1_of_another_width", B::Ffn,
                              [](Call& c) { c.weights.fc1_weight = c.zeros(GGML_TYPE_F32, {kD + 1, kFf}); }},
                      Refusal{"fc2_not_matching_fc1", B::Block,
                              [](Call& c) { c.weights.fc2_weight = c.zeros(GGML_TYPE_F32, {kFf + 1, kD}); }},
                      Refusal{"fc1_bias_missing", B::Ffn, [](Call& c) { c.weights.fc1_bias = nullptr; }},
                      Refusal{"fc2_bias_of_another_length", B::First,
                              [](Call& c) { c.weights.fc2_bias = c.zeros(GGML_TYPE_F32, {kD + 1}); }}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.name); });

}  // namespace
