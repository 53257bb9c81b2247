// The bare matrix products of a grouped-query decoder of the shared
// causal-LM blocks, the baseline its prefill and step are measured against.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "bench_common.h"

namespace bench {

struct LmDecoderShape {
    int64_t hidden = 0;
    int64_t layers = 0;
    int64_t heads = 0;
    int64_t kv_heads = 0;
    int64_t head_dim = 0;
    int64_t ffn = 0;
    int64_t vocab = 0;
    ggml_type matrix = GGML_TYPE_F32;
};

// T new tokens over n_kv cached positions: the projections, the packed
// gate and up, the down projection, the attention over an F16 cache, and
// the head on one row.
inline std::vector<Product> lm_decoder_products(const LmDecoderShape& d, int64_t T, int64_t n_kv) {
    const int64_t q_width = d.heads * d.head_dim, kv = d.kv_heads * d.head_dim;
    return {
        {d.matrix, d.hidden, q_width, T, 2 * d.layers},
        {d.matrix, d.hidden, kv, T, 2 * d.layers},
        {d.matrix, d.hidden, 2 * d.ffn, T, d.layers},
        {d.matrix, d.ffn, d.hidden, T, d.layers},
        {GGML_TYPE_F16, d.head_dim, n_kv, T, 2 * d.heads * d.layers},
        {d.matrix, d.hidden, d.vocab, 1, 1},
    };
}

}  // namespace bench
