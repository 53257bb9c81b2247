// The single-clip run of Granite 5 CTC: front end, encoder and greedy CTC
// decoding of one clip.
#pragma once

#include <cstdint>

#include "arch/granite5_ctc/granite5_ctc_model.h"
#include "auralis.h"

namespace auralis::granite5_ctc {

// The clip's length in milliseconds at the model's sample rate (0 below 1 Hz).
int64_t granite5_ctc_clip_ms(const Granite5CtcHparams& hp, int32_t n_samples);

// Front end, encoder and decoding of one clip into the session's result.
auralis_status granite5_ctc_run_one(Granite5CtcSession& session, const Granite5CtcModel& model, const float* samples,
                                    int32_t n_samples);

// The run hook: AURALIS_STATUS_INVALID_ARGUMENT for no samples or a model
// not ready, AURALIS_STATUS_ABORTED when aborted.
auralis_status granite5_ctc_run(auralis_session* session, const float* samples, int32_t n_samples,
                                const auralis_run_params* params);

}  // namespace auralis::granite5_ctc
