// The attention layers of a transformer decoder that follows an audio
// encoder. Cross-attention reads the layer's cached cross keys and values;
// self-attention writes the new tokens' keys and values into the layer's
// self cache (the writes are added to `graph` before anything reads the
// cache, so they run first in the same computation) and attends over the
// rows written so far. The batched forms step several sequences together and
// always use ggml's fused attention.
//
// Conventions of every builder: x holds one column of d_model features per
// token; head_dim = d_model / n_head and scale = 1 / sqrt(head_dim); a null
// bias is not added; `flash` selects the fused attention, else an explicit
// softmax. Masks are additive (0 visible, -inf hidden), [n_kv, T] for one
// sequence and [n_kv, 1, 1, B] for a batch; the fused attention needs them
// F16 and contiguous. Cache rows (position, positions) are I64 graph inputs
// holding the row within the layer's block of each sequence; their values are
// run-time data, so step loops check them with cache_rows_valid first.
//
// Each builder checks its arguments against the cache before adding a node
// and returns null after logging one line naming itself when they do not fit.
// The result is the attention output after the output projection.
#pragma once

#include <ggml.h>

#include <cstdint>

#include "blocks/attention/attention_projections.h"
#include "blocks/decoder_attention/enc_dec_kv_cache.h"

namespace auralis {

// One layer's attention over the caches: its heads, the layer whose cache
// rows it reads and writes, and how many key/value rows each query attends
// over: self rows 0 .. n_kv - 1, or the layer's n_kv cross rows of each
// sequence (the cache's rows per layer, T_enc or more).
struct DecoderAttentionGeometry {
    int32_t n_head = 0;
    int32_t d_model = 0;
    int32_t layer = 0;
    int32_t n_kv = 0;
};

// The rows a prompt writes into the layer's self cache: T tokens from row
// n_past on.
struct PromptRows {
    int32_t n_past = 0;
    int32_t T = 0;
};

// x [d_model, T] over the layer's n_kv (T_enc) cross rows → [d_model, T]:
// the query and output projections of `p` (its key and value projections
// made the cached rows). A cache whose rows per layer outnumber the encoder
// frames hides the rows past them with the mask ([T_enc, T]); without
// padding there is none.
ggml_tensor* cross_attn(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, const AttentionProjections& p,
                        const DecoderAttentionGeometry& geometry, bool flash, ggml_tensor* mask = nullptr);

// T prompt tokens x [d_model, T]: their keys and values go to rows
// n_past .. n_past + T - 1 of the layer's self cache, and the attention runs
// over rows 0 .. n_kv - 1 under the mask ([n_kv, T], or null). n_kv 0 means
// n_past + T; a larger one (padded to a block size) must hide the rows past
// n_past + T with the mask.
ggml_tensor* self_attn_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                               ggml_tensor* mask, const AttentionProjections& p,
                               const DecoderAttentionGeometry& geometry, const PromptRows& rows, bool flash);

// One token x [d_model, 1]: its key and value go to the row held by
// `position` (I64, one value), and the attention runs over rows 0 .. n_kv - 1
// under the mask ([n_kv, 1], or null), the new row included.
ggml_tensor* self_attn_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                            ggml_tensor* mask, ggml_tensor* position, const AttentionProjections& p,
                            const DecoderAttentionGeometry& geometry, bool flash);

// One token for each of the cache's B sequences, x [d_model, B]: sequence b's
// key and value go to its row positions[b] (I64, B values), and each attends
// over its rows 0 .. n_kv - 1 under its mask row ([n_kv, 1, 1, B], or null).
ggml_tensor* self_attn_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const EncDecKvCache& cache,
                                    ggml_tensor* mask, ggml_tensor* positions, const AttentionProjections& p,
                                    const DecoderAttentionGeometry& geometry, int32_t B);

// One token for each of the cache's B sequences, x [d_model, B], over each
// sequence's n_kv (T_enc) cross rows under its cross mask ([T_enc, 1, 1, B],
// or null) → [d_model, B]. Reads the projections as cross_attn does.
ggml_tensor* cross_attn_batched(ggml_context* ctx, ggml_tensor* x, const EncDecKvCache& cache, ggml_tensor* mask,
                                const AttentionProjections& p, const DecoderAttentionGeometry& geometry, int32_t B);

}  // namespace auralis
