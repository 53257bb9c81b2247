// What the audio-LLM benchmarks measure alike: one decoding step of an
// allocated single-step graph at the last row of its window (the bare
// products it is set against are in lm_decoder_products.h).
//
// Header-only: every benchmark is a single source file.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "bench_common.h"
#include "blocks/causal_lm/lm_decoder_graphs.h"
#include "lm_decoder_products.h"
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

}  // namespace bench
