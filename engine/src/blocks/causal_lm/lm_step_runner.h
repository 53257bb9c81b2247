// One greedy step on a one-token step graph that is built once for a whole
// decode: the token, its position and cache row and the mask go in, the
// graph is computed on the session's scheduler and its argmax comes out.
// The mask opens every cache row up to the position fed, so the runner
// serves as lm_greedy_decode's step callback.
#pragma once

#include <ggml.h>

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "blocks/causal_lm/lm_step_graph.h"
#include "runtime/session.h"

namespace auralis {

// What the steps took, in microseconds, summed; with per_step_compute
// given, each step's computation is appended to it as well.
struct LmStepTimes {
    int64_t set = 0;
    int64_t compute = 0;
    int64_t get = 0;
    std::vector<int64_t>* per_step_compute = nullptr;
};

class LmStepRunner {
public:
    // `failed` leads the line of a failed computation, which ends in
    // " failed (<ggml status>)": "qwen3_asr step: graph compute".
    LmStepRunner(SessionCore& session, LmKvCache& kv, const LmOneStepGraph& graph, const char* failed,
                 LmStepTimes& times);

    // Feeds `token` at `position`, computes and stores the argmax in `next`;
    // the cache then counts position + 1 rows. 8 after one line when the
    // computation fails.
    auralis_status operator()(int32_t token, int32_t position, int32_t& next);

private:
    SessionCore& session_;
    LmKvCache& kv_;
    const LmOneStepGraph& graph_;
    const char* failed_;
    LmStepTimes& times_;
    std::vector<ggml_fp16_t> mask_;
    int32_t opened_ = 0;  // rows 0 .. opened_ - 1 of the mask are open
};

}  // namespace auralis
