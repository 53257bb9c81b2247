// The run of the Whisper architecture: the log-mel features of a whole clip
// cut into 30 s windows, each encoded, decoded from its prompt at the
// temperatures of the fallback list until an attempt passes its quality
// tests or the window counts as silence, cut into segments that decide
// where the next window starts; then the text, raw text, segments and
// detected language of the clip in the session's result.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"

namespace auralis::whisper {

// The run hook.
auralis_status whisper_run(auralis_session* session, const float* pcm, int32_t n_samples,
                           const auralis_run_params* params);

// Runs the clips one after another, one batch result each (status 1 for a
// missing or empty clip); 13 when the abort callback stops it before a clip.
auralis_status whisper_run_serial(auralis_session* session, const float* const* clips, const int32_t* counts, int32_t n,
                                  const auralis_run_params* params);

// A clip's batch record after its run: the session's result, or an empty
// record that carries a failed run's status.
auralis_batch_result whisper_clip_record(const auralis_session& session, auralis_status status);

// Ends a run (also an aborted one): text, raw text, the timeless segment
// when the run had no timestamps, granularity, the valid flag, the decode
// time since the first encoder finished (0 when none did), and the timing
// report when AURALIS_PERF_DEBUG is on.
void whisper_finish_result(WhisperSession& session, const Tokenizer& tokenizer,
                           const std::vector<int32_t>& run_text_tokens, const std::vector<int32_t>& run_tokens,
                           int32_t timestamp_begin, bool want_ts, int64_t first_encoder_done_us);

// The "[whisper-perf]" lines at debug level: six, and three more on the
// host-side token work when AURALIS_PERF_DEBUG holds "cpu" or "all".
void whisper_perf_report(const WhisperPerfCounters& perf);

}  // namespace auralis::whisper
