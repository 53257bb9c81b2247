// What the audio-LLM benchmarks measure alike: one decoding step of an
// allocated single-step graph at the last row of its window, and the bare
// matrix products of a Qwen-style decoder for T new tokens over n_kv cached
// positions, the head on one row.
//
// Header-only: every benchmark is a single source file.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "blocks/causal_lm/lm_decoder_graphs.h"
#include "runtime/compute_pass.h"
#include "runtime/session.h"

namespace bench {

// The best of five steps of `g` at position n_kv - 1 with every row visible.
inline double time_lm_step(auralis::SessionCore& session, const auralis::LmSingleStepGraph& g) {
    std::vector<ggml_fp16_t> mask(size_t(g.n_kv), ggml_fp32_to_fp16(0.0f));
    return best_of(5, [&] {
        const int32_t token = 7, position = g.n_kv - 1;
        const int64_t row = position;
        ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
        ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
        ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
        ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        auralis::compute_graph(&session, g.graph, "bench", "step", nullptr);
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    });
}

struct LmDecoderShape {
    int64_t hidden, heads, kv_heads, head_dim, intermediate, layers, vocab;
    ggml_type matrix;
};

inline std::vector<Product> lm_decoder_products(const LmDecoderShape& d, int64_t T, int64_t n_kv) {
    const int64_t q_width = d.heads * d.head_dim, kv = d.kv_heads * d.head_dim;
    return {
        {d.matrix, d.hidden, q_width, T, 2 * d.layers},
        {d.matrix, d.hidden, kv, T, 2 * d.layers},
        {d.matrix, d.hidden, 2 * d.intermediate, T, d.layers},
        {d.matrix, d.intermediate, d.hidden, T, d.layers},
        {GGML_TYPE_F16, d.head_dim, n_kv, T, 2 * d.heads * d.layers},
        {d.matrix, d.hidden, d.vocab, 1, 1},
    };
}

}  // namespace bench
