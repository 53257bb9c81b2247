// Several clips transcribed in one call: one batched encoder over the clips
// the whole-clip encoder takes and each longer clip chunk by chunk, one
// prefill of the shared pad prompt and a loop of batched decoder steps that
// keeps finished clips in the batch until every clip is done, greedy at the
// offline delay. Without decoder flash attention, while dumping, or for one
// clip, each clip runs through the ordinary run hook.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_batch_graphs.h"
#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "auralis.h"

namespace auralis {

auralis_status voxtral_realtime_run_batch(auralis_session* session, const float* const* clips, const int32_t* counts,
                                          int32_t n, const auralis_run_params* params);

namespace voxtral_realtime {

// The decoding state of every clip of a batch.
struct BatchClips {
    std::vector<uint8_t> active;
    std::vector<int32_t> status;
    std::vector<std::vector<float>> embeddings;  // hidden values per audio token
    std::vector<int32_t> n_audio;
    std::vector<int32_t> last;
    std::vector<int32_t> position;
    std::vector<std::vector<int32_t>> output;

    explicit BatchClips(int32_t n);
};

// Each clip through the run hook, a fresh result list; 13 on abort.
auralis_status run_batch_sequential(auralis_session* session, const float* const* clips, const int32_t* counts,
                                    int32_t n, const auralis_run_params* params);

// A fresh result list of one empty result per clip carrying its status.
auralis_status push_status_results(auralis_session& session, const BatchClips& clips);

// Steps every clip from its position on until each one has met end-of-stream
// or its last audio token; the step graph is allocated. 8 when a compute
// fails, 13 on abort.
auralis_status batched_step_loop(Session& session, const StepBatchedGraph& g, int32_t eos_id, int32_t hidden,
                                 BatchClips& clips);

}  // namespace voxtral_realtime

}  // namespace auralis
