// The result of one MOSS transcript: the time tags ("[1.50]") and speaker
// tags ("[S1]") that the diarizing variant writes between its words become
// segments and speaker turns; a transcript without speaker tags is one
// plain segment over the clip.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auralis.h"
#include "runtime/result.h"
#include "runtime/session.h"

namespace auralis::moss {

// "[" digits ("." digits)? "]" at `at`: milliseconds (three fraction
// digits, the fourth rounding) and the index after the tag; false when
// there is no such tag or its value would overflow.
bool moss_time_tag(std::string_view text, size_t at, int64_t& ms, size_t& end);

// "[S" digits "]" at `at` with a value from 1 to 2147483647.
bool moss_speaker_tag(std::string_view text, size_t at, int32_t& speaker, size_t& end);

// True when the text holds at least one speaker tag; then the three outputs
// are replaced by the turns found.
bool moss_parse_speaker_tags(std::string_view text, int64_t duration_ms, std::vector<auralis_segment>& segments,
                             std::vector<auralis_speaker_turn>& turns, std::string& plain);

// Applies the diarize and timestamps requests to the parsed records.
void moss_speaker_result(const auralis_run_params* params, std::vector<auralis_segment>& segments,
                         std::vector<auralis_speaker_turn>& turns);

int32_t moss_result_granularity(const auralis_run_params* params);

// Writes text, raw text, segments, turns and granularity into the session.
void moss_finish_result(auralis_session& session, const auralis_run_params* params, const std::string& text,
                        int64_t duration_ms);

// The same into one clip's record of a batch.
void moss_finish_result_batch(auralis_batch_result& record, const auralis_run_params* params, const std::string& text,
                              int64_t duration_ms);

}  // namespace auralis::moss
