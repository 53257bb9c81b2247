// Forced-output variants of the fixture's Whisper model: every attention and
// feed-forward output projection is zero, so the decoder state at a position
// is its token's embedding plus its position's row; each forced token owns
// one direction of the embedding, and a position row that points along it
// makes the tied head choose that token there, whatever the audio.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "whisper_fixture.h"

namespace whisper_forced {

// The size of a forced token's own direction in the token embedding, and of
// a position row along it: the position outweighs the fed token.
inline constexpr float kTokenScale = 4.0f;
inline constexpr float kPositionScale = 40.0f;

// `chosen_at`: decoder position → the token the row of that position
// chooses. Positions not named choose nothing in particular (a flat row).
inline whisper_fixture::Description forced(const whisper_fixture::Options& o,
                                           const std::map<int32_t, int32_t>& chosen_at) {
    whisper_fixture::Description d = whisper_fixture::describe(o);
    const int64_t width = o.d_model;
    std::map<int32_t, int64_t> direction;
    for (const auto& [position, token] : chosen_at) direction.emplace(token, int64_t(direction.size()));
    if (int64_t(direction.size()) > width) throw std::invalid_argument("whisper forced: more tokens than directions");
    for (whisper_fixture::Weight& w : d.weights) {
        const std::string& n = w.name;
        const bool silenced = n.find(".out.") != std::string::npos || n.find("ffn.fc2.") != std::string::npos;
        if (n.rfind("dec.blocks.", 0) == 0 && silenced) w.values.assign(w.values.size(), 0.0f);
        if (n == "dec.final_norm.weight") w.values.assign(w.values.size(), 1.0f);
        if (n == "dec.final_norm.bias") w.values.assign(w.values.size(), 0.0f);
        if (n == "dec.token_embd.weight") {
            w.values.assign(w.values.size(), 0.0f);
            for (const auto& [token, k] : direction) w.values[size_t(token * width + k)] = kTokenScale;
        }
        if (n == "dec.pos_emb.weight") {
            w.values.assign(w.values.size(), 0.0f);
            for (const auto& [position, token] : chosen_at) {
                w.values[size_t(position * width + direction.at(token))] = kPositionScale;
            }
        }
    }
    return d;
}

// Tokens chosen one after another from position `first` on.
inline std::map<int32_t, int32_t> sequence_from(int32_t first, const std::vector<int32_t>& tokens) {
    std::map<int32_t, int32_t> at;
    for (size_t i = 0; i < tokens.size(); ++i) at[first + int32_t(i)] = tokens[i];
    return at;
}

}  // namespace whisper_forced
