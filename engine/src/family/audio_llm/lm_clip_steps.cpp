/*
 * Does the host side of decoding one clip: it writes a prompt's inputs into an allocated prefill
 * graph, then drives a built step graph one token per call. The step runner keeps its own copy of
 * the attention mask, which it only ever opens further, and moves the cache counters after a
 * computation has succeeded. Callers are expected to pass positions in rising order.
 */
#include "family/audio_llm/lm_clip_steps.h"

#include <ggml-backend.h>

#include <cmath>

#include "base/log.h"
#include "blocks/causal_lm/prefill_mask.h"

namespace auralis {

void upload_lm_prefill(const LmPrefillGraph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio) {
    const int32_t T = g.T;
    std::vector<int32_t> positions(static_cast<size_t>(T));
    for (int32_t i = 0; i < T; ++i) positions[size_t(i)] = i;
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * static_cast<size_t>(T));
    build_prefill_mask(mask.data(), T, T, 0);
    ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
    if (g.audio != nullptr) ggml_backend_tensor_set(g.audio, audio.data(), 0, ggml_nbytes(g.audio));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
}

// The session, cache, graph record and `failure` text are held by reference or pointer, so they
// must outlive the runner. The mask starts with all n_kv rows hidden.
LmStepRunner::LmStepRunner(SessionCore& session, LmKvCache& kv, const LmSingleStepGraph& g, const char* failure,
                           std::vector<int64_t>* per_step_compute)
    : session_(session), kv_(kv), g_(g), failure_(failure), mask_(size_t(g.n_kv), ggml_fp32_to_fp16(-INFINITY)) {
    times_.per_step_compute = per_step_compute;
}

auralis_status LmStepRunner::operator()(int32_t token, int32_t position, int32_t& next) {
    const int64_t start = ggml_time_us();
    // Opens every row up to and including `position`, which must be below n_kv. A first call at
    // position 40 opens rows 0 to 40, covering the prefilled prompt; the next, at 41, opens one
    // more. Rows are not closed again if a later call goes back.
    for (; opened_ <= position; ++opened_) mask_[size_t(opened_)] = ggml_fp32_to_fp16(0.0f);
    const int64_t row = position;
    ggml_backend_tensor_set(g_.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g_.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(g_.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(g_.mask, mask_.data(), 0, ggml_nbytes(g_.mask));
    const int64_t set = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session_.sched, g_.graph);
    const int64_t computed = ggml_time_us();
    // Counted before the status is checked, so a failed computation is in the times too.
    times_.set += set - start;
    times_.compute += computed - set;
    if (times_.per_step_compute != nullptr) times_.per_step_compute->push_back(computed - set);
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s (%d)", failure_, int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    ggml_backend_tensor_get(g_.argmax, &next, 0, sizeof next);
    times_.get += ggml_time_us() - computed;
    // Reached only after success, so a failed step leaves the counters at the last good row.
    // Position 41 makes both 42.
    kv_.n_used = kv_.n_valid = position + 1;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
