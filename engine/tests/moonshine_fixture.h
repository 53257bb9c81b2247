// Tiny Moonshine model files for tests and benchmarks, described as a model
// description (which a test may change) and then written with the fixture writer.
//
// The vocabulary has 40 SentencePiece pieces: <unk> (0), <s> (1, also the
// decoder start), </s> (2, eos), then "▁w3" to "▁w39".
//
// The forced-output variant makes the transcript known: every attention
// output projection is zero, the token embeddings are zero-mean vectors of
// unit variance (so a layer norm leaves them as they are), and the first
// decoder layer's gated feed-forward is a table that adds ten times the
// embedding of next[t] to the embedding of t, so the tied head picks next[t].
// Tokens without an entry map to themselves.
//
// Header-only: every test program is a single source file.
#pragma once

#include <gguf.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "auralis.h"
#include "gguf_fixture.h"
#include "model_spec.h"

namespace moonshine_fixture {

inline constexpr int32_t kStart = 1;
inline constexpr int32_t kEos = 2;

struct Geometry {
    int64_t width = 16;
    int64_t heads = 2;
    int64_t enc_layers = 2;
    int64_t dec_layers = 2;
    int64_t enc_ffn = 32;
    int64_t dec_ffn = 16;
    int64_t vocab = 40;
    int64_t positions = 128;
    float rotary = 0.5f;
    uint32_t pad_head_to = 0;
    std::vector<int32_t> kernels{64, 3, 3};
    std::vector<int32_t> strides{32, 2, 2};
    int64_t middle_channels = 32;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 11;
};

// The width-24 variant: heads of 12 values widened to 16.
inline Geometry padded_geometry() {
    Geometry g;
    g.width = 24;
    g.pad_head_to = 16;
    return g;
}

inline std::vector<std::string> pieces(int64_t vocab) {
    std::vector<std::string> v{"<unk>", "<s>", "</s>"};
    for (int64_t i = 3; i < vocab; ++i) v.push_back("\xE2\x96\x81w" + std::to_string(i));
    return v;
}

// The text a list of ids decodes to, leading space dropped.
inline std::string text_of(const std::vector<int32_t>& ids) {
    std::string text;
    for (int32_t id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const std::vector<std::string> vocabulary = pieces(g.vocab);
    std::vector<int32_t> types(vocabulary.size(), 1);
    types[0] = 2;
    types[1] = types[2] = 3;
    std::vector<float> scores(vocabulary.size(), 0.0f);
    s.set("general.architecture", std::string("moonshine"))
        .set("tokenizer.ggml.model", std::string("unigram"))
        .set("tokenizer.ggml.tokens", vocabulary)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.scores", scores)
        .set("tokenizer.ggml.unknown_token_id", uint32_t{0})
        .set("tokenizer.ggml.bos_token_id", uint32_t{kStart})
        .set("tokenizer.ggml.eos_token_id", uint32_t{kEos})
        .set("stt.frontend.type", std::string("raw"))
        .set("stt.frontend.sample_rate", uint32_t{16000})
        .set("stt.moonshine.encoder.n_layers", u32(g.enc_layers))
        .set("stt.moonshine.encoder.d_model", u32(g.width))
        .set("stt.moonshine.encoder.n_heads", u32(g.heads))
        .set("stt.moonshine.encoder.ffn_dim", u32(g.enc_ffn))
        .set("stt.moonshine.encoder.activation", std::string("gelu"))
        .set("stt.moonshine.decoder.n_layers", u32(g.dec_layers))
        .set("stt.moonshine.decoder.d_model", u32(g.width))
        .set("stt.moonshine.decoder.n_heads", u32(g.heads))
        .set("stt.moonshine.decoder.ffn_dim", u32(g.dec_ffn))
        .set("stt.moonshine.decoder.activation", std::string("silu"))
        .set("stt.moonshine.decoder.vocab_size", u32(g.vocab))
        .set("stt.moonshine.decoder.max_position_embeddings", u32(g.positions))
        .set("stt.moonshine.bos_token_id", uint32_t{kStart})
        .set("stt.moonshine.eos_token_id", uint32_t{kEos})
        .set("stt.moonshine.pad_token_id", uint32_t{0})
        .set("stt.moonshine.decoder_start_token_id", uint32_t{kStart})
        .set("stt.moonshine.partial_rotary_factor", g.rotary)
        .set("stt.moonshine.conv_stem.channels",
             std::vector<uint32_t>{u32(g.width), u32(g.middle_channels), u32(g.width)})
        .set("stt.moonshine.conv_stem.kernel_sizes",
             std::vector<uint32_t>{u32(g.kernels[0]), u32(g.kernels[1]), u32(g.kernels[2])})
        .set("stt.moonshine.conv_stem.strides",
             std::vector<uint32_t>{u32(g.strides[0]), u32(g.strides[1]), u32(g.strides[2])});
    if (g.pad_head_to > 0) s.set("stt.moonshine.pad_head_dim_to_multiple_of", g.pad_head_to);

    uint32_t seed = g.seed;
    const int64_t d = g.width, c1 = g.middle_channels;
    const auto matrix = [&](const std::string& name, std::vector<int64_t> shape) {
        const float scale = 1.0f / std::sqrt(float(shape[0]));
        s.add_tensor(name, g.matrix_type, std::move(shape), fixture::Fill::random(seed++, scale));
    };
    const auto vector = [&](const std::string& name, int64_t n, float scale, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, scale, offset));
    };
    s.add_tensor("enc.conv.0.weight", g.kernel_type, {g.kernels[0], 1, d},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(g.kernels[0]))));
    s.add_tensor("enc.conv.1.weight", g.kernel_type, {g.kernels[1], d, c1},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(g.kernels[1] * d))));
    vector("enc.conv.1.bias", c1, 0.1f, 0.0f);
    s.add_tensor("enc.conv.2.weight", g.kernel_type, {g.kernels[2], c1, d},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(g.kernels[2] * c1))));
    vector("enc.conv.2.bias", d, 0.1f, 0.0f);
    vector("enc.conv.norm.weight", d, 0.2f, 1.0f);
    vector("enc.conv.norm.bias", d, 0.1f, 0.0f);
    vector("enc.final_norm.weight", d, 0.2f, 1.0f);
    for (int64_t i = 0; i < g.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        vector(p + "norm_attn.weight", d, 0.2f, 1.0f);
        for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) {
            matrix(p + m, {d, d});
        }
        vector(p + "norm_ffn.weight", d, 0.2f, 1.0f);
        matrix(p + "ffn.fc1.weight", {d, g.enc_ffn});
        vector(p + "ffn.fc1.bias", g.enc_ffn, 0.1f, 0.0f);
        matrix(p + "ffn.fc2.weight", {g.enc_ffn, d});
        vector(p + "ffn.fc2.bias", d, 0.1f, 0.0f);
    }
    s.add_tensor("dec.token_embd.weight", g.matrix_type, {d, g.vocab}, fixture::Fill::random(seed++, 1.0f));
    vector("dec.final_norm.weight", d, 0.2f, 1.0f);
    for (int64_t i = 0; i < g.dec_layers; ++i) {
        const std::string p = "dec.blocks." + std::to_string(i) + ".";
        vector(p + "norm_self.weight", d, 0.2f, 1.0f);
        for (const char* m :
             {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight", "self_attn.out.weight"}) {
            matrix(p + m, {d, d});
        }
        vector(p + "norm_cross.weight", d, 0.2f, 1.0f);
        for (const char* m :
             {"cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight", "cross_attn.out.weight"}) {
            matrix(p + m, {d, d});
        }
        vector(p + "norm_ffn.weight", d, 0.2f, 1.0f);
        matrix(p + "ffn.fc1.weight", {d, 2 * g.dec_ffn});
        vector(p + "ffn.fc1.bias", 2 * g.dec_ffn, 0.1f, 0.0f);
        matrix(p + "ffn.fc2.weight", {g.dec_ffn, d});
        vector(p + "ffn.fc2.bias", d, 0.1f, 0.0f);
    }
    return s;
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

// Turns a description into the forced-output variant with the transitions `next`
// (at most dec_ffn of them).
inline void force(fixture::ModelSpec& s, const Geometry& g, const std::map<int32_t, int32_t>& next) {
    const int64_t d = g.width, f = g.dec_ffn;
    std::mt19937 rng(g.seed + 1000);
    std::normal_distribution<float> normal;
    std::vector<float> embd(static_cast<size_t>(d * g.vocab));
    for (int64_t t = 0; t < g.vocab; ++t) {
        float* e = &embd[size_t(t * d)];
        double mean = 0.0, square = 0.0;
        for (int64_t i = 0; i < d; ++i) mean += e[i] = normal(rng);
        mean /= double(d);
        for (int64_t i = 0; i < d; ++i) square += (e[i] - mean) * (e[i] - mean);
        const double scale = 1.0 / std::sqrt(square / double(d));
        for (int64_t i = 0; i < d; ++i) e[i] = float((e[i] - mean) * scale);
    }
    set_values(s, "dec.token_embd.weight", embd);
    set_constant(s, "dec.final_norm.weight", 1.0f);
    // Unit k fires for the k-th source token: value = cos(e_src, h), gate =
    // A (cos - 0.95); its output column adds 10 e_next at a full match.
    constexpr float kGain = 40.0f, kThreshold = 0.95f;
    std::vector<float> fc1(size_t(d * 2 * f), 0.0f), fc1_b(size_t(2 * f), 0.0f), fc2(size_t(f * d), 0.0f);
    for (int64_t k = 0; k < 2 * f; ++k) fc1_b[size_t(k)] = k >= f ? -kGain : 0.0f;  // idle gates stay shut
    int64_t k = 0;
    const float full = kGain * (1.0f - kThreshold);
    const float act = full / (1.0f + std::exp(-full));  // silu(gate) * value at a full match
    for (const auto& [src, dst] : next) {
        const float* e = &embd[size_t(src * d)];
        for (int64_t i = 0; i < d; ++i) {
            fc1[size_t(k * d + i)] = e[i] / float(d);
            fc1[size_t((f + k) * d + i)] = kGain * e[i] / float(d);
        }
        fc1_b[size_t(f + k)] = -kGain * kThreshold;
        const float* out = &embd[size_t(dst * d)];
        for (int64_t i = 0; i < d; ++i) fc2[size_t(i * f + k)] = 10.0f * out[i] / act;
        ++k;
    }
    for (int64_t layer = 0; layer < g.dec_layers; ++layer) {
        const std::string p = "dec.blocks." + std::to_string(layer) + ".";
        for (const char* m : {"self_attn.out.weight", "cross_attn.out.weight"}) set_constant(s, p + m, 0.0f);
        for (const char* n : {"norm_self.weight", "norm_cross.weight", "norm_ffn.weight"}) set_constant(s, p + n, 1.0f);
        set_constant(s, p + "ffn.fc2.bias", 0.0f);
        if (layer == 0) {
            set_values(s, p + "ffn.fc1.weight", fc1);
            set_values(s, p + "ffn.fc1.bias", fc1_b);
            set_values(s, p + "ffn.fc2.weight", fc2);
        } else {
            set_constant(s, p + "ffn.fc2.weight", 0.0f);
        }
    }
}

// A chain start → ids[0] → ids[1] → ... → eos.
inline std::map<int32_t, int32_t> chain(const std::vector<int32_t>& ids) {
    std::map<int32_t, int32_t> next;
    int32_t from = kStart;
    for (int32_t id : ids) next[from] = id, from = id;
    next[from] = kEos;
    return next;
}

// start → ids[0] → ... → ids.back() → ids[0] again.
inline std::map<int32_t, int32_t> cycle(const std::vector<int32_t>& ids) {
    std::map<int32_t, int32_t> next = chain(ids);
    next[ids.back()] = ids.front();
    return next;
}

inline constexpr const char* kNoVulkan =
    "no Vulkan device: install mesa-vulkan-drivers and set GGML_VK_VISIBLE_DEVICES=0";

// Session parameters of the tests: one compute thread, so that the tiny
// graphs do not wait on thread barriers of a busy machine.
inline auralis_session_params one_thread() {
    auralis_session_params params;
    auralis_session_params_init(&params);
    params.n_threads = 1;
    return params;
}

// A clip of n samples: a few tones.
inline std::vector<float> clip(int64_t n, uint32_t seed = 3) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        pcm[size_t(i)] = 0.3f * std::sin(0.031f * float(i) + float(seed)) + 0.2f * std::sin(0.0071f * float(i * seed));
    }
    return pcm;
}

}  // namespace moonshine_fixture
