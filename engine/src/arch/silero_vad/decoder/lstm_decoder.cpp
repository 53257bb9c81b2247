/*
 * Turns projected frames into probabilities strictly in order, because a frame's gates depend on
 * the h its predecessor left. For each frame, gate_tile fills state.gates, then one pass over the
 * cells updates c and h in place and sums the head. The state belongs to the caller and is neither
 * sized nor reset here, so successive calls continue one stream.
 */
#include "arch/silero_vad/decoder/lstm_decoder.h"

#include <bit>
#include <cmath>

#include "base/log.h"

namespace auralis::silero_vad {

namespace {

float from_bits(uint32_t bits) { return std::bit_cast<float>(bits); }

float sigmoid(float x) { return 1.0f / (1.0f + fast_expf(-x)); }

float fast_tanh(float x) {
    // Working on |x| keeps e within (0, 1], so the quotient cannot become infinity over infinity;
    // copysign then restores the sign.
    const float e = fast_expf(-2.0f * std::fabs(x));
    return std::copysign((1.0f - e) / (1.0f + e), x);
}

// gates[g0 .. g0 + 32) = gates_in + sum over j of h[j] * W_hh^T[j][g0 ..].
void gate_tile(const LstmWeights& w, const float* gates_in, const float* h, int32_t g0, float* gates) {
    const int32_t n_gates = 4 * w.hidden;
    float tile[kGateTile];
    for (int32_t g = 0; g < kGateTile; ++g) tile[g] = gates_in[g0 + g];
    for (int32_t j = 0; j < w.hidden; ++j) {
        const float hj = h[j];
        // With 512 gates, j = 2 and g0 = 32 start at element 1056.
        const float* row = w.w_hh_t + size_t(j) * size_t(n_gates) + size_t(g0);
        for (int32_t g = 0; g < kGateTile; ++g) tile[g] += hj * row[g];
    }
    for (int32_t g = 0; g < kGateTile; ++g) gates[g0 + g] = tile[g];
}

}  // namespace

float fast_expf(float x) {
    // The clamp keeps k + 127 within 1 to 254, a normal float's exponent field, so scale below is
    // exactly 2^k: k = 1 gives 128 << 23, which is 2.0f.
    const float a = std::fmin(std::fmax(x, -87.0f), 88.0f);
    const float k = std::nearbyint(a * from_bits(0x3FB8AA3B));
    const float r = std::fma(k, from_bits(0x395E8083), std::fma(k, from_bits(0xBF318000), a));
    float p = std::fma(from_bits(0x39506967), r, from_bits(0x3AB743CE));
    p = std::fma(p, r, from_bits(0x3C088908));
    p = std::fma(p, r, from_bits(0x3D2AA9C1));
    p = std::fma(p, r, from_bits(0x3E2AAAAA));
    p = std::fma(p, r, 0.5f);
    const float scale = from_bits(static_cast<uint32_t>(static_cast<int32_t>(k) + 127) << 23);
    return (std::fma(p * r, r, r) + 1.0f) * scale;
}

auralis_status lstm_decode(const LstmWeights& weights, const float* gates_in, int32_t n, LstmState& state, float* probs,
                           const LstmTrace& trace) {
    const int32_t hidden = weights.hidden, n_gates = 4 * hidden;
    if (n_gates % kGateTile != 0) {
        engine_log(kLogError, "silero_vad: the LSTM has %d gates, not a multiple of %d", n_gates, kGateTile);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    float* h = state.h.data();
    float* c = state.c.data();
    float* gates = state.gates.data();
    for (int32_t b = 0; b < n; ++b) {
        const float* in = gates_in + size_t(b) * size_t(n_gates);
        // Every tile must be finished before the cell loop, which overwrites the h that gate_tile
        // reads.
        for (int32_t g0 = 0; g0 < n_gates; g0 += kGateTile) gate_tile(weights, in, h, g0, gates);
        float sum = 0.0f;
        for (int32_t i = 0; i < hidden; ++i) {
            const float ig = sigmoid(gates[i]);
            const float fg = sigmoid(gates[hidden + i]);
            const float gg = fast_tanh(gates[2 * hidden + i]);
            const float og = sigmoid(gates[3 * hidden + i]);
            // The right-hand c[i] is still the previous frame's value.
            c[i] = ig * gg + fg * c[i];
            h[i] = og * fast_tanh(c[i]);
            sum += std::fmax(h[i], 0.0f) * weights.head_w[i];
        }
        probs[b] = sigmoid(sum + weights.head_bias);
        if (trace.h != nullptr) trace.h->insert(trace.h->end(), h, h + hidden);
        if (trace.c != nullptr) trace.c->insert(trace.c->end(), c, c + hidden);
        if (trace.probs != nullptr) trace.probs->push_back(probs[b]);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::silero_vad
