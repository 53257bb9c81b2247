// Long-form transcription for a model with a voice-activity head: the head
// finds the speech of each scan block, the segmenter cuts the clip at pauses
// into segments of at most the longest segment (dropping stretches without
// speech), every segment is run as an utterance, and the results are joined
// into one whose times count from the start of the clip.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"
#include "auralis.h"

namespace auralis {

// The joined result of the segments so far.
struct JoinedResult {
    std::vector<auralis_token> tokens;
    std::vector<auralis_word> words;
    std::vector<auralis_segment> segments;
    std::string text, raw_text;
    int64_t frontend_us = 0, encode_us = 0, decode_us = 0;
};

// Appends the session's result of the segment that starts at sample `start`
// and holds `count` samples: times moved by the segment's start and limited
// to its end, indices shifted past what is joined, the texts joined with
// single blanks (an empty text adds none), the timings added.
void join_segment(JoinedResult& joined, const auralis_session& session, int64_t start, int64_t count,
                  double sample_rate);

// `params` may be null (zeroed parameters for the segments; the model's
// token granularity for the result). A clip without speech gives 0 and no
// valid result.
auralis_status parakeet_longform(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                 int64_t n_samples, const auralis_run_params* params);

}  // namespace auralis
