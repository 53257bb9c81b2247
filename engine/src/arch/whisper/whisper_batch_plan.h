// The settings a batched Whisper run shares across its clips, and the cases
// the batched decoder does not handle, which send the whole batch to the
// clip-by-clip run instead.
#pragma once

#include "arch/whisper/whisper_batch_state.h"
#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// Fills the plan for n clips; false when the batch is to run clip by clip:
// a single clip, a processor device (unless the session decodes through the
// fixed step graph there), the decoder's fused attention off, dumping, word
// timestamps, a prompt rule the run refuses, a task or language the model
// lacks, a transcript prefix, a caller prompt the batched decoder cannot
// build the way the single run does, or a prompt that leaves the cache no
// row to decode into. `ext` is the checked extension record or the
// defaults.
bool batch_plan(const WhisperSession& session, const WhisperModel& model, const auralis_run_params* params,
                const auralis_whisper_run_ext& ext, int32_t n, BatchPlan& plan);

}  // namespace auralis::whisper
