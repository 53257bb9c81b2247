/*
 * Tests whether tensors fit a decoder attention layer, and builds the ggml nodes that store keys
 * and values in a cache, view it per head and attend over it. heads_fit fills the geometry that
 * the head views and the attention read, so it has to succeed first. A cache is treated as one run
 * of rows of d_model elements, in which layers and sequences are found by row offsets alone. Cache
 * writes join the graph as soon as they are built, so they run before reads that are added to it
 * later.
 */
#include "blocks/decoder_attention/attention_parts.h"

#include <cmath>
#include <string>

#include "base/log.h"
#include "blocks/graph.h"

namespace auralis::encdec {

namespace {

// a * b * c, or -1 when the product does not fit 64 bits.
int64_t product_or_overflow(int64_t a, int64_t b, int64_t c) {
    int64_t ab = 0, abc = 0;
    // The second product is only tried when the first fits. The callers' factors are counts, so -1
    // cannot be mistaken for a real product.
    if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) return -1;
    return abc;
}

// Prefers the name stored in the tensor, so the message points at the actual tensor, and falls
// back to the caller's name when there is none.
const char* label(const char* name, const ggml_tensor* tensor) {
    return (tensor != nullptr && tensor->name[0] != '\0') ? tensor->name : name;
}

}  // namespace

bool heads_fit(const char* who, int32_t n_head, int32_t d_model, Heads* heads) {
    // n_head is tested before it divides. On failure `heads` stays untouched; on success, for
    // example, 512 over 8 heads gives a head_dim of 64 and a scale of 0.125.
    if (n_head < 1 || d_model < 1 || d_model % n_head != 0) {
        engine_log(kLogError,
                   "%s: d_model %d is not a positive multiple of n_head %d; the model file does not fit "
                   "this decoder.",
                   who, d_model, n_head);
        return false;
    }
    heads->d_model = d_model;
    heads->count = n_head;
    heads->head_dim = d_model / n_head;
    heads->scale = 1.0f / std::sqrt(float(heads->head_dim));
    return true;
}

bool tokens_fit(const char* who, const ggml_tensor* x, int64_t d_model, int64_t columns) {
    if (x == nullptr) {
        engine_log(kLogError, "%s: the input tensor is missing.", who);
        return false;
    }
    // A negative `columns` takes the tensor's own count, which leaves only the minimum of one
    // token and d_model to be enforced.
    const int64_t count = columns < 0 ? x->ne[1] : columns;
    if (count < 1) {
        engine_log(kLogError, "%s: %lld tokens were asked for; at least one is needed.", who, (long long)count);
        return false;
    }
    return check_required(who, "input", x, {d_model, count}) && check_f32(who, "input", x);
}

bool projection_fits(const char* who, const char* name, const ggml_tensor* weight, const ggml_tensor* bias,
                     int64_t d_model) {
    const std::string weight_name = std::string(name) + ".weight", bias_name = std::string(name) + ".bias";
    // The weight is checked for shape only, so it may be quantised; the bias must be F32.
    return check_required(who, weight_name.c_str(), weight, {d_model, d_model}) &&
           check_optional(who, bias_name.c_str(), bias, {d_model}) && check_f32(who, bias_name.c_str(), bias);
}

bool in_range(const char* who, const char* what, int64_t value, int64_t low, int64_t high) {
    if (value >= low && value <= high) return true;
    engine_log(kLogError, "%s: %s is %lld but must lie in %lld..%lld.", who, what, (long long)value, (long long)low,
               (long long)high);
    return false;
}

bool batch_fits(const char* who, int32_t batch, int32_t cache_sequences) {
    if (batch >= 1 && batch == cache_sequences) return true;
    engine_log(kLogError,
               "%s: a batch of %d sequences was asked for, but the cache holds %d; build the cache for the "
               "batch first.",
               who, batch, cache_sequences);
    return false;
}

bool cache_holds(const char* who, const char* name, const ggml_tensor* tensor, int64_t layer, int64_t rows_per_layer,
                 int64_t d_model) {
    if (tensor == nullptr) {
        engine_log(kLogError,
                   "%s: the cache tensor %s is missing; the cache must exist before the decoder graph is "
                   "built.",
                   who, name);
        return false;
    }
    if (tensor->type != GGML_TYPE_F32 && tensor->type != GGML_TYPE_F16) {
        engine_log(kLogError, "%s: cache tensor %s has type %s but F32 or F16 is needed.", who, label(name, tensor),
                   ggml_type_name(tensor->type));
        return false;
    }
    // cache_heads and the two writers compute their strides from d_model and the element size
    // rather than from the tensor's own strides, which is only right for densely packed data.
    if (!ggml_is_contiguous(tensor)) {
        engine_log(kLogError, "%s: cache tensor %s is not contiguous.", who, label(name, tensor));
        return false;
    }
    // Layers count from zero, so layer 5 needs six blocks: with 448 rows of 512 elements that is 6
    // * 448 * 512 = 1376256 elements. An overflow comes back as -1 and is rejected together with a
    // cache that is too small.
    const int64_t needed = product_or_overflow(layer + 1, rows_per_layer, d_model);
    if (needed < 0 || needed > ggml_nelements(tensor)) {
        engine_log(kLogError,
                   "%s: cache tensor %s holds %lld elements, too few for layer %lld at %lld rows of %lld "
                   "per layer; the cache was made for a smaller decoder.",
                   who, label(name, tensor), (long long)ggml_nelements(tensor), (long long)layer,
                   (long long)rows_per_layer, (long long)d_model);
        return false;
    }
    return true;
}

bool mask_fits(const char* who, const ggml_tensor* mask, int64_t n_kv, int64_t tokens, int64_t heads, int64_t batch,
               bool fused) {
    if (mask == nullptr) return true;
    // The fused attention takes F16 masks only, while the explicit softmax also accepts F32.
    const bool type_ok = mask->type == GGML_TYPE_F16 || (!fused && mask->type == GGML_TYPE_F32);
    if (!type_ok || !ggml_is_contiguous(mask)) {
        engine_log(kLogError, "%s: mask %s is %s %s, but the %s attention needs a contiguous %s mask.", who,
                   label("mask", mask), ggml_is_contiguous(mask) ? "contiguous" : "non-contiguous",
                   ggml_type_name(mask->type), fused ? "fused" : "explicit", fused ? "F16" : "F16 or F32");
        return false;
    }
    // Columns must match exactly, but spare rows are allowed, so a mask built for 32 tokens also
    // serves a step of one token. Head and batch extents need only divide the scores' extents.
    const bool covers =
        mask->ne[0] == n_kv && mask->ne[1] >= tokens && heads % mask->ne[2] == 0 && batch % mask->ne[3] == 0;
    if (!covers) {
        engine_log(kLogError,
                   "%s: mask %s has extents [%lld, %lld, %lld, %lld], which do not cover scores of "
                   "[%lld, %lld, %lld, %lld].",
                   who, label("mask", mask), (long long)mask->ne[0], (long long)mask->ne[1], (long long)mask->ne[2],
                   (long long)mask->ne[3], (long long)n_kv, (long long)tokens, (long long)heads, (long long)batch);
        return false;
    }
    return true;
}

bool rows_input_fits(const char* who, const char* name, const ggml_tensor* rows, int64_t count) {
    if (rows == nullptr || rows->type != GGML_TYPE_I64 || !ggml_is_contiguous(rows) || ggml_nelements(rows) != count) {
        engine_log(kLogError, "%s: the cache-row input %s must be a contiguous I64 tensor of %lld values.", who,
                   label(name, rows), (long long)count);
        return false;
    }
    return true;
}

ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* q, const Heads& heads, int64_t tokens, int64_t batch) {
    // Splitting each column gives [head_dim, heads, tokens, batch]; swapping the middle dimensions
    // then gives each head its own matrix, and the copy makes it dense.
    ggml_tensor* split = ggml_reshape_4d(ctx, q, heads.head_dim, heads.count, tokens, batch);
    return ggml_cont(ctx, ggml_permute(ctx, split, 0, 2, 1, 3));
}

ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const Heads& heads, int64_t rows, int64_t batch,
                         int64_t first_row, int64_t sequence_rows) {
    const size_t element = ggml_element_size(cache), row = size_t(heads.d_model) * element;
    // The strides do the head split without copying: the next row is d_model elements away and the
    // next head only head_dim. With d_model 8 and 2 heads, head 1 of row 3 starts at element 3 * 8
    // + 4 = 28, counted from first_row. The view is therefore not contiguous.
    return ggml_view_4d(ctx, cache, heads.head_dim, rows, heads.count, batch, row, size_t(heads.head_dim) * element,
                        size_t(sequence_rows) * row, size_t(first_row) * row);
}

// Copies `values` [d_model, T] into the T rows of `cache` from `first_row`;
// the copy is added to the graph.
void write_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* values, int64_t first_row) {
    // Uses the element size of the cache, not of the values, because the copy converts when the
    // cache is F16 and the values are F32.
    const size_t row = size_t(values->ne[0]) * ggml_element_size(cache);
    ggml_tensor* block = ggml_view_1d(ctx, cache, ggml_nelements(values), size_t(first_row) * row);
    // No tensor is returned that a later node could depend on, so the copy must be added to the
    // graph here or it would not run.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, values, block));
}

// Scatters `values` [d_model, 1, B] into the rows `rows` [1, B] of the
// layer's block of `cache` ([d_model, n_ctx, B] from `first_row`); the
// writes are added to the graph.
void scatter_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* values, ggml_tensor* rows,
                  int64_t n_ctx, int64_t first_row) {
    const size_t row = size_t(values->ne[0]) * ggml_element_size(cache);
    // Each sequence has its own plane of n_ctx rows, so row indices are relative to that plane.
    // With n_ctx 448, row 7 of sequence 1 is row 448 + 7 = 455 after first_row.
    ggml_tensor* block = ggml_view_3d(ctx, cache, values->ne[0], n_ctx, values->ne[2], row, size_t(n_ctx) * row,
                                      size_t(first_row) * row);
    ggml_build_forward_expand(graph, ggml_set_rows(ctx, block, values, rows));
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const Heads& heads, bool fused) {
    const int64_t columns = q->ne[1] * q->ne[3];
    ggml_tensor* out = nullptr;
    if (fused) {
        // Both branches compute softmax(scale * scores + mask) applied to the values. The mask is
        // added after the scaling, so it is passed unscaled.
        out = ggml_flash_attn_ext(ctx, q, k, v, mask, heads.scale, 0.0f, 0.0f);  // [head_dim, heads, T, B]
    } else {
        ggml_tensor* scores = mul_mat_f32(ctx, k, q);  // [n_kv, T, heads, B]
        ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, mask, heads.scale, 0.0f);
        // The product sums over the first dimension, so the values need their n_kv rows there; the
        // copy turns the transposed view into a dense operand.
        ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, v));  // [n_kv, head_dim, heads, B]
        out = mul_mat_f32(ctx, vt, probs);                         // [head_dim, T, heads, B]
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
    }
    // Joins the heads back into d_model and lines the sequences up one after another: token t of
    // sequence b is column t + T * b.
    return ggml_reshape_2d(ctx, out, heads.d_model, columns);
}

}  // namespace auralis::encdec
