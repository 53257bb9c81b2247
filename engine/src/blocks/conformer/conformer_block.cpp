/*
 * Builds the graph of one layer as a chain of sums, each step taking the one before: x1 after the
 * first feed-forward, x2 after attention, x3 after convolution, x4 after the second feed-forward.
 * Input and weights are checked first, and a null from a sub-builder ends the build at once.
 * Attention runs without a cache, on cached keys and values, or on cached inputs, as the context's
 * pointers decide. Tensors are only linked here, not computed, and the cache writes are added to
 * the context's graph because the layer's output does not depend on them.
 */
#include "blocks/conformer/conformer_block.h"

#include "base/log.h"
#include "blocks/conformer/conv_module.h"
#include "blocks/conformer/feed_forward.h"
#include "blocks/conformer/norms.h"
#include "blocks/conformer/rel_pos_attention.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

constexpr const char* kLogPrefix = "conformer block";

// Hands the tensor back unchanged, null included, so a call can wrap an expression and its result
// can still be tested; a null tensor never reaches the callback.
ggml_tensor* tapped(const TensorTap* tap, const char* stage, ggml_tensor* tensor) {
    if (tensor != nullptr && tap != nullptr && tap->callback != nullptr) tap->callback(tap->user_data, stage, tensor);
    return tensor;
}

// A streaming cache [d_model, L] and the tensor its update is written to.
bool cache_fits(const char* field, const ggml_tensor* cache, const ggml_tensor* out, int64_t d_model) {
    // The length is read from the cache itself, so just the width is put to the test; the
    // conditional avoids reading through a null cache while the expected shape is built.
    if (!check_required(kLogPrefix, field, cache, {d_model, cache ? cache->ne[1] : 0}) ||
        !check_f32(kLogPrefix, field, cache)) {
        return false;
    }
    // A missing output is accepted: the cache is then read but not updated.
    if (out == nullptr || has_extents(out, {d_model, cache->ne[1]})) return true;
    engine_log(kLogError, "%s: the update of %s holds [%lld, %lld] but the cache holds [%lld, %lld].", kLogPrefix,
               field, (long long)out->ne[0], (long long)out->ne[1], (long long)d_model, (long long)cache->ne[1]);
    return false;
}

// Writes the newest L frames of [cache, fresh] into `out` as part of `graph`:
// frames T..L-1 of the cache followed by all T fresh frames when T < L, else
// the last L fresh frames.
void update_cache(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* fresh, ggml_tensor* out) {
    const int64_t kept = cache->ne[1], frames = fresh->ne[1], width = cache->ne[0];
    ggml_tensor* source = nullptr;
    // With L = 4 and T = 1 the view skips frame 0 and keeps frames 1 to 3, and the fresh frame
    // follows; with T = 6 the other branch takes fresh frames 2 to 5.
    if (frames < kept) {
        ggml_tensor* older =
            ggml_view_2d(ctx, cache, width, kept - frames, cache->nb[1], size_t(frames) * cache->nb[1]);
        source = ggml_concat(ctx, older, fresh, 1);
    } else {
        source = ggml_view_2d(ctx, fresh, width, kept, fresh->nb[1], size_t(frames - kept) * fresh->nb[1]);
    }
    // No later tensor of the layer reads this copy, so it has to be added to the graph explicitly
    // or it would not be computed.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, source, out));
}

// The weights every layer needs, by the suffix of their model tensor name.
bool required_present(const ConformerLayerWeights& w, const ConformerBlockContext& c) {
    using W = ConformerLayerWeights;
    // Pairs a member pointer with a name so that one loop can test the weights and log the first
    // that is missing. Optional biases stay out of the table.
    struct Field {
        ggml_tensor* W::*member;
        const char* name;
    };
    static const Field kRequired[] = {
        {&W::norm_ff1_weight, "norm_ff1.weight"},
        {&W::ff1_linear1_weight, "ff1.linear1.weight"},
        {&W::ff1_linear2_weight, "ff1.linear2.weight"},
        {&W::norm_attn_weight, "norm_attn.weight"},
        {&W::linear_q_weight, "attn.linear_q.weight"},
        {&W::linear_k_weight, "attn.linear_k.weight"},
        {&W::linear_v_weight, "attn.linear_v.weight"},
        {&W::linear_out_weight, "attn.linear_out.weight"},
        {&W::linear_pos_weight, "attn.linear_pos.weight"},
        {&W::pos_bias_u, "attn.pos_bias_u"},
        {&W::pos_bias_v, "attn.pos_bias_v"},
        {&W::norm_conv_weight, "norm_conv.weight"},
        {&W::pointwise1_weight, "conv.pointwise1.weight"},
        {&W::depthwise_weight, "conv.depthwise.weight"},
        {&W::pointwise2_weight, "conv.pointwise2.weight"},
        {&W::norm_ff2_weight, "norm_ff2.weight"},
        {&W::ff2_linear1_weight, "ff2.linear1.weight"},
        {&W::ff2_linear2_weight, "ff2.linear2.weight"},
        {&W::norm_out_weight, "norm_out.weight"},
    };
    for (const Field& field : kRequired) {
        if (w.*field.member == nullptr) {
            engine_log(kLogError, "%s: tensor %s is missing; the model file does not fit this encoder.", kLogPrefix,
                       field.name);
            return false;
        }
    }
    // The conv norm is not in the table because the tensors needed depend on its kind: one weight
    // for a layer norm, both scale and shift for the folded batch norm.
    const bool layer_norm = c.conv_norm == ConvNorm::kLayerNorm;
    if ((layer_norm && w.conv_norm_weight == nullptr) ||
        (!layer_norm && (w.batch_norm_scale == nullptr || w.batch_norm_shift == nullptr))) {
        engine_log(kLogError, "%s: the conv module's %s is missing; the model file does not fit this encoder.",
                   kLogPrefix, layer_norm ? "layer-norm weight" : "folded batch-norm scale or shift");
        return false;
    }
    return true;
}

bool one_sequence(const ggml_tensor* x) {
    if (x->ne[2] == 1) return true;
    engine_log(kLogError, "%s: an attention cache serves one sequence, the batch holds %lld.", kLogPrefix,
               (long long)x->ne[2]);
    return false;
}

// The attention of step 3 with its three cache cases; `a` is the normalised input.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* a, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                       const ConformerBlockContext& c) {
    // attn_cache_in switches streaming on: while it is null, the key and value caches are not
    // looked at even if they are set.
    if (c.attn_cache_in == nullptr) return rel_pos_mhsa(ctx, a, pos_emb, w, c);
    if (!one_sequence(a)) return nullptr;
    if (c.k_cache_in != nullptr && c.v_cache_in != nullptr) {
        if (!cache_fits("k_cache_in", c.k_cache_in, c.k_cache_out, c.d_model) ||
            !cache_fits("v_cache_in", c.v_cache_in, c.v_cache_out, c.d_model) ||
            !check_required(kLogPrefix, "attn.linear_k.weight", w.linear_k_weight, {c.d_model, c.d_model}) ||
            !check_required(kLogPrefix, "attn.linear_v.weight", w.linear_v_weight, {c.d_model, c.d_model}) ||
            !check_optional(kLogPrefix, "attn.linear_k.bias", w.linear_k_bias, {c.d_model}) ||
            !check_optional(kLogPrefix, "attn.linear_v.bias", w.linear_v_bias, {c.d_model}) ||
            !check_f32(kLogPrefix, "attn.linear_k.bias", w.linear_k_bias) ||
            !check_f32(kLogPrefix, "attn.linear_v.bias", w.linear_v_bias)) {
            return nullptr;
        }
        // Only the new frames go through linear_k and linear_v here, since the caches hold keys
        // and values already projected.
        ggml_tensor* k = add_if_present(ctx, mul_mat_f32(ctx, w.linear_k_weight, a), w.linear_k_bias);
        ggml_tensor* v = add_if_present(ctx, mul_mat_f32(ctx, w.linear_v_weight, a), w.linear_v_bias);
        // Dropping the batch dimension gives the two-dimensional form of the caches; the element
        // count matches because one_sequence has passed.
        ggml_tensor* k2 = ggml_reshape_2d(ctx, k, c.d_model, k->ne[1]);
        ggml_tensor* v2 = ggml_reshape_2d(ctx, v, c.d_model, v->ne[1]);
        // These copies join the graph before the attention that reads the old caches, so the
        // output tensors must not share memory with the inputs.
        if (c.k_cache_out != nullptr && c.v_cache_out != nullptr && c.graph != nullptr) {
            update_cache(ctx, c.graph, c.k_cache_in, k2, c.k_cache_out);
            update_cache(ctx, c.graph, c.v_cache_in, v2, c.v_cache_out);
        }
        ggml_tensor* keys = ggml_concat(ctx, c.k_cache_in, k2, 1);
        ggml_tensor* values = ggml_concat(ctx, c.v_cache_in, v2, 1);
        return rel_pos_mhsa(ctx, a, pos_emb, w, c, nullptr, keys, values);
    }
    if (!cache_fits("attn_cache_in", c.attn_cache_in, c.attn_cache_out, c.d_model)) return nullptr;
    ggml_tensor* fresh = ggml_reshape_2d(ctx, a, c.d_model, a->ne[1]);
    if (c.attn_cache_out != nullptr && c.graph != nullptr)
        update_cache(ctx, c.graph, c.attn_cache_in, fresh, c.attn_cache_out);
    // The context covers L + T frames with the oldest first, while a, passed separately, holds the
    // T new ones; the result must have T frames to be added to x1.
    ggml_tensor* context_frames = ggml_concat(ctx, c.attn_cache_in, fresh, 1);
    return rel_pos_mhsa(ctx, context_frames, pos_emb, w, c, a);
}

}  // namespace

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerBlockContext& c, const TensorTap* tap) {
    if (x == nullptr || !check_required(kLogPrefix, "input", x, {c.d_model, x->ne[1], x->ne[2]}) ||
        !check_f32(kLogPrefix, "input", x) || !required_present(w, c)) {
        return nullptr;
    }
    ggml_tensor* x1 = ff_half_step(ctx, x, w.norm_ff1_weight, w.norm_ff1_bias, w.ff1_linear1_weight, w.ff1_linear1_bias,
                                   w.ff1_linear2_weight, w.ff1_linear2_bias);
    if (tapped(tap, "after_ff1", x1) == nullptr) return nullptr;

    // The norm feeds the attention alone; the residual adds x1 as it was before normalisation.
    ggml_tensor* a = layer_norm_affine(ctx, x1, w.norm_attn_weight, w.norm_attn_bias);
    ggml_tensor* att = a != nullptr ? attention(ctx, a, pos_emb, w, c) : nullptr;
    if (att == nullptr) return nullptr;
    ggml_tensor* x2 = tapped(tap, "after_attn", ggml_add(ctx, x1, att));

    ggml_tensor* n = layer_norm_affine(ctx, x2, w.norm_conv_weight, w.norm_conv_bias);
    ggml_tensor* conv = n != nullptr ? conv_module(ctx, n, w, c) : nullptr;
    if (conv == nullptr) return nullptr;
    ggml_tensor* x3 = tapped(tap, "after_conv", ggml_add(ctx, x2, conv));

    ggml_tensor* x4 = ff_half_step(ctx, x3, w.norm_ff2_weight, w.norm_ff2_bias, w.ff2_linear1_weight,
                                   w.ff2_linear1_bias, w.ff2_linear2_weight, w.ff2_linear2_bias);
    if (tapped(tap, "after_ff2", x4) == nullptr) return nullptr;
    // The closing norm acts on x4 itself and adds no residual.
    return tapped(tap, "out", layer_norm_affine(ctx, x4, w.norm_out_weight, w.norm_out_bias));
}

}  // namespace auralis
