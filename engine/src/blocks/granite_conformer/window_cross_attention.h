// Attention inside windows: the queries of each window attend to the keys
// and values of the same window only, without a mask, every head on its own
// slice of the width. The Granite projectors run their learned queries over
// windows of encoder frames with it.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// q [width, n_q, windows], k and v [width, n_k, windows], width = heads ×
// head_dim → [width, n_q, windows]: per head, softmax(K · Q / sqrt(head_dim))
// over the keys applied to V.
ggml_tensor* window_cross_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t heads,
                                    int32_t head_dim);

}  // namespace auralis
