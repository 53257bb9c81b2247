// The result of one Granite clip from its decoded text: words with end
// times when the run asked word timestamps and the text carries them,
// speaker turns when it asked speaker attribution and the text carries
// tags, else the text as one segment over the whole clip.
#pragma once

#include <cstdint>
#include <string>

#include "arch/granite_speech/granite_speech_model.h"
#include "auralis.h"
#include "runtime/result.h"
#include "runtime/session.h"

namespace auralis::granite {

// The decoded text as the result shows it: without its leading U+0020
// spaces when it continues a transcript prefix (`prefix` not null).
std::string granite_continuation(const std::string& decoded, const char* prefix);

// Fills the session's text, raw text, words, segments, turns and
// granularity; earlier words, segments and turns are dropped.
void granite_finish_result(const GraniteModel& model, const auralis_run_params* params, const std::string& decoded,
                           int64_t duration_ms, auralis_session& session);

// The same on one clip's record of a batch.
void granite_finish_result_batch(const GraniteModel& model, const auralis_run_params* params,
                                 const std::string& decoded, int64_t duration_ms, auralis_batch_result& result);

}  // namespace auralis::granite
