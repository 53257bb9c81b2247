// The greedy search loops of the three Parakeet heads, apart from the
// networks that feed them: a transducer loop asks a TransducerSteps object
// for predictor updates and joint logits, so the same loop runs on the real
// predictor and joint graphs and on scripted logits.
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"

namespace auralis {

// One emitted token: vocabulary id, confidence, the encoder frame it was
// emitted at (from the start of the utterance) and its duration in frames.
struct DecodedToken {
    int32_t id = 0;
    float confidence = 0.0f;
    int32_t frame = 0;
    int32_t duration = 1;
};

// Index of the largest of n values; the first of equal maxima wins and a NaN
// never beats a number before it; 0 when n < 2.
int32_t argmax_f32(const float* values, int32_t n);

// One minus the normalised entropy of the softmax of the first v logits, in
// [0, 1]; 1 when v <= 1. `scratch` is working storage.
float token_confidence(const float* logits, int32_t v, std::vector<float>& scratch);

// What a transducer loop needs of the predictor and the joint network.
class TransducerSteps {
public:
    virtual ~TransducerSteps() = default;
    // Runs the predictor on the last token (-1: none) from the committed
    // state into the candidate state. False after logging a failure.
    virtual bool predict(int32_t last_token) = 0;
    // The joint logits of encoder frame t against the candidate predictor
    // output, or null after logging a failure. Valid until the next call.
    virtual const float* joint(int32_t t) = 0;
    // The candidate state becomes the committed state.
    virtual void commit() = 0;
};

struct GreedySettings {
    int32_t vocab = 0;  // token logits, blank included
    int32_t blank = 0;
    int32_t max_symbols = 10;          // tokens per frame; < 1: no limit
    std::vector<int32_t> durations;    // TDT: the durations of the extra logits
    bool global_budget = false;        // TDT: T * max_symbols steps in all
};

// Counters for the debug line.
struct GreedyStats {
    int32_t iterations = 0;
    int32_t tokens = 0;
};

// The iteration cap of a transducer loop over T frames.
inline int32_t greedy_iteration_cap(int32_t frames) { return (frames + 64) * 16; }

// RNN-T: 0, or AURALIS_STATUS_BACKEND_ERROR for a step failure or the
// iteration cap (logged). Tokens found before a failure stay in `out`.
auralis_status rnnt_greedy_loop(TransducerSteps& steps, int32_t frames, const GreedySettings& settings,
                                std::vector<DecodedToken>& out, GreedyStats* stats);

// TDT: the joint's token logits are followed by one logit per duration.
auralis_status tdt_greedy_loop(TransducerSteps& steps, int32_t frames, const GreedySettings& settings,
                               std::vector<DecodedToken>& out, GreedyStats* stats);

// CTC: turns each row of logits [frames × classes] into log-probabilities in
// place, then keeps each frame's arg-maximum when it differs from the
// previous frame's and is not blank.
void ctc_greedy_collapse(std::vector<float>& logits, int32_t frames, int32_t classes, int32_t blank,
                         std::vector<DecodedToken>& out);

}  // namespace auralis
