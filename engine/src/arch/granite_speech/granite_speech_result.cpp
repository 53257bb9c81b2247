/*
 * Turns decoded text into the fields of a result, through one template shared by single runs and
 * batch clips so that both give the same shape. It tries the form the run asked for, and when the
 * text does not bear it out, falls back to the whole text as one segment. All earlier lists are
 * cleared first, so a reused record keeps nothing of its last clip.
 */
#include "arch/granite_speech/granite_speech_result.h"

#include "arch/granite_speech/granite_speech_tags.h"
#include "arch/granite_speech/granite_speech_tasks.h"

namespace auralis::granite {

namespace {

// The session and a batch clip's record share these fields.
template <class Record>
void finish(const GraniteModel& model, const auralis_run_params* params, const std::string& decoded,
            int64_t duration_ms, Record& out) {
    out.raw_text = decoded;
    out.words.clear();
    out.segments.clear();
    out.speaker_turns.clear();
    out.timestamps = AURALIS_TIMESTAMPS_NONE;
    if (params != nullptr && granite_word_timestamps_requested(model, *params)) {
        out.text = granite_parse_word_timestamps(decoded, duration_ms, out.words, out.segments);
        // No words, as for blank text, falls through, and the text set above is overwritten below.
        if (!out.words.empty()) {
            out.timestamps = AURALIS_TIMESTAMPS_WORD;
            return;
        }
    }
    // The parser leaves its outputs alone when it finds no tag, so the lists are still empty for
    // the fallback.
    if (params != nullptr && granite_speakers_requested(model, *params) &&
        granite_parse_speaker_turns(decoded, out.segments, out.speaker_turns, out.text)) {
        return;
    }
    out.text = decoded;
    auralis_segment whole;
    whole.text = decoded;
    whole.end_ms = duration_ms;
    out.segments.assign(1, whole);
}

}  // namespace

std::string granite_continuation(const std::string& decoded, const char* prefix) {
    if (prefix == nullptr) return decoded;
    // Only U+0020 is stripped, not tabs or newlines; text made of spaces alone becomes empty.
    const size_t first = decoded.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : decoded.substr(first);
}

void granite_finish_result(const GraniteModel& model, const auralis_run_params* params, const std::string& decoded,
                           int64_t duration_ms, auralis_session& session) {
    finish(model, params, decoded, duration_ms, session);
}

void granite_finish_result_batch(const GraniteModel& model, const auralis_run_params* params,
                                 const std::string& decoded, int64_t duration_ms, auralis_batch_result& result) {
    finish(model, params, decoded, duration_ms, result);
}

}  // namespace auralis::granite
