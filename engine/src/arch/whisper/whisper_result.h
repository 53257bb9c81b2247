// The end of a Whisper run: the transcript text from the text tokens, the
// raw text with timestamp tokens written as "<|1.00|>", the one segment of a
// run without timestamps, and the timing report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"

namespace auralis::whisper {

// Ordinary ids decoded in runs; each id at or above timestamp_begin written
// as "<|%.2f|>" of its time in seconds.
std::string timestamp_token_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                                 int32_t timestamp_begin);

struct RunTranscript {
    const std::vector<int32_t>* text_tokens = nullptr;
    const std::vector<int32_t>* run_tokens = nullptr;
    int32_t timestamp_begin = 0;
    bool want_ts = false;
    int64_t first_encode_end_us = 0;  // 0 while no encoder pass has finished
};

// Fills the session's result from the run's tokens (after the last window
// and on abort); segments with times are already in place.
void whisper_finish_result(WhisperSession& session, const Tokenizer& tokenizer, const RunTranscript& run);

// Writes the [whisper-perf] lines at debug level; the host-processing parts
// too when `host_parts`.
void whisper_perf_report(const WhisperPerfCounters& perf, bool host_parts);

}  // namespace auralis::whisper
