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

namespace granite_nar_fixture {

struct Geometry {
    int64_t mels = 8;
    int64_t hidden = 16, heads = 2, head_dim = 8, ff_mult = 2, kernel = 3, expansion = 2;
    int64_t context = 4, max_pos = 8, n_layers = 3, classes = 8;
    int64_t bpe_classes = 12, pool_window = 2;
    std::vector<int32_t> layer_indices = {1, -1};
    int64_t proj_hidden = 16, proj_heads = 2, proj_mlp = 2, proj_layers = 1, block = 6, downsample = 2;
    float proj_eps = 1e-5f;
    int64_t dec_hidden = 16, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, dec_inner = 32, dec_layers = 2;
    int64_t positions = 1024;
    float embedding_multiplier = 2.0f, logits_scaling = 3.0f, attention_multiplier = 0.3f, residual_multiplier = 0.5f;
    int64_t n_fft = 256, win = 200, hop = 160;
    int64_t input_dim() const { return 2 * mels; }
    int64_t inner() const { return expansion * hidden; }
    int64_t ff() const { return ff_mult * hidden; }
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

inline int64_t vocabulary_size(const fixture::ModelSpec& s) {
    return int64_t(std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens")).size());
}

inline int32_t end_id(const fixture::ModelSpec& s) {
    return int32_t(std::get<uint32_t>(*s.value("tokenizer.ggml.eos_token_id")));
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g, int64_t vocab, int32_t eos) {
    const std::string e = "stt.granite_nar.encoder.", p = "stt.granite_nar.projector.", d = "stt.granite_nar.text.",
                      f = "stt.frontend.";
    s.set("general.architecture", std::string("granite_speech_nar"))
        .set(e + "n_layers", uint32_t(g.n_layers))
        .set(e + "hidden", uint32_t(g.hidden))
        .set(e + "n_heads", uint32_t(g.heads))
        .set(e + "head_dim", uint32_t(g.head_dim))
        .set(e + "input_dim", uint32_t(g.input_dim()))
        .set(e + "output_dim", uint32_t(g.classes))
        .set(e + "bpe_output_dim", uint32_t(g.bpe_classes))
        .set(e + "bpe_pool_window", uint32_t(g.pool_window))
        .set(e + "bpe_blank_id", uint32_t(0))
        .set(e + "self_cond_layer", uint32_t(g.n_layers / 2))
        .set(e + "feedforward_mult", uint32_t(g.ff_mult))
        .set(e + "conv_kernel_size", uint32_t(g.kernel))
        .set(e + "conv_expansion", uint32_t(g.expansion))
        .set(e + "max_pos_emb", uint32_t(g.max_pos))
        .set(e + "context_size", uint32_t(g.context))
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
        .set(d + "n_layers", uint32_t(g.dec_layers))
        .set(d + "hidden", uint32_t(g.dec_hidden))
        .set(d + "intermediate", uint32_t(g.dec_inner))
        .set(d + "n_heads", uint32_t(g.dec_heads))
        .set(d + "n_kv_heads", uint32_t(g.dec_kv_heads))
        .set(d + "head_dim", uint32_t(g.dec_head_dim))
        .set(d + "hidden_act", std::string("silu"))
        .set(d + "rms_norm_eps", 1e-5f)
        .set(d + "rope_theta", 10000.0f)
        .set(d + "max_position_embeddings", uint32_t(g.positions))
        .set(d + "tie_word_embeddings", true)
        .set(d + "vocab_size", uint32_t(vocab))
        .set(d + "embedding_multiplier", g.embedding_multiplier)
        .set(d + "logits_scaling", g.logits_scaling)
        .set(d + "attention_multiplier", g.attention_multiplier)
        .set(d + "residual_multiplier", g.residual_multiplier)
        .set(d + "bos_id", uint32_t(0))
        .set(d + "eos_id", uint32_t(eos))
        .set(d + "pad_id", uint32_t(0))
        .set(f + "type", std::string("mel"))
        .set(f + "sample_rate", uint32_t(16000))
        .set(f + "num_mels", uint32_t(g.mels))
        .set(f + "n_fft", uint32_t(g.n_fft))
        .set(f + "win_length", uint32_t(g.win))
        .set(f + "hop_length", uint32_t(g.hop))
        .set(f + "window", std::string("hann_periodic"))
        .set(f + "normalize", std::string("per_utterance"));
}

// The matrix type for rows of `in` values: F16 where a quantised type's
// blocks do not fit the rows.
inline ggml_type matrix_type(const Options& o, int64_t in) {
    return in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F16;
}

// Adds tensors with their own random fills.
class Writer {
public:
    Writer(fixture::ModelSpec& s, const Options& o, uint32_t& seed) : s_(s), o_(o), seed_(seed) {}
    void vec(const std::string& name, int64_t len, float scale, float offset) {
        s_.add_tensor(name, GGML_TYPE_F32, {len}, fixture::Fill::random(++seed_, scale, offset));
    }
    void mat(const std::string& name, int64_t in, int64_t out) {
        s_.add_tensor(name, matrix_type(o_, in), {in, out},
                      fixture::Fill::random(++seed_, 1.0f / std::sqrt(float(in))));
    }
    void zero_mat(const std::string& name, int64_t in, int64_t out) {
        s_.add_tensor(name, matrix_type(o_, in), {in, out}, fixture::Fill::constant(0.0f));
    }
    void linear(const std::string& name, int64_t in, int64_t out) {
        mat(name + ".weight", in, out);
        vec(name + ".bias", out, 0.2f, 0.0f);
    }
    void norm(const std::string& name, int64_t len) {
        vec(name + ".weight", len, 0.2f, 1.0f);
        vec(name + ".bias", len, 0.2f, 0.0f);
    }
    void kernel(const std::string& name, std::vector<int64_t> shape, float scale, ggml_type type = GGML_TYPE_F32) {
        s_.add_tensor(name, type, std::move(shape), fixture::Fill::random(++seed_, scale));
    }
    ggml_type kernel_type() const { return o_.kernel_type; }
    fixture::ModelSpec& model_file() { return s_; }

private:
    fixture::ModelSpec& s_;
    const Options& o_;
    uint32_t& seed_;
};

inline void add_encoder_block(Writer& w, const Geometry& g, int64_t i) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    const int64_t h = g.hidden, a = g.heads * g.head_dim, c = g.inner();
    w.norm(p + "norm_ff1", h);
    w.linear(p + "ff1_up", h, g.ff());
    w.linear(p + "ff1_down", g.ff(), h);
    w.norm(p + "norm_attn", h);
    w.mat(p + "attn_q.weight", h, a);
    w.mat(p + "attn_kv.weight", h, 2 * a);
    w.linear(p + "attn_out", a, h);
    w.mat(p + "attn_rel_pos_emb.weight", g.head_dim, 2 * g.max_pos + 1);
    w.norm(p + "norm_conv", h);
    w.kernel(p + "conv_pointwise1.weight", {1, h, 2 * c}, 0.25f, w.kernel_type());
    w.vec(p + "conv_pointwise1.bias", 2 * c, 0.2f, 0.0f);
    w.kernel(p + "conv_depthwise.weight", {g.kernel, 1, c}, 0.5f, w.kernel_type());
    w.vec(p + "conv_bn.weight", c, 0.2f, 1.0f);
    w.vec(p + "conv_bn.bias", c, 0.2f, 0.0f);
    w.vec(p + "conv_bn.running_mean", c, 0.2f, 0.0f);
    w.vec(p + "conv_bn.running_var", c, 0.3f, 1.0f);
    w.kernel(p + "conv_pointwise2.weight", {1, c, h}, 0.18f, w.kernel_type());
    w.vec(p + "conv_pointwise2.bias", h, 0.2f, 0.0f);
    w.norm(p + "norm_ff2", h);
    w.linear(p + "ff2_up", h, g.ff());
    w.linear(p + "ff2_down", g.ff(), h);
    w.norm(p + "norm_post", h);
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
    for (int64_t i = 0; i < g.n_layers; ++i) add_encoder_block(w, g, i);
}

inline void add_projector(Writer& w, const Geometry& g) {
    const int64_t p = g.proj_hidden;
    w.linear("prj.layer_projector", g.hidden * g.captures(), p);
    w.norm("prj.out_norm", p);
    w.linear("prj.out_linear", p, g.dec_hidden);
    w.kernel("prj.query", {p, g.queries(), 1}, 0.5f);
    w.kernel("prj.window_positions", {p, g.block, 1}, 0.5f);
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
    const int64_t d = g.dec_hidden, q = g.dec_heads * g.dec_head_dim, kv = g.dec_kv_heads * g.dec_head_dim;
    if (o.forced_text) {
        const std::vector<int32_t> tokens = {eos, o.forced_bpe_class - 1};
        w.model_file().add_tensor("dec.token_embd.weight", matrix_type(o, d), {d, vocab},
                                  fixture::Fill::given(chain_embeddings(g, vocab, tokens)));
    } else {
        w.mat("dec.token_embd.weight", d, vocab);
    }
    for (int64_t i = 0; i < g.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        w.vec(b + "norm_attn.weight", d, 0.2f, 1.0f);
        w.vec(b + "norm_ffn.weight", d, 0.2f, 1.0f);
        w.mat(b + "attn.q.weight", d, q);
        w.mat(b + "attn.k.weight", d, kv);
        w.mat(b + "attn.v.weight", d, kv);
        if (o.forced_text)
            w.zero_mat(b + "attn.o.weight", q, d);
        else
            w.mat(b + "attn.o.weight", q, d);
        w.mat(b + "ffn.gate.weight", d, g.dec_inner);
        w.mat(b + "ffn.up.weight", d, g.dec_inner);
        if (o.forced_text)
            w.zero_mat(b + "ffn.down.weight", g.dec_inner, d);
        else
            w.mat(b + "ffn.down.weight", g.dec_inner, d);
    }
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
    Writer w(s, o, seed);
    add_encoder(w, o);
    add_projector(w, g);
    add_text_model(w, o, vocab, eos);
    if (o.frontend_tables) {
        // Positive band weights and a positive window: every band sees energy.
        s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {g.n_fft / 2 + 1, g.mels},
                     fixture::Fill::random(++seed, 0.05f, 0.05f));
        s.add_tensor("frontend.window", GGML_TYPE_F32, {g.win}, fixture::Fill::random(++seed, 0.5f, 0.5f));
    }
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
