// The decoder of tiny audio-LLM model files: the tensors of a
// Qwen-style causal language model ("dec.token_embd.weight",
// "dec.blocks.<i>.*", "dec.output_norm.weight") of random values, and the
// forced-output form whose greedy answer is known.
//
// Forced output: every attention output projection is zero, so each
// position sees only its own token; the tokens of the transitions have
// embeddings on distinct axes (every other token a small random one); the
// first layer's feed-forward adds ten times the embedding of next[t] to that
// of t and the later ones add nothing, so the tied head picks next[t].
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model_spec.h"

namespace lm_decoder_fixture {

struct Shape {
    int64_t hidden = 16;
    int64_t layers = 2;
    int64_t heads = 2;
    int64_t kv_heads = 1;
    int64_t head_dim = 8;
    int64_t ffn = 32;
    int64_t vocab = 0;
    ggml_type matrix_type = GGML_TYPE_F32;  // where the row length allows it
};

// The decoder's tensors of random values; `seed` advances once per tensor.
inline void add_tensors(fixture::ModelSpec& s, const Shape& d, uint32_t& seed) {
    const auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        const bool fits = in % ggml_blck_size(d.matrix_type) == 0;
        s.add_tensor(name, fits ? d.matrix_type : GGML_TYPE_F32, {in, out},
                     fixture::Fill::random(seed++, 1.0f / std::sqrt(float(in))));
    };
    const auto vec = [&](const std::string& name, int64_t n) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, 0.2f, 1.0f));
    };
    const int64_t h = d.hidden;
    matrix("dec.token_embd.weight", h, d.vocab);
    for (int64_t i = 0; i < d.layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        vec(p + "norm_attn.weight", h);
        vec(p + "norm_ffn.weight", h);
        matrix(p + "attn.q.weight", h, d.heads * d.head_dim);
        matrix(p + "attn.k.weight", h, d.kv_heads * d.head_dim);
        matrix(p + "attn.v.weight", h, d.kv_heads * d.head_dim);
        matrix(p + "attn.o.weight", d.heads * d.head_dim, h);
        vec(p + "attn.q_norm.weight", d.head_dim);
        vec(p + "attn.k_norm.weight", d.head_dim);
        matrix(p + "ffn.gate.weight", h, d.ffn);
        matrix(p + "ffn.up.weight", h, d.ffn);
        matrix(p + "ffn.down.weight", d.ffn, h);
    }
    vec("dec.output_norm.weight", h);
}

inline void set_values(fixture::ModelSpec& s, const std::string& name, std::vector<float> values) {
    fixture::TensorSpec* t = s.tensor(name);
    t->type = GGML_TYPE_F32;
    t->fill = fixture::Fill::given(std::move(values));
}

inline void set_constant(fixture::ModelSpec& s, const std::string& name, float value) {
    fixture::TensorSpec* t = s.tensor(name);
    t->type = GGML_TYPE_F32;
    t->fill = fixture::Fill::constant(value);
}

// Turns the decoder into the forced-output form with the transitions
// `next` (at most `hidden` distinct tokens, at most `ffn` transitions); the
// other embeddings are small random ones of `seed`.
inline void force(fixture::ModelSpec& s, const Shape& d, uint32_t seed, const std::map<int32_t, int32_t>& next) {
    const int64_t h = d.hidden, f = d.ffn;
    std::vector<float> embd = fixture::fill_values(fixture::Fill::random(seed, 0.05f), size_t(h * d.vocab));
    std::map<int32_t, int64_t> axis;
    for (const auto& [from, to] : next) {
        for (int32_t t : {from, to}) {
            if (axis.count(t) != 0) continue;
            const int64_t a = int64_t(axis.size());
            axis[t] = a;
            for (int64_t i = 0; i < h; ++i) embd[size_t(t * h + i)] = i == a ? 1.0f : 0.0f;
        }
    }
    // A token on axis a reaches the feed-forward as sqrt(h) on that axis
    // (RMS norm of a unit vector); gate and up then give sqrt(h) each.
    const float rms_gain = std::sqrt(float(h));
    const float act = rms_gain * rms_gain / (1.0f + std::exp(-rms_gain));
    std::vector<float> gate(size_t(h * f), 0.0f), up(size_t(h * f), 0.0f), down(size_t(f * h), 0.0f);
    int64_t unit = 0;
    for (const auto& [from, to] : next) {
        gate[size_t(unit * h + axis[from])] = 1.0f;
        up[size_t(unit * h + axis[from])] = 1.0f;
        down[size_t(axis[to] * f + unit)] = 10.0f / act;
        ++unit;
    }
    set_values(s, "dec.token_embd.weight", embd);
    set_constant(s, "dec.output_norm.weight", 1.0f);
    for (int64_t layer = 0; layer < d.layers; ++layer) {
        const std::string p = "dec.blocks." + std::to_string(layer) + ".";
        set_constant(s, p + "attn.o.weight", 0.0f);
        set_constant(s, p + "norm_ffn.weight", 1.0f);
        if (layer == 0) {
            set_values(s, p + "ffn.gate.weight", gate);
            set_values(s, p + "ffn.up.weight", up);
            set_values(s, p + "ffn.down.weight", down);
        } else {
            set_constant(s, p + "ffn.gate.weight", 0.0f);
            set_constant(s, p + "ffn.up.weight", 0.0f);
            set_constant(s, p + "ffn.down.weight", 0.0f);
        }
    }
}

}  // namespace lm_decoder_fixture
