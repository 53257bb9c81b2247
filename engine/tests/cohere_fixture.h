// Tiny Cohere model files for tests, written with the fixture writer: random
// weights for the numerics, and forced-output variants whose decoder follows
// a known chain of tokens.
//
// Forced output: every attention's output projection is zero, so a
// position's decoder output depends on its own token only. The chain's
// tokens (the prompt's last piece, the text's pieces, end-of-stream) each own
// one dimension of the embedding; the first layer's feed-forward maps the
// dimension of each chain token to the dimension of the next, and the head,
// which is the embedding, reads the next token back. A cycling chain loops
// back to its first text token instead of ending.
//
// Header-only: every test program is a single source file.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"

namespace cohere_fixture {

inline const std::vector<std::string>& prompt_controls() {
    static const std::vector<std::string> controls{
        "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|pnc|>",
        "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    return controls;
}

// The vocabulary: the tiny SentencePiece vocabulary (eos "</s>" at 2, the
// controls <|en|> and <|de|>) and the prompt's controls after it.
inline std::vector<std::string> vocabulary() {
    std::vector<std::string> tokens = fixture::sentencepiece_tokens();
    for (const std::string& c : prompt_controls()) tokens.push_back(c);
    return tokens;
}

inline int32_t token_id(const std::string& piece) {
    const std::vector<std::string> v = vocabulary();
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == piece) return int32_t(i);
    }
    throw std::invalid_argument("cohere fixture: no token " + piece);
}

inline constexpr int32_t kEos = 2;

// The ids of the ten prompt pieces for a language.
inline std::vector<int32_t> prompt_tokens(const std::string& language = "en") {
    const std::string lang = "<|" + language + "|>";
    return {token_id("\xE2\x96\x81"),
            token_id("<|startofcontext|>"),
            token_id("<|startoftranscript|>"),
            token_id("<|emo:undefined|>"),
            token_id(lang),
            token_id(lang),
            token_id("<|pnc|>"),
            token_id("<|noitn|>"),
            token_id("<|notimestamp|>"),
            token_id("<|nodiarize|>")};
}

struct Options {
    int64_t enc_layers = 2;
    int64_t d_model = 16;
    int64_t heads = 2;
    int64_t d_ff = 32;
    int64_t kernel = 3;
    int64_t channels = 4;
    int64_t pos_emb_max_len = 64;
    int64_t dec_layers = 2;
    int64_t hidden = 24;
    int64_t dec_heads = 2;
    int64_t inner = 32;
    int64_t positions = 128;
    int64_t embedding_rows = 0;  // rows of the token embedding and head; 0: one per token
    std::string activation = "relu";
    ggml_type matrix_type = GGML_TYPE_F32;  // the linear weights whose rows fit its blocks
    ggml_type kernel_type = GGML_TYPE_F32;  // convolution kernels
    uint32_t seed = 11;
    // The decoder emits exactly these pieces, then end-of-stream (or,
    // cycling, the first piece again).
    bool forced_output = false;
    std::vector<std::string> forced_pieces;
    bool cycling = false;
};

namespace detail {

// A vector of `n` zeros with `value` at `index`.
inline std::vector<float> one_hot(size_t n, size_t index, float value) {
    std::vector<float> v(n, 0.0f);
    v[index] = value;
    return v;
}

struct Chain {
    std::vector<int32_t> tokens;             // the prompt's last piece, the text pieces, then eos unless cycling
    std::vector<std::pair<int, int>> links;  // dimension of a token -> dimension of its successor
};

inline Chain chain_of(const Options& o) {
    Chain c;
    c.tokens.push_back(token_id("<|nodiarize|>"));
    for (const std::string& p : o.forced_pieces) c.tokens.push_back(token_id(p));
    if (!o.cycling) c.tokens.push_back(kEos);
    for (size_t i = 0; i + 1 < c.tokens.size(); ++i) c.links.push_back({int(i), int(i + 1)});
    if (o.cycling) c.links.push_back({int(c.tokens.size()) - 1, 1});
    if (int64_t(c.tokens.size()) > o.hidden || int64_t(c.links.size()) > o.inner) {
        throw std::invalid_argument("cohere fixture: the forced chain does not fit the decoder");
    }
    return c;
}

}  // namespace detail

inline fixture::ModelSpec make_cohere_file(const Options& o) {
    fixture::ModelSpec f;
    const int64_t d = o.d_model, c = o.channels, h = o.hidden, inner = o.inner, mels = 128;
    fixture::add_sentencepiece_vocabulary(f);
    std::vector<std::string> tokens = vocabulary();
    const int64_t v = o.embedding_rows > 0 ? o.embedding_rows : int64_t(tokens.size());
    {
        const int64_t n_tokens = int64_t(tokens.size());
        auto scores = std::get<std::vector<float>>(*f.value("tokenizer.ggml.scores"));
        auto types = std::get<std::vector<int32_t>>(*f.value("tokenizer.ggml.token_type"));
        scores.resize(size_t(n_tokens), 0.0f);
        types.resize(size_t(n_tokens), 3);
        f.set("tokenizer.ggml.tokens", tokens).set("tokenizer.ggml.scores", scores);
        f.set("tokenizer.ggml.token_type", types);
    }
    f.set("general.architecture", std::string("cohere_asr"));
    f.set("general.languages", std::vector<std::string>{"en", "de"});
    f.set("stt.cohere.encoder.n_layers", uint32_t(o.enc_layers));
    f.set("stt.cohere.encoder.d_model", uint32_t(d));
    f.set("stt.cohere.encoder.n_heads", uint32_t(o.heads));
    f.set("stt.cohere.encoder.d_ff", uint32_t(o.d_ff));
    f.set("stt.cohere.encoder.conv_kernel", uint32_t(o.kernel));
    f.set("stt.cohere.encoder.subsampling_factor", uint32_t(8));
    f.set("stt.cohere.encoder.subsampling_channels", uint32_t(c));
    f.set("stt.cohere.encoder.pos_emb_max_len", uint32_t(o.pos_emb_max_len));
    f.set("stt.cohere.decoder.n_layers", uint32_t(o.dec_layers));
    f.set("stt.cohere.decoder.hidden_size", uint32_t(h));
    f.set("stt.cohere.decoder.n_heads", uint32_t(o.dec_heads));
    f.set("stt.cohere.decoder.inner_size", uint32_t(inner));
    f.set("stt.cohere.decoder.max_seq_len", uint32_t(o.positions));
    f.set("stt.cohere.decoder.activation", o.activation);
    f.set("stt.cohere.decoder_start_token_id", uint32_t(token_id("<|startoftranscript|>")));
    f.set("stt.frontend.type", std::string("mel"));
    f.set("stt.frontend.num_mels", uint32_t(mels));
    f.set("stt.frontend.sample_rate", uint32_t(16000));
    f.set("stt.frontend.n_fft", uint32_t(512));
    f.set("stt.frontend.win_length", uint32_t(400));
    f.set("stt.frontend.hop_length", uint32_t(160));
    f.set("stt.frontend.window", std::string("hann"));
    f.set("stt.frontend.normalize", std::string("per_feature"));
    f.set("stt.frontend.dither", 0.0f);
    f.set("stt.frontend.pre_emphasis", 0.97f);
    f.set("stt.frontend.f_min", 0.0f);
    f.set("stt.frontend.f_max", 8000.0f);

    const bool forced = o.forced_output;
    uint32_t seed = o.seed * 1000;
    auto random = [&](float scale, float offset = 0.0f) { return fixture::Fill::random(++seed, scale, offset); };
    // Block-quantized types need rows of whole blocks: narrower matrices stay F32.
    auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        const ggml_type type = in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F32;
        f.add_tensor(name, type, {in, out}, random(1.0f / std::sqrt(float(in))));
    };
    auto vec = [&](const std::string& name, int64_t n, float scale, float offset = 0.0f) {
        f.add_tensor(name, GGML_TYPE_F32, {n}, random(scale, offset));
    };
    auto norm = [&](const std::string& base, int64_t n) {
        if (forced) {
            f.add_tensor(base + ".weight", GGML_TYPE_F32, {n}, fixture::Fill::constant(1.0f));
            f.add_tensor(base + ".bias", GGML_TYPE_F32, {n}, fixture::Fill::constant(0.0f));
        } else {
            vec(base + ".weight", n, 0.2f, 1.0f);
            vec(base + ".bias", n, 0.1f);
        }
    };

    const int64_t fq = (((mels - 1) / 2) / 2) / 2 + 1;
    for (const char* conv : {"0", "2", "5"}) {
        f.add_tensor(std::string("enc.pre_encode.conv.") + conv + ".weight", o.kernel_type, {3, 3, 1, c}, random(0.5f));
        vec(std::string("enc.pre_encode.conv.") + conv + ".bias", c, 0.1f);
    }
    for (const char* conv : {"3", "6"}) {
        f.add_tensor(std::string("enc.pre_encode.conv.") + conv + ".weight", o.kernel_type, {1, 1, c, c},
                     random(1.0f / std::sqrt(float(c))));
        vec(std::string("enc.pre_encode.conv.") + conv + ".bias", c, 0.1f);
    }
    matrix("enc.pre_encode.out.weight", fq * c, d);
    vec("enc.pre_encode.out.bias", d, 0.1f);
    for (int64_t i = 0; i < o.enc_layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".";
        for (const char* n : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            vec(p + n + ".weight", d, 0.2f, 1.0f);
            vec(p + n + ".bias", d, 0.1f);
        }
        for (const char* ff : {"ff1", "ff2"}) {
            matrix(p + ff + ".linear1.weight", d, o.d_ff);
            vec(p + ff + ".linear1.bias", o.d_ff, 0.1f);
            matrix(p + ff + ".linear2.weight", o.d_ff, d);
            vec(p + ff + ".linear2.bias", d, 0.1f);
        }
        for (const char* lin : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            matrix(p + "attn." + lin + ".weight", d, d);
            vec(p + "attn." + lin + ".bias", d, 0.1f);
        }
        matrix(p + "attn.linear_pos.weight", d, d);
        f.add_tensor(p + "attn.pos_bias_u", GGML_TYPE_F32, {d / o.heads, o.heads}, random(0.3f));
        f.add_tensor(p + "attn.pos_bias_v", GGML_TYPE_F32, {d / o.heads, o.heads}, random(0.3f));
        f.add_tensor(p + "conv.pointwise1.weight", o.kernel_type, {1, d, 2 * d}, random(1.0f / std::sqrt(float(d))));
        vec(p + "conv.pointwise1.bias", 2 * d, 0.1f);
        f.add_tensor(p + "conv.depthwise.weight", o.kernel_type, {o.kernel, 1, d}, random(0.5f));
        vec(p + "conv.depthwise.bias", d, 0.1f);
        f.add_tensor(p + "conv.pointwise2.weight", o.kernel_type, {1, d, d}, random(1.0f / std::sqrt(float(d))));
        vec(p + "conv.pointwise2.bias", d, 0.1f);
        vec(p + "conv.bn.weight", d, 0.2f, 1.0f);
        vec(p + "conv.bn.bias", d, 0.1f);
        vec(p + "conv.bn.running_mean", d, 0.1f);
        vec(p + "conv.bn.running_var", d, 0.2f, 1.0f);
    }
    matrix("enc_dec_proj.weight", d, h);
    vec("enc_dec_proj.bias", h, 0.1f);

    if (!forced) {
        matrix("dec.embed.token.weight", h, v);
        f.add_tensor("dec.embed.pos_enc", GGML_TYPE_F32, {h, o.positions}, random(0.5f));
    }
    norm("dec.embed.norm", h);
    for (int64_t l = 0; l < o.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        for (const char* attn : {"self_attn", "cross_attn"}) {
            norm(p + (std::string(attn) == "self_attn" ? "norm_self" : "norm_cross"), h);
            for (const char* proj : {"q", "k", "v", "out"}) {
                const std::string base = p + attn + "." + proj;
                if (forced && std::string(proj) == "out") {
                    f.add_tensor(base + ".weight", GGML_TYPE_F32, {h, h}, fixture::Fill::constant(0.0f));
                    f.add_tensor(base + ".bias", GGML_TYPE_F32, {h}, fixture::Fill::constant(0.0f));
                } else {
                    matrix(base + ".weight", h, h);
                    vec(base + ".bias", h, 0.1f);
                }
            }
        }
        norm(p + "norm_ff", h);
        if (!forced) {
            matrix(p + "ff.dense_in.weight", h, inner);
            vec(p + "ff.dense_in.bias", inner, 0.1f);
            matrix(p + "ff.dense_out.weight", inner, h);
            vec(p + "ff.dense_out.bias", h, 0.1f);
        }
    }
    norm("dec.final_norm", h);
    if (!forced) {
        vec("head.bias", v, 0.1f);
        return f;
    }

    // The forced decoder: embedding rows of the chain's tokens are scaled
    // unit vectors, the first layer's feed-forward moves each to its
    // successor's dimension, every other layer adds nothing.
    const detail::Chain chain = detail::chain_of(o);
    std::vector<float> embedding(size_t(h * v), 0.0f);
    for (size_t k = 0; k < chain.tokens.size(); ++k) embedding[size_t(chain.tokens[k]) * size_t(h) + k] = 4.0f;
    f.add_tensor("dec.embed.token.weight", GGML_TYPE_F32, {h, v}, fixture::Fill::given(embedding));
    f.add_tensor("dec.embed.pos_enc", GGML_TYPE_F32, {h, o.positions}, fixture::Fill::constant(0.0f));
    for (int64_t l = 0; l < o.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        std::vector<float> w_in(size_t(h * inner), 0.0f), w_out(size_t(inner * h), 0.0f);
        std::vector<float> b_in(size_t(inner), 0.0f);
        if (l == 0) {
            for (size_t j = 0; j < chain.links.size(); ++j) {
                w_in[j * size_t(h) + size_t(chain.links[j].first)] = 4.0f;
                b_in[j] = -4.0f;  // keeps the unit off for any other token under SiLU too
                w_out[size_t(chain.links[j].second) * size_t(inner) + j] = 8.0f;
            }
        }
        f.add_tensor(p + "ff.dense_in.weight", GGML_TYPE_F32, {h, inner}, fixture::Fill::given(w_in));
        f.add_tensor(p + "ff.dense_in.bias", GGML_TYPE_F32, {inner}, fixture::Fill::given(b_in));
        f.add_tensor(p + "ff.dense_out.weight", GGML_TYPE_F32, {inner, h}, fixture::Fill::given(w_out));
        f.add_tensor(p + "ff.dense_out.bias", GGML_TYPE_F32, {h}, fixture::Fill::constant(0.0f));
    }
    f.add_tensor("head.bias", GGML_TYPE_F32, {v}, fixture::Fill::constant(0.0f));
    return f;
}

// The forced pieces as the transcript reads them.
inline Options forced(std::vector<std::string> pieces, bool cycling = false) {
    Options o;
    o.forced_output = true;
    o.forced_pieces = std::move(pieces);
    o.cycling = cycling;
    return o;
}

}  // namespace cohere_fixture
