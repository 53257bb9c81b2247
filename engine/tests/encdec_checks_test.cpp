// The encoder-decoder attention builders refuse what ggml would end the
// process on, or what would read or write outside the caches: one row per
// check, each giving no tensor and exactly one error line naming the builder.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "blocks/decoder_attention/enc_dec_attention.h"
#include "encdec_fixture.h"
#include "refusal_check.h"

namespace {

// Spoils one thing at a time in otherwise valid calls of five attention builders and expects a
// refusal. For each table row the test makes a Call whose tensors fit the row's builder, then
// hands expect_one_refusal one function that builds, one that spoils, and the name the error line
// must carry. Both functions work on the same Call by reference, so a change made by the second is
// seen by a later build. A further builder needs an enumerator, a name, a setup in Call and a
// branch in build.
enum class Builder { Cross, Prefill, Step, StepBatched, CrossBatched };

// These strings are matched against the error line, so they must follow the names the builders
// log.
const char* builder_name(Builder b) {
    switch (b) {
        case Builder::Cross: return "cross_attn";
        case Builder::Prefill: return "self_attn_prefill";
        case Builder::Step: return "self_attn_step";
        case Builder::StepBatched: return "self_attn_step_batched";
        case Builder::CrossBatched: return "cross_attn_batched";
    }
    return "";
}

// Width 32 over 4 heads gives 8 per head. The context length and the encoder length differ, so a
// check against the wrong one of them can be noticed.
constexpr int32_t kD = 32, kHeads = 4, kLayers = 2, kCtx = 12, kEnc = 10, kSeqs = 3;

// A valid call of one builder (tensors are only described, never computed),
// which one row then spoils.
struct Call {
    GraphRunner& runner;
    ggml_cgraph* graph = nullptr;
    ggml_tensor* x = nullptr;
    auralis::EncDecKvCache cache;
    ggml_tensor* mask = nullptr;
    ggml_tensor* rows = nullptr;
    // Weights and biases share one order: query, key, value, output. The table rows spoil them by
    // that index.
    ggml_tensor* w[4] = {};
    ggml_tensor* b[4] = {};
    // layer is the last valid one of two, so the caches must hold every layer to satisfy it.
    // n_past + tokens is 8, within the 12 positions, which leaves the rows room to step just over
    // a limit.
    int32_t n_head = kHeads, d_model = kD, layer = 1, n_past = 3, tokens = 5, n_kv = 8, t_enc = kEnc, batch = kSeqs;
    bool flash = true;

    explicit Call(GraphRunner& r, Builder builder) : runner(r), graph(r.graph()) {
        const bool batched = builder == Builder::StepBatched || builder == Builder::CrossBatched;
        // Batched caches hold kSeqs blocks per layer: 2 * 3 * 12 * 32 = 2304 self values against
        // 768 for one sequence.
        const int64_t seqs = batched ? kSeqs : 1;
        cache.self_k = zeros(GGML_TYPE_F16, {kLayers * seqs * kCtx * kD});
        cache.self_v = zeros(GGML_TYPE_F16, {kLayers * seqs * kCtx * kD});
        cache.cross_k = zeros(GGML_TYPE_F16, {kLayers * seqs * kEnc * kD});
        cache.cross_v = zeros(GGML_TYPE_F16, {kLayers * seqs * kEnc * kD});
        cache.n_ctx = kCtx;
        cache.T_enc = kEnc;
        cache.n_seq = int32_t(seqs);
        for (int i = 0; i < 4; ++i) {
            w[i] = zeros(GGML_TYPE_F16, {kD, kD});
            b[i] = zeros(GGML_TYPE_F32, {kD});
        }
        switch (builder) {
            case Builder::Cross: x = zeros(GGML_TYPE_F32, {kD, 2}); break;
            case Builder::Prefill:
                x = zeros(GGML_TYPE_F32, {kD, tokens});
                // Masks are keys by queries: 3 past rows plus 5 new tokens give 8 keys for each of
                // 5 tokens. The member defaults are already set when the constructor body runs.
                mask = zeros(GGML_TYPE_F16, {n_past + tokens, tokens});
                break;
            case Builder::Step:
                x = zeros(GGML_TYPE_F32, {kD, 1});
                mask = zeros(GGML_TYPE_F16, {n_kv, 1});
                rows = row_input(runner, 1);
                break;
            case Builder::StepBatched:
                x = zeros(GGML_TYPE_F32, {kD, kSeqs});
                // The mask's fourth extent holds the sequences, as each one has its own open rows;
                // the input has one column per sequence.
                mask = zeros(GGML_TYPE_F16, {n_kv, 1, 1, kSeqs});
                rows = row_input(runner, kSeqs);
                break;
            case Builder::CrossBatched:
                x = zeros(GGML_TYPE_F32, {kD, kSeqs});
                mask = zeros(GGML_TYPE_F16, {kEnc, 1, 1, kSeqs});
                break;
        }
    }

    // The runner takes one float per element whatever the tensor type, so the vector is sized by
    // the product of the extents.
    ggml_tensor* zeros(ggml_type type, std::initializer_list<int64_t> extents) {
        return runner.input(type, extents, std::vector<float>(GraphRunner::count(extents), 0.0f));
    }
};

auralis::AttentionProjections projections(const Call& c) {
    return {c.w[0], c.b[0], c.w[1], c.b[1], c.w[2], c.b[2], c.w[3], c.b[3]};
}

// Reads the fields at call time, so a spoiled field reaches the builder. The last geometry number
// is the encoder length for the cross builders and the key rows for the step builders; the two
// batched builders take a batch size instead of the flash switch.
ggml_tensor* build(Builder which, Call& c) {
    ggml_context* ctx = c.runner.ctx();
    switch (which) {
        case Builder::Cross:
            return auralis::cross_attn(ctx, c.x, c.cache, projections(c), {c.n_head, c.d_model, c.layer, c.t_enc},
                                       c.flash);
        case Builder::Prefill:
            // The fourth geometry number is 0 here, as the prefill gets its extent from n_past and
            // tokens.
            return auralis::self_attn_prefill(ctx, c.graph, c.x, c.cache, c.mask, projections(c),
                                              {c.n_head, c.d_model, c.layer, 0}, {c.n_past, c.tokens}, c.flash);
        case Builder::Step:
            return auralis::self_attn_step(ctx, c.graph, c.x, c.cache, c.mask, c.rows, projections(c),
                                           {c.n_head, c.d_model, c.layer, c.n_kv}, c.flash);
        case Builder::StepBatched:
            return auralis::self_attn_step_batched(ctx, c.graph, c.x, c.cache, c.mask, c.rows, projections(c),
                                                   {c.n_head, c.d_model, c.layer, c.n_kv}, c.batch);
        case Builder::CrossBatched:
            return auralis::cross_attn_batched(ctx, c.x, c.cache, c.mask, projections(c),
                                               {c.n_head, c.d_model, c.layer, c.t_enc}, c.batch);
    }
    return nullptr;
}

struct Refusal {
    // Becomes part of the GoogleTest name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    Builder builder;
    std::function<void(Call&)> spoil;
};

class EncDecRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(EncDecRefusals, GiveNoTensorAndOneLine) {
    const Refusal& row = GetParam();
    GraphRunner runner;
    // Call keeps a reference to the runner and takes its tensors from it, so the runner is
    // declared first and destroyed last.
    Call call(runner, row.builder);
    expect_one_refusal([&] { return build(row.builder, call); }, [&] { row.spoil(call); }, builder_name(row.builder));
}

using B = Builder;

// A transposed (non-contiguous) view of `t` [a, b].
ggml_tensor* transposed(Call& c, ggml_tensor* t) { return ggml_transpose(c.runner.ctx(), t); }

// Each row should break one rule only, because the test expects a single error line. Where a
// changed number would also make a tensor's shape wrong, the row rebuilds that tensor to match.
INSTANTIATE_TEST_SUITE_P(
    Checks, EncDecRefusals,
    ::testing::Values(
        // Geometry and weights (every builder runs the same checks).
        Refusal{"heads_do_not_divide_d_model", B::Cross, [](Call& c) { c.n_head = 5; }},
        Refusal{"no_heads", B::StepBatched, [](Call& c) { c.n_head = 0; }},
        Refusal{"input_missing", B::Prefill, [](Call& c) { c.x = nullptr; }},
        Refusal{"input_of_another_width", B::Cross,
                [](Call& c) {
                    c.x = c.zeros(GGML_TYPE_F32, {kD + 1, 2});
                }},
        Refusal{"input_f16", B::Step,
                [](Call& c) {
                    // The shape is the valid one; only the type is wrong.
                    c.x = c.zeros(GGML_TYPE_F16, {kD, 1});
                }},
        Refusal{"query_weight_of_another_shape", B::CrossBatched,
                [](Call& c) {
                    c.w[0] = c.zeros(GGML_TYPE_F32, {kD, kD + 1});
                }},
        Refusal{"key_weight_missing", B::Prefill, [](Call& c) { c.w[1] = nullptr; }},
        Refusal{"value_bias_f16", B::Step, [](Call& c) { c.b[2] = c.zeros(GGML_TYPE_F16, {kD}); }},
        Refusal{"output_bias_of_another_length", B::Cross, [](Call& c) { c.b[3] = c.zeros(GGML_TYPE_F32, {kD + 1}); }},
        Refusal{"negative_layer", B::Step, [](Call& c) { c.layer = -1; }},
        // Cross caches.
        Refusal{"cross_keys_missing", B::Cross, [](Call& c) { c.cache.cross_k = nullptr; }},
        Refusal{"cross_values_quantized", B::Cross,
                [](Call& c) { c.cache.cross_v = c.zeros(GGML_TYPE_Q8_0, {kLayers * kEnc * kD}); }},
        Refusal{"cross_values_not_contiguous", B::Cross,
                [](Call& c) {
                    // Transposing swaps extents and strides without moving data. The view still
                    // has 32 * 20 = 640 elements, as many as the cache needs, so only its layout
                    // is at fault.
                    c.cache.cross_v = transposed(c, c.zeros(GGML_TYPE_F16, {kD, kLayers * kEnc}));
                }},
        Refusal{"layer_outside_the_cross_cache", B::Cross, [](Call& c) { c.layer = kLayers; }},
        Refusal{"no_encoder_frames", B::Cross, [](Call& c) { c.t_enc = 0; }},
        Refusal{"encoder_frames_beyond_the_cross_cache", B::CrossBatched, [](Call& c) { c.t_enc = kEnc + 1; }},
        // Self caches and positions.
        Refusal{"graph_missing", B::Prefill, [](Call& c) { c.graph = nullptr; }},
        Refusal{"cache_without_positions", B::Step, [](Call& c) { c.cache.n_ctx = 0; }},
        Refusal{"negative_n_past", B::Prefill, [](Call& c) { c.n_past = -1; }},
        Refusal{"prompt_beyond_n_ctx", B::Prefill,
                [](Call& c) {
                    // 8 past rows and 5 tokens make 13, one more than the context holds. The mask
                    // is rebuilt with 13 keys so that it agrees.
                    c.n_past = kCtx - 4;
                    c.mask = c.zeros(GGML_TYPE_F16, {kCtx + 1, c.tokens});
                }},
        Refusal{"prompt_longer_than_the_input", B::Prefill, [](Call& c) { c.tokens = 6; }},
        Refusal{"self_keys_too_small_for_the_layer", B::Prefill,
                [](Call& c) { c.cache.self_k = c.zeros(GGML_TYPE_F16, {(kLayers * kCtx - 1) * kD}); }},
        Refusal{"self_values_missing", B::Step, [](Call& c) { c.cache.self_v = nullptr; }},
        Refusal{"no_rows_to_attend", B::Step, [](Call& c) { c.n_kv = 0; }},
        Refusal{"rows_beyond_n_ctx", B::StepBatched,
                [](Call& c) {
                    // One row past the 12 positions, again with a mask of the same width.
                    c.n_kv = kCtx + 1;
                    c.mask = c.zeros(GGML_TYPE_F16, {kCtx + 1, 1, 1, kSeqs});
                }},
        Refusal{"position_i32", B::Step,
                [](Call& c) { c.rows = ggml_new_tensor_1d(c.runner.ctx(), GGML_TYPE_I32, 1); }},
        Refusal{"position_missing", B::Step, [](Call& c) { c.rows = nullptr; }},
        Refusal{"positions_fewer_than_the_batch", B::StepBatched, [](Call& c) { c.rows = row_input(c.runner, 2); }},
        Refusal{"batch_other_than_the_cache_sequences", B::StepBatched,
                [](Call& c) {
                    // Input, positions and mask are all remade for 2 sequences, so the cache,
                    // which still says 3, is the only one to disagree.
                    c.batch = 2;
                    c.x = c.zeros(GGML_TYPE_F32, {kD, 2});
                    c.rows = row_input(c.runner, 2);
                    c.mask = c.zeros(GGML_TYPE_F16, {c.n_kv, 1, 1, 2});
                }},
        Refusal{"cache_sequences_beyond_its_tensors", B::StepBatched,
                [](Call& c) { c.cache.self_k = c.zeros(GGML_TYPE_F16, {kLayers * kCtx * kD}); }},
        Refusal{"batch_of_cross_other_than_the_input", B::CrossBatched,
                [](Call& c) {
                    c.x = c.zeros(GGML_TYPE_F32, {kD, kSeqs - 1});
                }},
        // Masks.
        Refusal{"f32_mask_on_the_fused_path", B::Prefill,
                [](Call& c) {
                    // Same shape as the valid mask, but F32 while flash is still on.
                    c.mask = c.zeros(GGML_TYPE_F32, {c.n_past + c.tokens, c.tokens});
                }},
        Refusal{"mask_of_another_key_count", B::Step,
                [](Call& c) {
                    c.mask = c.zeros(GGML_TYPE_F16, {c.n_kv + 1, 1});
                }},
        Refusal{"mask_with_fewer_rows_than_tokens", B::Prefill,
                [](Call& c) {
                    // Flash is turned off so that the F32 mask is acceptable and the missing row,
                    // 4 for 5 tokens, is what gets refused.
                    c.flash = false;
                    c.mask = c.zeros(GGML_TYPE_F32, {c.n_past + c.tokens, c.tokens - 1});
                }},
        Refusal{"mask_not_contiguous", B::Prefill,
                [](Call& c) {
                    // Built as 5 by 8 and transposed to the expected 8 by 5, so the shape fits and
                    // only the memory layout is wrong.
                    c.mask = transposed(c, c.zeros(GGML_TYPE_F16, {c.tokens, c.n_past + c.tokens}));
                }},
        Refusal{"mask_heads_that_do_not_divide", B::Step,
                [](Call& c) {
                    // The third extent is the heads: 3 cannot be repeated evenly over 4.
                    c.mask = c.zeros(GGML_TYPE_F16, {c.n_kv, 1, 3});
                }},
        Refusal{"mask_batch_that_does_not_divide", B::CrossBatched,
                [](Call& c) {
                    // Two mask sequences cannot be repeated evenly over a batch of 3.
                    c.mask = c.zeros(GGML_TYPE_F16, {kEnc, 1, 1, 2});
                }},
        Refusal{"mask_of_another_batch_on_the_step", B::StepBatched,
                [](Call& c) {
                    c.mask = c.zeros(GGML_TYPE_F16, {c.n_kv, 1, 1, 2});
                }}),
    [](const ::testing::TestParamInfo<Refusal>& param_info) { return std::string(param_info.param.name); });

}  // namespace
