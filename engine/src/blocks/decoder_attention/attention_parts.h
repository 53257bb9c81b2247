// What the encoder-decoder attention builders share: the checks they run
// before adding a node (each logs one line naming the builder `who` and
// returns false), and the pieces of the graph they all build — projections,
// per-head views of a cache, and the fused or explicit attention itself.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis::encdec {

// Head geometry of one attention layer.
struct Heads {
    int64_t d_model = 0;
    int64_t count = 0;
    int64_t head_dim = 0;
    float scale = 1.0f;  // 1 / sqrt(head_dim) in single precision
};

// Checks.

// n_head >= 1 divides d_model >= 1; fills `heads`.
bool heads_fit(const char* who, int32_t n_head, int32_t d_model, Heads* heads);

// x is F32 [d_model, columns] with columns >= 1 (any count when columns is
// negative).
bool tokens_fit(const char* who, const ggml_tensor* x, int64_t d_model, int64_t columns);

// A projection weight [d_model, d_model] and an optional F32 bias [d_model].
bool projection_fits(const char* who, const char* name, const ggml_tensor* weight, const ggml_tensor* bias,
                     int64_t d_model);

// low <= value <= high; `what` names the value in the message.
bool in_range(const char* who, const char* what, int64_t value, int64_t low, int64_t high);

// B >= 1 sequences, as many as the cache holds.
bool batch_fits(const char* who, int32_t batch, int32_t cache_sequences);

// A cache tensor exists, is F32 or F16 and contiguous, and holds the first
// (layer + 1) * rows_per_layer rows of d_model elements.
bool cache_holds(const char* who, const char* name, const ggml_tensor* tensor, int64_t layer, int64_t rows_per_layer,
                 int64_t d_model);

// An additive mask, when given, is contiguous, F16 (F16 or F32 when
// `fused` is false) and covers scores [n_kv, tokens, heads, batch]: n_kv
// columns, at least `tokens` rows, broadcast over heads and batch.
bool mask_fits(const char* who, const ggml_tensor* mask, int64_t n_kv, int64_t tokens, int64_t heads, int64_t batch,
               bool fused);

// A cache-row input: I64, contiguous, `count` values.
bool rows_input_fits(const char* who, const char* name, const ggml_tensor* rows, int64_t count);

// Graph pieces.

// weight · x (+ bias).
ggml_tensor* project(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x);

// q [d_model, tokens * batch] → [head_dim, tokens, heads, batch], contiguous.
ggml_tensor* query_heads(ggml_context* ctx, ggml_tensor* q, const Heads& heads, int64_t tokens, int64_t batch);

// The view [head_dim, rows, heads, batch] of a cache tensor whose rows of
// d_model elements start at `first_row`, sequence b `sequence_rows` rows
// after sequence b - 1.
ggml_tensor* cache_heads(ggml_context* ctx, ggml_tensor* cache, const Heads& heads, int64_t rows, int64_t batch,
                         int64_t first_row, int64_t sequence_rows);

// Copies `values` [d_model, T] into the T rows of `cache` from `first_row`;
// the copy is added to the graph.
void write_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* values, int64_t first_row);

// Scatters `values` [d_model, 1, B] into the rows `rows` [1, B] of the
// layer's block of `cache` ([d_model, n_ctx, B] from `first_row`); the
// writes are added to the graph.
void scatter_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* cache, ggml_tensor* values, ggml_tensor* rows,
                  int64_t n_ctx, int64_t first_row);

// Attention of q [head_dim, T, heads, B] over k, v [head_dim, n_kv, heads, B]
// → [d_model, T * B], fused or through an explicit softmax.
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    const Heads& heads, bool fused);

}  // namespace auralis::encdec
