/*
 * Compares the tensors of a decoder block with the sizes that its input and head counts imply,
 * stopping at the first mismatch. block_fits takes the hidden size from x and the feed-forward
 * width from gate_up, records them in the geometry, and measures the weights against it. Its
 * kv_width is the row size that cache_fits expects, so block_fits comes first when the geometry
 * supplies that value. input_fits covers graph inputs, where type and contiguity matter as well as
 * extents.
 */
#include "blocks/causal_lm/lm_block_checks.h"

#include <cmath>

#include "base/log.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// Prefers the tensor's own name, which points to the entry at fault, and falls back to the field
// name for an unnamed tensor. The tensor must not be null.
const char* label_of(const char* field, const ggml_tensor* tensor) {
    return tensor->name[0] != '\0' ? tensor->name : field;
}

constexpr const char* kWeightAdvice = "; the model file does not fit this decoder.";

// `advice` ends the line: why the mismatch matters to the user, or nothing.
bool extents_match(const char* who, const char* field, const ggml_tensor* tensor,
                   std::initializer_list<int64_t> extents, const char* advice) {
    // The tensor is read for the message, so callers rule out null beforehand.
    if (has_extents(tensor, extents)) return true;
    engine_log(kLogError, "%s: tensor %s has extents %s but %s is needed%s", who, label_of(field, tensor),
               extents_text(tensor).c_str(), extents_text(extents).c_str(), advice);
    return false;
}

// With `required` false a missing tensor passes, but one that is present must still have the right
// extents.
bool weight_fits(const char* who, const char* field, const ggml_tensor* tensor, std::initializer_list<int64_t> extents,
                 bool required = true) {
    if (tensor == nullptr) {
        if (!required) return true;
        engine_log(kLogError, "%s: tensor %s is missing%s", who, field, kWeightAdvice);
        return false;
    }
    return extents_match(who, field, tensor, extents, kWeightAdvice);
}

// A norm or scale vector: multiplied element-wise, so F32.
bool vector_fits(const char* who, const char* field, const ggml_tensor* tensor, int64_t length, bool required) {
    return weight_fits(who, field, tensor, {length}, required) && check_f32(who, field, tensor);
}

bool heads_fit(const char* who, const LmHparams& h) {
    // The lower bounds come first, so the remainder is never taken by zero. 32 query heads with 8
    // key/value heads pass, four to each; 32 with 6 fail, since 2 are left over.
    if (h.n_head >= 1 && h.n_head_kv >= 1 && h.n_head % h.n_head_kv == 0 && h.head_dim >= 2 && h.head_dim % 2 == 0) {
        return true;
    }
    engine_log(kLogError,
               "%s: bad head geometry (n_head=%d n_head_kv=%d head_dim=%d): the query heads must be a multiple of "
               "the key/value heads and head_dim even",
               who, h.n_head, h.n_head_kv, h.head_dim);
    return false;
}

// The packed matrix stacks gate and up rows, so its row count is twice the width: 5632 rows give
// 2816. Two rows are the least that leave one for each half.
bool feed_forward_width(const char* who, const ggml_tensor* gate_up, int64_t* n_ff) {
    if (gate_up == nullptr) {
        engine_log(kLogError, "%s: tensor gate_up is missing%s", who, kWeightAdvice);
        return false;
    }
    if (gate_up->ne[1] < 2 || gate_up->ne[1] % 2 != 0) {
        engine_log(kLogError, "%s: tensor %s has %lld rows, which do not split into gate and up halves", who,
                   label_of("gate_up", gate_up), (long long)gate_up->ne[1]);
        return false;
    }
    *n_ff = gate_up->ne[1] / 2;
    return true;
}

}  // namespace

// The geometry is filled along the way, so after a false return it may be partly written and must
// not be used.
bool block_fits(const char* who, const ggml_tensor* x, int64_t columns, int64_t sequences, const LmBlockWeights& w,
                const LmHparams& hparams, LmBlockGeometry* geometry) {
    if (!heads_fit(who, hparams)) return false;
    if (x == nullptr || x->ne[0] < 1 || columns < 1 || sequences < 1) {
        engine_log(kLogError, "%s: no input, or an empty one (%lld tokens of %lld sequences)", who, (long long)columns,
                   (long long)sequences);
        return false;
    }
    // The first extent is compared with itself, because x defines the hidden size; what this tests
    // is columns, sequences and any further extents.
    if (!extents_match(who, "x", x, {x->ne[0], columns, sequences}, "") || !check_f32(who, "x", x)) return false;
    LmBlockGeometry& g = *geometry;
    g.hidden = x->ne[0];
    g.head_dim = hparams.head_dim;
    g.n_head = hparams.n_head;
    g.n_head_kv = hparams.n_head_kv;
    // The query width need not equal the hidden size, since wq maps into it and wo maps back. The
    // factors are 64-bit fields, so the product is too.
    g.q_width = g.n_head * g.head_dim;
    g.kv_width = g.n_head_kv * g.head_dim;
    // A scale of 0 selects the usual one over the root of head_dim, for example 0.125 for 64
    // dimensions.
    g.attention_scale =
        hparams.attention_scale != 0.0f ? hparams.attention_scale : 1.0f / std::sqrt(float(hparams.head_dim));
    // Must run before the list below, which uses n_ff for gate_up and down.
    if (!feed_forward_width(who, w.gate_up, &g.n_ff)) return false;
    // For gate_up the row count agrees by construction, as n_ff came from it; the check there is
    // on its width. A null q_norm, k_norm or ffn_scale is not reported as missing.
    return vector_fits(who, "attn_norm", w.attn_norm, g.hidden, true) &&
           vector_fits(who, "ffn_norm", w.ffn_norm, g.hidden, true) &&
           weight_fits(who, "wq", w.wq, {g.hidden, g.q_width}) &&
           weight_fits(who, "wk", w.wk, {g.hidden, g.kv_width}) &&
           weight_fits(who, "wv", w.wv, {g.hidden, g.kv_width}) &&
           weight_fits(who, "wo", w.wo, {g.q_width, g.hidden}) &&
           vector_fits(who, "q_norm", w.q_norm, g.head_dim, false) &&
           vector_fits(who, "k_norm", w.k_norm, g.head_dim, false) &&
           weight_fits(who, "gate_up", w.gate_up, {g.hidden, 2 * g.n_ff}) &&
           weight_fits(who, "down", w.down, {g.n_ff, g.hidden}) &&
           vector_fits(who, "ffn_scale", w.ffn_scale, g.hidden, false);
}

// Checks the tensors first, then the place of the layer and sequence, then the row count, as the
// later steps use what the earlier ones established.
bool cache_fits(const char* who, const LmKvCache& cache, int32_t layer, int32_t seq, int64_t kv_width, int64_t rows) {
    if (cache.k == nullptr || cache.v == nullptr || cache.k->type != cache.v->type ||
        (cache.k->type != GGML_TYPE_F32 && cache.k->type != GGML_TYPE_F16) ||
        ggml_nelements(cache.k) != ggml_nelements(cache.v) || !ggml_is_contiguous(cache.k) ||
        !ggml_is_contiguous(cache.v)) {
        engine_log(kLogError, "%s: the key-value cache is missing or not a pair of F32 or F16 tensors", who);
        return false;
    }
    // A layer holds n_ctx rows for every sequence. With 1024 positions, 2 sequences and rows of
    // 512, layer 3 is inside when the tensor has at least 4 * 2048 * 512 = 4194304 elements. The
    // layer is widened before 1 is added, so the largest 32-bit index does not overflow.
    const int64_t layer_rows = int64_t{cache.n_ctx} * cache.n_seq;
    const bool inside = cache.n_ctx >= 1 && cache.n_seq >= 1 && layer >= 0 && seq >= 0 && seq < cache.n_seq &&
                        (int64_t{layer} + 1) * layer_rows * kv_width <= ggml_nelements(cache.k);
    if (!inside) {
        engine_log(kLogError,
                   "%s: layer %d, sequence %d does not lie inside the key-value cache (%d positions, %d sequences, "
                   "%lld elements, rows of %lld)",
                   who, layer, seq, cache.n_ctx, cache.n_seq, (long long)ggml_nelements(cache.k), (long long)kv_width);
        return false;
    }
    // The limit is per sequence: rows beyond n_ctx would run into the next sequence or the next
    // layer.
    if (rows < 1 || rows > cache.n_ctx) {
        engine_log(kLogError, "%s: %lld cache rows asked for, but the cache holds 1 .. %d per sequence", who,
                   (long long)rows, cache.n_ctx);
        return false;
    }
    return true;
}

bool input_fits(const char* who, const char* field, const ggml_tensor* tensor, ggml_type type,
                std::initializer_list<int64_t> extents) {
    if (tensor == nullptr) {
        engine_log(kLogError, "%s: input %s is missing", who, field);
        return false;
    }
    // The type must match exactly; nothing is converted here. The extents are compared last, once
    // the tensor is known to be present.
    if (tensor->type != type || !ggml_is_contiguous(tensor)) {
        engine_log(kLogError, "%s: input %s has type %s but a contiguous %s tensor is needed", who,
                   label_of(field, tensor), ggml_type_name(tensor->type), ggml_type_name(type));
        return false;
    }
    return extents_match(who, field, tensor, extents, "");
}

}  // namespace auralis
