// The host half of the VAD: the LSTM recurrence and the one-unit sigmoid
// head, frame after frame, on gate inputs the encoder graph has projected.
// The recurrent product works in tiles of 32 gates over the transposed
// recurrent matrix, so every previous hidden value adds one contiguous row
// of 32 weights; every exponential goes through fast_expf.
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"

namespace auralis::silero_vad {

inline constexpr int32_t kGateTile = 32;

// exp(x) for x clamped to [-87, 88], within a few ulps: a Cody-Waite range
// reduction and a degree-5 polynomial.
float fast_expf(float x);

// The recurrent weights the decoder reads, and what one step writes.
struct LstmWeights {
    int32_t hidden = 0;             // H; the gate count G is 4H
    const float* w_hh_t = nullptr;  // [H][G]: w_hh_t[j * G + g]
    const float* head_w = nullptr;  // [H]
    float head_bias = 0.0f;
};

struct LstmState {
    std::vector<float> h, c;   // H values each
    std::vector<float> gates;  // G values: the current frame's pre-activations
};

// Optional per-frame records of the decoder's state (the debug dumps).
struct LstmTrace {
    std::vector<float>* h = nullptr;
    std::vector<float>* c = nullptr;
    std::vector<float>* probs = nullptr;
};

// For each of n frames: gates = gates_in[b] + W_hh h, the LSTM cell update,
// then probs[b] = sigmoid(head . relu(h) + bias). 8 after logging when the
// gate count is not a whole number of tiles (the loader's validation keeps
// every model clear of it); nothing is written then.
auralis_status lstm_decode(const LstmWeights& weights, const float* gates_in, int32_t n, LstmState& state, float* probs,
                           const LstmTrace& trace = {});

}  // namespace auralis::silero_vad
