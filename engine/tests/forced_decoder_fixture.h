// The weights that make a tiny language-model decoder's output known: the
// tokens of a transition table get embeddings on distinct axes (every other
// token a small random one), and one feed-forward adds ten times the
// embedding of next[t] to that of t, so that with the attention outputs zero
// and the tied head the decoder picks next[t] after t.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "gguf_fixture.h"

namespace fixture {

struct ForcedDecoder {
    std::vector<float> embedding;  // [hidden, vocab]
    std::vector<float> gate;       // [hidden, ffn]
    std::vector<float> up;         // [hidden, ffn]
    std::vector<float> down;       // [ffn, hidden]
};

// At most `hidden` distinct tokens and `ffn` transitions.
inline ForcedDecoder forced_decoder(int64_t hidden, int64_t ffn, int64_t vocab, uint32_t seed,
                                    const std::map<int32_t, int32_t>& next) {
    ForcedDecoder d;
    d.embedding = fill_values(Fill::random(seed, 0.05f), size_t(hidden * vocab));
    std::map<int32_t, int64_t> axis;
    for (const auto& [from, to] : next) {
        for (int32_t t : {from, to}) {
            if (axis.count(t) != 0) continue;
            const int64_t a = int64_t(axis.size());
            axis[t] = a;
            for (int64_t i = 0; i < hidden; ++i) d.embedding[size_t(t * hidden + i)] = i == a ? 1.0f : 0.0f;
        }
    }
    // A token on axis a reaches the feed-forward as sqrt(hidden) on that
    // axis (RMS norm of a unit vector); gate and up then give as much each.
    const float rms_gain = std::sqrt(float(hidden));
    const float act = rms_gain * rms_gain / (1.0f + std::exp(-rms_gain));
    d.gate.assign(size_t(hidden * ffn), 0.0f);
    d.up.assign(size_t(hidden * ffn), 0.0f);
    d.down.assign(size_t(ffn * hidden), 0.0f);
    int64_t unit = 0;
    for (const auto& [from, to] : next) {
        d.gate[size_t(unit * hidden + axis[from])] = 1.0f;
        d.up[size_t(unit * hidden + axis[from])] = 1.0f;
        d.down[size_t(axis[to] * ffn + unit)] = 10.0f / act;
        ++unit;
    }
    return d;
}

}  // namespace fixture
