/*
 * Runs one decode step at a time on a graph built beforehand: a call fills the graph's four
 * inputs, computes it and reads the argmax back. The mask starts fully closed and is kept between
 * calls, so a step opens just the rows it newly reaches. Set and compute times are counted even
 * when the computation fails, but the cache counts move on only after success.
 */
#include "blocks/causal_lm/lm_step_runner.h"

#include <ggml-backend.h>

#include <cmath>

#include "base/log.h"

namespace auralis {

LmStepRunner::LmStepRunner(SessionCore& session, LmKvCache& kv, const LmOneStepGraph& graph, const char* failed,
                           LmStepTimes& times)
    : session_(session),
      kv_(kv),
      graph_(graph),
      failed_(failed),
      times_(times),
      mask_(size_t(graph.n_kv), ggml_fp32_to_fp16(-INFINITY)) {}

auralis_status LmStepRunner::operator()(int32_t token, int32_t position, int32_t& next) {
    const int64_t start = ggml_time_us();
    // Position 5 on a fresh runner opens rows 0 to 5; position 6 then opens row 6 alone. Rows are
    // not closed again if a smaller position follows.
    for (; opened_ <= position && opened_ < graph_.n_kv; ++opened_) mask_[size_t(opened_)] = ggml_fp32_to_fp16(0.0f);
    const int64_t row = position;
    ggml_backend_tensor_set(graph_.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(graph_.position, &position, 0, sizeof position);
    ggml_backend_tensor_set(graph_.kv_idx, &row, 0, sizeof row);
    ggml_backend_tensor_set(graph_.mask, mask_.data(), 0, ggml_nbytes(graph_.mask));
    const int64_t set = ggml_time_us();
    const ggml_status status = ggml_backend_sched_graph_compute(session_.sched, graph_.graph);
    const int64_t computed = ggml_time_us();
    times_.set += set - start;
    times_.compute += computed - set;
    if (times_.per_step_compute != nullptr) times_.per_step_compute->push_back(computed - set);
    if (status != GGML_STATUS_SUCCESS) {
        engine_log(kLogError, "%s failed (%d)", failed_, int(status));
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    ggml_backend_tensor_get(graph_.argmax, &next, 0, sizeof next);
    times_.get += ggml_time_us() - computed;
    kv_.n_used = kv_.n_valid = position + 1;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
