// What a one-clip run does with its decoder graphs on the host: the prefill
// inputs of a prompt (its ids, the audio rows, positions 0 .. T - 1 and the
// causal mask), and one step of a built single-step graph after another,
// the mask opening one more cache row each time.
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "blocks/causal_lm/lm_records.h"
#include "family/audio_llm/lm_decoder_graphs.h"
#include "runtime/session.h"

namespace auralis {

// Uploads the prompt's ids, the first T_audio rows of `audio` when the graph
// has an audio input, the positions and the causal mask into an allocated
// prefill graph.
void upload_lm_prefill(const LmPrefillGraph& g, const std::vector<int32_t>& ids, const std::vector<float>& audio);

// The time one step spent in each phase, summed over the steps, in
// microseconds; with per_step_compute given, each step's computation is
// appended to it as well.
struct LmStepTimes {
    int64_t set = 0;
    int64_t compute = 0;
    int64_t get = 0;
    std::vector<int64_t>* per_step_compute = nullptr;
};

// Feeds `token` at `position` to the graph (its key and value go to that
// cache row), computes it on the session's scheduler and reads the argmax;
// both counters of `kv` become position + 1. A failed computation gives 8
// after "<failure> (<ggml status>)" (failure: "qwen3_asr step: graph
// compute failed").
class LmStepRunner {
public:
    LmStepRunner(SessionCore& session, LmKvCache& kv, const LmSingleStepGraph& g, const char* failure,
                 std::vector<int64_t>* per_step_compute = nullptr);

    auralis_status operator()(int32_t token, int32_t position, int32_t& next);
    const LmStepTimes& times() const { return times_; }

private:
    SessionCore& session_;
    LmKvCache& kv_;
    const LmSingleStepGraph& g_;
    const char* failure_;
    std::vector<ggml_fp16_t> mask_;
    int32_t opened_ = 0;
    LmStepTimes times_;
};

}  // namespace auralis
