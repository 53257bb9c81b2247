// Forced-output Whisper models: every decoder attention and feed-forward
// block adds nothing, so a position's logits follow from its token and
// position embeddings alone. Each forced token owns one embedding dimension
// (its embedding row is a one-hot of height kToken); the position embedding
// of a position with a target is a one-hot of the much larger height
// kPosition in that token's dimension, so the final norm and the tied head
// give the target a margin of about 30 over every other id, whatever token
// was fed. A position without a target points at a dimension no token owns,
// which leaves its row almost flat.
//
// Header-only: every test program is a single source file.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "whisper_fixture.h"

namespace whisper_forced {

inline constexpr float kToken = 4.0f;
inline constexpr float kPosition = 1000.0f;

// The target id of each decoder position; −1 leaves the row flat.
using Targets = std::map<int32_t, int32_t>;

inline void set_values(whisper_fixture::Description& d, const std::string& name, float value) {
    for (whisper_fixture::Weight& w : d.weights) {
        if (w.name == name) {
            w.values.assign(w.values.size(), value);
            return;
        }
    }
    throw std::invalid_argument("whisper forced: no weight " + name);
}

inline whisper_fixture::Description forced(const whisper_fixture::Options& o, const Targets& targets) {
    whisper_fixture::Description d = whisper_fixture::describe(o);
    for (int64_t b = 0; b < o.dec_layers; ++b) {
        const std::string p = "dec.blocks." + std::to_string(b) + ".";
        for (const char* part : {"self_attn.out", "cross_attn.out", "ffn.fc2"}) {
            set_values(d, p + part + ".weight", 0.0f);
            set_values(d, p + part + ".bias", 0.0f);
        }
    }
    set_values(d, "dec.final_norm.weight", 1.0f);
    set_values(d, "dec.final_norm.bias", 0.0f);
    std::map<int32_t, int64_t> dimension;
    for (const auto& [position, id] : targets) {
        if (id >= 0 && !dimension.count(id)) dimension[id] = int64_t(dimension.size());
    }
    const int64_t D = o.d_model, free_dimension = D - 1;
    if (int64_t(dimension.size()) >= free_dimension) throw std::invalid_argument("whisper forced: too many tokens");
    set_values(d, "dec.token_embd.weight", 0.0f);
    set_values(d, "dec.pos_emb.weight", 0.0f);
    for (whisper_fixture::Weight& w : d.weights) {
        if (w.name == "dec.token_embd.weight") {
            for (const auto& [id, dim] : dimension) w.values[size_t(id * D + dim)] = kToken;
        }
        if (w.name == "dec.pos_emb.weight") {
            for (int64_t p = 0; p < o.dec_positions; ++p) {
                const auto t = targets.find(int32_t(p));
                const int64_t dim = t != targets.end() && t->second >= 0 ? dimension[t->second] : free_dimension;
                w.values[size_t(p * D + dim)] = kPosition;
            }
        }
    }
    return d;
}

// Targets for a run of tokens chosen from decoder position `first` on (the
// prompt's last position).
inline Targets chain(int32_t first, const std::vector<int32_t>& tokens) {
    Targets t;
    for (size_t i = 0; i < tokens.size(); ++i) t[first + int32_t(i)] = tokens[i];
    return t;
}

}  // namespace whisper_forced
