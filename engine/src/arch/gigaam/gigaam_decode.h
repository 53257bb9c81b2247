// Decoding of one clip's encoder states by the model's head into the
// session's result: the token ids as text (one leading space dropped from
// the text, kept in the raw text) and one record per token, timed by its
// encoder frame of 40 ms (a 10 ms hop subsampled by 4). No words, segments
// or language.
#pragma once

#include <cstdint>

#include "arch/gigaam/gigaam_model.h"
#include "auralis.h"

namespace auralis::gigaam {

inline constexpr int32_t kGigaamFrameMs = 40;
// Tokens an RNN-T model may emit at one encoder frame.
inline constexpr int32_t kGigaamMaxSymbols = 10;

// `states`: `frames` rows of d_model values of one clip; `utterance` is the
// clip's index in a batch, or -1 for a single run (it names the dumps). A
// failure leaves the result untouched and returns the decoder's status.
auralis_status gigaam_decode(GigaamSession& session, const GigaamModel& model, const float* states, int32_t frames,
                             int32_t d_model, int32_t utterance);

}  // namespace auralis::gigaam
