// Tiny Granite NAR model files for tests and fuzz seeds.
//
// The tiny geometry: 8 mel bands stacked by two (rows of 16); encoder width
// 16, 2 heads of 8, feed-forward 32, convolution inner width 32 and kernel
// 3, context 4, relative positions up to 8, 3 blocks with the middle CTC
// head (8 classes) after block 0, blocks 0 and 2 captured (layer indices
// [1, -1]), a BPE head of 12 classes over windows of 2 frames; projector
// width 16, 2 heads, feed-forward 32, 1 block, windows of 6 frames giving 3
// embeddings each; text model width 16, 2 query and 1 key-value heads of 8,
// inner 32, 2 blocks, 1024 positions. The vocabulary is the fixture's
// byte-level BPE one, "<|im_end|>" the end id and so the slot filler.
//
// Forced-output variants: a BPE head whose weight is zero and whose bias
// makes one class win every window (a one-token hypothesis); a text model
// whose attention output and feed-forward down matrices are zero and whose
// embedding holds only the filler and the forced token, on distinct axes
// (every slot predicts its own token, so the text is the hypothesis); a
// blank bias of +50 on the middle CTC head (every window blank).
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"
#include "granite_model_fixture.h"

namespace granite_nar_fixture {

using granite_model_fixture::vocabulary_size;
using granite_model_fixture::Writer;

struct Geometry : granite_model_fixture::Geometry {
    int64_t bpe_classes = 12, pool_window = 2;
    std::vector<int32_t> layer_indices = {1, -1};
    int64_t proj_hidden = 16, proj_heads = 2, proj_mlp = 2, proj_layers = 1, block = 6, downsample = 2;
    float proj_eps = 1e-5f;
    float embedding_multiplier = 2.0f, logits_scaling = 3.0f, attention_multiplier = 0.3f, residual_multiplier = 0.5f;
    int64_t captures() const { return int64_t(layer_indices.size()); }
    int64_t queries() const { return block / downsample; }
};

// The byte-level vocabulary's " hello", and the BPE class that stands for it
// with blank class 0.
inline constexpr int32_t kHello = 260, kHelloClass = kHello + 1;

struct Options {
    Geometry g;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;  // of the convolution kernels
    uint32_t seed = 23;
    bool frontend_tables = false;
    int32_t forced_bpe_class = -1;  // >= 0: the BPE head picks this class in every window
    bool forced_text = false;       // every slot predicts its own token
    bool all_blank = false;         // the middle CTC head calls every frame blank
    int32_t extra_tokens = 0;       // control tokens appended to the vocabulary (room for a large BPE head)
};

// The byte-level vocabulary, with `extra` control tokens after its own.
inline void add_vocabulary(fixture::ModelSpec& s, int32_t extra) {
    fixture::add_byte_bpe_vocabulary(s);
    if (extra <= 0) return;
    auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
    auto types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    for (int32_t i = 0; i < extra; ++i) {
        tokens.push_back("<|extra_" + std::to_string(i) + "|>");
        types.push_back(3);  // control
    }
    s.set("tokenizer.ggml.tokens", tokens).set("tokenizer.ggml.token_type", types);
}

inline int32_t end_id(const fixture::ModelSpec& s) {
    return int32_t(std::get<uint32_t>(*s.value("tokenizer.ggml.eos_token_id")));
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g, int64_t vocab, int32_t eos) {
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", d = "stt.granite_nar.text.";
    s.set("general.architecture", std::string("granite_speech_nar"))
        .set(e + "bpe_output_dim", uint32_t(g.bpe_classes))
        .set(e + "bpe_pool_window", uint32_t(g.pool_window))
        .set(e + "bpe_blank_id", uint32_t(0))
        .set(e + "self_cond_layer", uint32_t(g.n_layers / 2))
        .set(e + "layer_indices", g.layer_indices)
        .set(p + "n_layers", uint32_t(g.proj_layers))
        .set(p + "hidden", uint32_t(g.proj_hidden))
        .set(p + "mlp_ratio", uint32_t(g.proj_mlp))
        .set(p + "n_heads", uint32_t(g.proj_heads))
        .set(p + "encoder_dim", uint32_t(g.hidden))
        .set(p + "num_encoder_layers", uint32_t(g.captures()))
        .set(p + "block_size", uint32_t(g.block))
        .set(p + "downsample_rate", uint32_t(g.downsample))
        .set(p + "llm_dim", uint32_t(g.dec_hidden))
        .set(p + "layernorm_eps", g.proj_eps)
        .set(p + "attn_bias", true)
        .set(p + "mlp_bias", true)
        .set("stt.granite_nar.scale_projected_embeddings", true)
        .set(d + "hidden", uint32_t(g.dec_hidden))
        .set(d + "intermediate", uint32_t(g.dec_inner))
        .set(d + "tie_word_embeddings", true)
        .set(d + "embedding_multiplier", g.embedding_multiplier)
        .set(d + "logits_scaling", g.logits_scaling)
        .set(d + "attention_multiplier", g.attention_multiplier)
        .set(d + "residual_multiplier", g.residual_multiplier)
        .set(d + "bos_id", uint32_t(0))
        .set(d + "eos_id", uint32_t(eos))
        .set(d + "pad_id", uint32_t(0));
    granite_model_fixture::add_encoder_keys(s, e, g);
    granite_model_fixture::add_text_keys(s, d, g, vocab);
    granite_model_fixture::add_frontend_keys(s, g);
}

inline void add_encoder(Writer& w, const Options& o) {
    const Geometry& g = o.g;
    w.linear("enc.input_linear", g.input_dim(), g.hidden);
    w.mat("enc.ctc_proj.weight", g.hidden, g.classes);
    std::vector<float> mid_bias(size_t(g.classes), 0.1f);
    if (o.all_blank) mid_bias[0] = 50.0f;
    w.model_file().add_tensor("enc.ctc_proj.bias", GGML_TYPE_F32, {g.classes}, fixture::Fill::given(mid_bias));
    w.linear("enc.ctc_bypass", g.classes, g.hidden);
    if (g.bpe_classes > 0 && o.forced_bpe_class < 0) w.linear("enc.ctc_bpe", g.hidden, g.bpe_classes);
    if (g.bpe_classes > 0 && o.forced_bpe_class >= 0) {
        std::vector<float> bias(size_t(g.bpe_classes), 0.0f);
        bias[size_t(o.forced_bpe_class)] = 10.0f;
        w.zero_mat("enc.ctc_bpe.weight", g.hidden, g.bpe_classes);
        w.model_file().add_tensor("enc.ctc_bpe.bias", GGML_TYPE_F32, {g.bpe_classes}, fixture::Fill::given(bias));
    }
    for (int64_t i = 0; i < g.n_layers; ++i) granite_model_fixture::add_encoder_block(w, g, i, '_');
}

inline void add_projector(Writer& w, const Geometry& g) {
    const int64_t p = g.proj_hidden;
    w.linear("prj.layer_projector", g.hidden * g.captures(), p);
    w.norm("prj.out_norm", p);
    w.linear("prj.out_linear", p, g.dec_hidden);
    w.random("prj.query", GGML_TYPE_F32, {p, g.queries(), 1}, 0.5f);
    w.random("prj.window_positions", GGML_TYPE_F32, {p, g.block, 1}, 0.5f);
    for (int64_t i = 0; i < g.captures(); ++i)
        w.vec("prj.layer_norms." + std::to_string(i) + ".weight", g.hidden, 0.2f, 1.0f);
    for (int64_t i = 0; i < g.captures(); ++i)
        w.vec("prj.layer_norms." + std::to_string(i) + ".bias", g.hidden, 0.2f, 0.0f);
    for (int64_t i = 0; i < g.proj_layers; ++i) {
        const std::string b = "prj.blocks." + std::to_string(i) + ".";
        w.norm(b + "norm_attn", p);
        for (const char* m : {"cross_attn_q", "cross_attn_k", "cross_attn_v", "cross_attn_o"}) w.linear(b + m, p, p);
        w.norm(b + "norm_ffn", p);
        w.linear(b + "ffn_fc1", p, g.proj_mlp * p);
        w.linear(b + "ffn_fc2", g.proj_mlp * p, p);
    }
}

// Every token's embedding zero but the filler's and the forced token's, each
// on an axis of its own.
inline std::vector<float> chain_embeddings(const Geometry& g, int64_t vocab, const std::vector<int32_t>& tokens) {
    std::vector<float> rows(size_t(vocab * g.dec_hidden), 0.0f);
    for (size_t i = 0; i < tokens.size(); ++i) rows[size_t(tokens[i] * g.dec_hidden) + i] = 1.0f;
    return rows;
}

inline void add_text_model(Writer& w, const Options& o, int64_t vocab, int32_t eos) {
    const Geometry& g = o.g;
    const int64_t d = g.dec_hidden;
    if (o.forced_text) {
        const std::vector<int32_t> tokens = {eos, o.forced_bpe_class - 1};
        w.model_file().add_tensor("dec.token_embd.weight", w.matrix_type(d), {d, vocab},
                                  fixture::Fill::given(chain_embeddings(g, vocab, tokens)));
    } else {
        w.mat("dec.token_embd.weight", d, vocab);
    }
    for (int64_t i = 0; i < g.dec_layers; ++i) granite_model_fixture::add_text_block(w, g, i, o.forced_text);
    w.vec("dec.output_norm.weight", d, 0.2f, 1.0f);
}

inline fixture::ModelSpec make_file(const Options& o = {}) {
    fixture::ModelSpec s;
    const Geometry& g = o.g;
    add_vocabulary(s, o.extra_tokens);
    const int64_t vocab = vocabulary_size(s);
    const int32_t eos = end_id(s);
    add_keys(s, g, vocab, eos);
    uint32_t seed = o.seed * 1000;
    Writer w(s, o.matrix_type, o.kernel_type, seed);
    add_encoder(w, o);
    add_projector(w, g);
    add_text_model(w, o, vocab, eos);
    if (o.frontend_tables) granite_model_fixture::add_frontend_tables(s, g, seed);
    return s;
}

// The forced text: a one-token hypothesis of " hello" that the text pass
// keeps.
inline Options forced_hello() {
    Options o;
    o.g.bpe_classes = kHelloClass + 1;
    o.forced_bpe_class = kHelloClass;
    o.forced_text = true;
    return o;
}

}  // namespace granite_nar_fixture
