// Tiny Moonshine Streaming model files for tests and benchmarks, described as
// a model description (which a test may change) and then written with the fixture
// writer. The vocabulary is Moonshine's: <unk> (0), <s> (1, also the
// decoder start), </s> (2, eos), then "▁w3" to "▁w39".
//
// The forced-output variant makes the transcript known: every attention
// output projection and every decoder feed-forward output is zero, so the
// last hidden state is the token's own embedding; the embeddings of the
// tokens are zero-mean rows of a Hadamard matrix (a layer norm leaves them
// as they are, and rows of distinct tokens are orthogonal), and the output
// head's column of next[t] holds the embedding of t, so the head picks
// next[t] after t.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "moonshine_fixture.h"

namespace moonshine_streaming_fixture {

using moonshine_fixture::chain;
using moonshine_fixture::clip;
using moonshine_fixture::cycle;
using moonshine_fixture::kEos;
using moonshine_fixture::kNoVulkan;
using moonshine_fixture::kStart;
using moonshine_fixture::one_thread;
using moonshine_fixture::text_of;

struct Geometry {
    int64_t frame_len = 8;
    int64_t enc_width = 16;  // E
    int64_t enc_heads = 2;
    int64_t enc_head_dim = 8;
    int64_t dec_width = 16;  // D
    int64_t dec_heads = 2;
    int64_t enc_layers = 2;
    int64_t dec_layers = 2;
    int64_t ffn = 32;
    int64_t vocab = 40;
    int64_t positions = 64;  // L
    float rotary = 0.8f;
    std::vector<uint32_t> windows{4, 2, 4, 2};
    bool projection = false;
    uint32_t pad_head_to = 0;
    ggml_type matrix_type = GGML_TYPE_F32;
    uint32_t seed = 21;
};

// E 16, D 24: the adapter projects (or, without the projection, fails).
inline Geometry wide_decoder(bool projection) {
    Geometry g;
    g.dec_width = 24;
    g.dec_heads = 2;
    g.projection = projection;
    return g;
}

inline fixture::ModelSpec model_description(const Geometry& g = {}) {
    fixture::ModelSpec s;
    const auto u32 = [](int64_t v) { return static_cast<uint32_t>(v); };
    const std::vector<std::string> vocabulary = moonshine_fixture::pieces(g.vocab);
    std::vector<int32_t> types(vocabulary.size(), 1);
    types[0] = 2;
    types[1] = types[2] = 3;
    const std::string p = "stt.moonshine_streaming.";
    s.set("general.architecture", std::string("moonshine_streaming"))
        .set("tokenizer.ggml.model", std::string("unigram"))
        .set("tokenizer.ggml.tokens", vocabulary)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.scores", std::vector<float>(vocabulary.size(), 0.0f))
        .set("tokenizer.ggml.unknown_token_id", uint32_t{0})
        .set("tokenizer.ggml.bos_token_id", uint32_t{kStart})
        .set("tokenizer.ggml.eos_token_id", uint32_t{kEos})
        .set("stt.frontend.type", std::string("raw"))
        .set("stt.frontend.sample_rate", uint32_t{16000})
        .set(p + "encoder.n_layers", u32(g.enc_layers))
        .set(p + "encoder.d_model", u32(g.enc_width))
        .set(p + "encoder.n_heads", u32(g.enc_heads))
        .set(p + "encoder.head_dim", u32(g.enc_head_dim))
        .set(p + "encoder.ffn_dim", u32(g.ffn))
        .set(p + "encoder.activation", std::string("gelu"))
        .set(p + "encoder.frame_ms", float(g.frame_len) / 16.0f)
        .set(p + "encoder.frame_len", u32(g.frame_len))
        .set(p + "encoder.sliding_windows", g.windows)
        .set(p + "decoder.n_layers", u32(g.dec_layers))
        .set(p + "decoder.d_model", u32(g.dec_width))
        .set(p + "decoder.n_heads", u32(g.dec_heads))
        .set(p + "decoder.head_dim", u32(g.dec_width / g.dec_heads))
        .set(p + "decoder.ffn_dim", u32(g.ffn))
        .set(p + "decoder.activation", std::string("silu"))
        .set(p + "decoder.vocab_size", u32(g.vocab))
        .set(p + "decoder.max_position_embeddings", u32(g.positions))
        .set(p + "bos_token_id", uint32_t{kStart})
        .set(p + "eos_token_id", uint32_t{kEos})
        .set(p + "pad_token_id", uint32_t{0})
        .set(p + "decoder_start_token_id", uint32_t{kStart})
        .set(p + "partial_rotary_factor", g.rotary);
    if (g.projection) s.set(p + "adapter_has_proj", true);
    if (g.pad_head_to > 0) s.set(p + "pad_head_dim_to_multiple_of", g.pad_head_to);

    uint32_t seed = g.seed;
    const int64_t e = g.enc_width, d = g.dec_width, inner = g.enc_heads * g.enc_head_dim;
    const auto matrix = [&](const std::string& name, std::vector<int64_t> shape) {
        const float scale = 1.0f / std::sqrt(float(shape[0]));
        s.add_tensor(name, g.matrix_type, std::move(shape), fixture::Fill::random(seed++, scale));
    };
    const auto vector = [&](const std::string& name, int64_t n, float scale, float offset) {
        s.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(seed++, scale, offset));
    };
    vector("enc.embedder.comp.log_k", 1, 0.3f, 0.5f);
    // A frame length that is no multiple of a quantised block keeps the
    // linear layer in F16.
    const bool blocks_fit = g.frame_len % ggml_blck_size(g.matrix_type) == 0;
    s.add_tensor("enc.embedder.linear.weight", blocks_fit ? g.matrix_type : GGML_TYPE_F16, {g.frame_len, e},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(g.frame_len))));
    s.add_tensor("enc.embedder.conv1.weight", GGML_TYPE_F32, {5, e, 2 * e},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(5 * e))));
    vector("enc.embedder.conv1.bias", 2 * e, 0.1f, 0.0f);
    s.add_tensor("enc.embedder.conv2.weight", GGML_TYPE_F32, {5, 2 * e, e},
                 fixture::Fill::random(seed++, 1.0f / std::sqrt(float(10 * e))));
    vector("enc.embedder.conv2.bias", e, 0.1f, 0.0f);
    vector("enc.final_norm.weight", e, 0.2f, 1.0f);
    for (int64_t i = 0; i < g.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        vector(b + "norm_attn.weight", e, 0.2f, 1.0f);
        for (const char* m : {"attn.q.weight", "attn.k.weight", "attn.v.weight"}) matrix(b + m, {e, inner});
        matrix(b + "attn.out.weight", {inner, e});
        vector(b + "norm_ffn.weight", e, 0.2f, 1.0f);
        matrix(b + "ffn.fc1.weight", {e, g.ffn});
        vector(b + "ffn.fc1.bias", g.ffn, 0.1f, 0.0f);
        matrix(b + "ffn.fc2.weight", {g.ffn, e});
        vector(b + "ffn.fc2.bias", e, 0.1f, 0.0f);
    }
    s.add_tensor("adapter.pos_emb.weight", g.matrix_type, {e, g.positions}, fixture::Fill::random(seed++, 0.5f));
    if (g.projection) matrix("adapter.proj.weight", {e, d});
    s.add_tensor("dec.token_embd.weight", g.matrix_type, {d, g.vocab}, fixture::Fill::random(seed++, 1.0f));
    vector("dec.final_norm.weight", d, 0.2f, 1.0f);
    matrix("dec.lm_head.weight", {d, g.vocab});
    for (int64_t i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        for (const char* attention : {"self_attn.", "cross_attn."}) {
            vector(b + (attention[0] == 's' ? "norm_self.weight" : "norm_cross.weight"), d, 0.2f, 1.0f);
            for (const char* m : {"q.weight", "k.weight", "v.weight", "out.weight"}) {
                matrix(b + attention + m, {d, d});
            }
        }
        vector(b + "norm_ffn.weight", d, 0.2f, 1.0f);
        matrix(b + "ffn.fc1.weight", {d, 2 * g.ffn});
        vector(b + "ffn.fc1.bias", 2 * g.ffn, 0.1f, 0.0f);
        matrix(b + "ffn.fc2.weight", {g.ffn, d});
        vector(b + "ffn.fc2.bias", d, 0.1f, 0.0f);
    }
    return s;
}

// The order of the Sylvester-Hadamard matrix whose rows repeat over d
// values: the largest power of two that divides d.
inline int64_t hadamard_order(int64_t d) { return d & -d; }

// Row r (1 .. order - 1) of that matrix, repeated over d: entries +-1, zero
// mean, orthogonal to the other rows.
inline std::vector<float> hadamard_row(int64_t r, int64_t d) {
    const int64_t order = hadamard_order(d);
    std::vector<float> row(static_cast<size_t>(d));
    for (int64_t i = 0; i < d; ++i) {
        row[size_t(i)] = (__builtin_popcountll(uint64_t(r & (i % order))) % 2) ? -1.0f : 1.0f;
    }
    return row;
}

// Turns a description into the forced-output variant with the transitions `next`
// (at most order - 1 distinct tokens take part: 15 for a width of 16).
inline void force(fixture::ModelSpec& s, const Geometry& g, const std::map<int32_t, int32_t>& next) {
    const int64_t d = g.dec_width, rows = hadamard_order(d) - 1;
    std::map<int32_t, int64_t> row_of;
    for (const auto& [src, dst] : next) {
        for (int32_t t : {src, dst}) row_of.emplace(t, int64_t(row_of.size()) % rows + 1);
    }
    std::vector<float> embd(size_t(d * g.vocab)), head(size_t(d * g.vocab), 0.0f);
    for (int64_t t = 0; t < g.vocab; ++t) {
        const auto found = row_of.find(int32_t(t));
        const std::vector<float> e = hadamard_row(found != row_of.end() ? found->second : 1 + t % rows, d);
        std::copy(e.begin(), e.end(), embd.begin() + t * d);
    }
    for (const auto& [src, dst] : next) {
        for (int64_t i = 0; i < d; ++i) head[size_t(dst * d + i)] += embd[size_t(src * d + i)];
    }
    moonshine_fixture::set_values(s, "dec.token_embd.weight", embd);
    moonshine_fixture::set_values(s, "dec.lm_head.weight", head);
    moonshine_fixture::set_constant(s, "dec.final_norm.weight", 1.0f);
    for (int64_t layer = 0; layer < g.dec_layers; ++layer) {
        const std::string b = "dec.blocks." + std::to_string(layer) + ".";
        for (const char* m : {"self_attn.out.weight", "cross_attn.out.weight", "ffn.fc2.weight", "ffn.fc2.bias"}) {
            moonshine_fixture::set_constant(s, b + m, 0.0f);
        }
    }
}

inline fixture::ModelSpec forced(const std::vector<int32_t>& ids, const Geometry& g = {}) {
    fixture::ModelSpec s = model_description(g);
    force(s, g, chain(ids));
    return s;
}

inline fixture::ModelSpec cycling(const std::vector<int32_t>& ids, const Geometry& g = {}) {
    fixture::ModelSpec s = model_description(g);
    force(s, g, cycle(ids));
    return s;
}

}  // namespace moonshine_streaming_fixture
