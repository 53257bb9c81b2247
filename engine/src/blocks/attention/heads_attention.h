// Multi-head attention over whole sequences, heads already split, with an
// optional additive mask that hides the padded frames of a batch: the core
// the encoders without relative positions share.
#pragma once

#include <ggml.h>

namespace auralis {

// q, k, v [head_dim, T, n_heads, B] → [head_dim, n_heads, T, B]. With
// `fused` and no mask, ggml's fused attention; otherwise scores k·q, plus
// `mask` (F32 [T, 1, 1, B], 0 for a valid key and -1e30 for padding) when
// given, softmax with `scale`, times v.
ggml_tensor* heads_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                             float scale, bool fused);

}  // namespace auralis
