// What a greedy decoder does on the host with rows of logits: pick the
// largest, score the pick, turn a row into log-probabilities, and collapse a
// CTC head's frames into tokens. Shared by every architecture that decodes
// greedily (transducer, CTC and attention heads alike).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/result_assembly.h"

namespace auralis {

// Index of the largest of n values; the first of equal maxima wins and a NaN
// never beats a number before it; 0 when n < 2.
int32_t argmax_f32(const float* values, int32_t n);

// The same over a whole vector.
int32_t argmax_vector(const std::vector<float>& values);

// One minus the normalised entropy of the softmax of the first v logits, in
// [0, 1]; 1 when v <= 1. `scratch` is working storage.
float token_confidence(const float* logits, int32_t v, std::vector<float>& scratch);

// Turns n logits into log-probabilities in place (the log-sum-exp taken in
// double). Arg-maxima do not change.
void log_softmax_row(float* row, int32_t n);

// CTC on rows of logits [frames × classes] as they are: appends each frame's
// arg-maximum when it differs from the previous frame's and is not blank,
// with its frame and confidence 0.
void ctc_greedy_path(const float* logits, int32_t frames, int32_t classes, int32_t blank,
                     std::vector<DecodedToken>& out);

// CTC: turns each row of logits [frames × classes] into log-probabilities in
// place, then keeps each frame's arg-maximum when it differs from the
// previous frame's and is not blank, with the probability of that class as
// its confidence. Nothing happens when `logits` holds fewer than
// frames × classes values.
void ctc_greedy_collapse(std::vector<float>& logits, int32_t frames, int32_t classes, int32_t blank,
                         std::vector<DecodedToken>& out);

}  // namespace auralis
