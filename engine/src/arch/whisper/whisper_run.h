// The transcription run of a Whisper model: the clip's log-mel features are
// cut into windows; each window is encoded, its decoder prompt built, its
// cross keys and values filled once, and decoded at the temperatures of the
// fallback list until an attempt passes the compression-ratio and
// log-probability tests or the window counts as silence. Timestamp tokens
// cut the kept tokens into segments and decide where the next window
// starts.
#pragma once

#include <cstdint>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// The run hook.
auralis_status whisper_run(auralis_session* session, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params);

// Runs clips one after another into the session's batch results: a missing
// or empty clip records status 1, a failing clip its status; only the abort
// callback stops the list (13).
auralis_status whisper_run_serial(auralis_session* session, const float* const* clips, const int32_t* counts,
                                  int32_t n, const auralis_run_params* params);

// Test seam: called with every logit row the run reads, after it is read
// and before anything edits it. `tier` is the attempt's index in the
// temperature list, `token` the index of the token the row chooses (0 for
// the prompt pass's last row, −1 for the no-speech row).
using WhisperRowScript = void (*)(int32_t tier, int32_t token, float* row, int32_t n_vocab);
void whisper_script_rows_for_tests(WhisperRowScript script);

}  // namespace auralis::whisper
