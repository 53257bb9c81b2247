// Tiny Granite speech model files for tests, fuzz seeds and benchmarks, and
// plain double-precision references of the encoder and the projector.
//
// The tiny geometry: 8 mel bands stacked by two (rows of 16); encoder width
// 16, 2 heads of 8, feed-forward 32, convolution inner width 32 and kernel 3,
// context 4, relative positions up to 8, 3 blocks, 8 CTC classes, the output
// after block 1 joined to the last (projector input 32 wide); projector
// width 16, 2 heads, inner 32, 2 blocks, windows of 6 frames giving 3
// embeddings each; decoder width 16, 2 query and 1 key-value heads of 8,
// inner 32, 2 blocks, 1024 positions. The vocabulary is the fixture's
// byte-level BPE one with the "granite" pre-tokenizer and Granite's five
// pieces added, "<|end_of_text|>" the end of stream.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "attention_reference.h"
#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"
#include "granite_conformer_reference.h"

namespace granite_speech_fixture {

struct Geometry {
    int64_t mels = 8;
    int64_t hidden = 16, heads = 2, head_dim = 8, ff_mult = 2, kernel = 3, expansion = 2;
    int64_t context = 4, max_pos = 8, n_layers = 3, classes = 8;
    std::vector<int32_t> cat = {1};
    int64_t proj_hidden = 16, proj_heads = 2, proj_inner = 32, proj_layers = 2;
    int64_t window = 6, downsample = 2;
    float proj_eps = 1e-12f;
    int64_t dec_hidden = 16, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, dec_inner = 32, dec_layers = 2;
    int64_t positions = 1024;
    int64_t vocab = 0;  // at least this many tokens: unused control pieces pad the vocabulary
    int64_t n_fft = 256, win = 200, hop = 160;
    int64_t input_dim() const { return 2 * mels; }
    int64_t inner() const { return expansion * hidden; }
    int64_t ff() const { return ff_mult * hidden; }
    int64_t encoder_out() const { return hidden * (1 + int64_t(cat.size())); }
};

struct Options {
    Geometry g;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 17;
    bool tied_head = false;
    bool role_pieces = true;
    std::string variant;  // "" leaves stt.variant out
    bool word_timestamps = false;
    bool diarization = false;
    bool transcript_prefix = false;
    bool vocabulary = false;
};

// A model of `variant` advertising word timestamps and speaker attribution
// as asked.
inline Options with_tasks(bool word_timestamps, bool diarization, std::string variant = "") {
    Options o;
    o.variant = std::move(variant);
    o.word_timestamps = word_timestamps;
    o.diarization = diarization;
    return o;
}

inline const char* const kGranitePieces[] = {"<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>",
                                             "<|end_of_role|>"};

// The byte-level vocabulary, padded with unused control pieces to at least
// `size` tokens, with Granite's pieces last; without the role pieces when
// `roles` is false.
inline void add_vocabulary(fixture::ModelSpec& s, bool roles, int64_t size = 0) {
    fixture::add_byte_bpe_vocabulary(s);
    auto tokens = std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens"));
    auto types = std::get<std::vector<int32_t>>(*s.value("tokenizer.ggml.token_type"));
    const int64_t pieces = roles ? 5 : 3;
    while (int64_t(tokens.size()) + pieces < size) {
        tokens.push_back("<|unused_" + std::to_string(tokens.size()) + "|>");
        types.push_back(3);  // control
    }
    for (const char* piece : kGranitePieces) {
        if (!roles && std::string(piece).find("role") != std::string::npos) continue;
        tokens.emplace_back(piece);
        types.push_back(3);  // control
    }
    const auto eos = std::find(tokens.begin(), tokens.end(), "<|end_of_text|>") - tokens.begin();
    s.set("tokenizer.ggml.pre", std::string("granite"))
        .set("tokenizer.ggml.tokens", tokens)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.eos_token_id", uint32_t(eos))
        .set("tokenizer.chat_template",
             std::string("{% for m in messages %}<|start_of_role|>{{ m.role }}<|end_of_role|>{{ m.content }}"
                         "<|end_of_text|>{% endfor %}"));
}

inline int64_t vocabulary_size(const fixture::ModelSpec& s) {
    return int64_t(std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens")).size());
}

inline void add_keys(fixture::ModelSpec& s, const Geometry& g, int64_t vocab, bool tied) {
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.",
                      f = "stt.frontend.";
    s.set("general.architecture", std::string("granite_speech"))
        .set(e + "n_layers", uint32_t(g.n_layers))
        .set(e + "hidden", uint32_t(g.hidden))
        .set(e + "n_heads", uint32_t(g.heads))
        .set(e + "head_dim", uint32_t(g.head_dim))
        .set(e + "input_dim", uint32_t(g.input_dim()))
        .set(e + "output_dim", uint32_t(g.classes))
        .set(e + "feedforward_mult", uint32_t(g.ff_mult))
        .set(e + "conv_kernel_size", uint32_t(g.kernel))
        .set(e + "conv_expansion", uint32_t(g.expansion))
        .set(e + "max_pos_emb", uint32_t(g.max_pos))
        .set(e + "context_size", uint32_t(g.context))
        .set(p + "n_layers", uint32_t(g.proj_layers))
        .set(p + "hidden", uint32_t(g.proj_hidden))
        .set(p + "intermediate", uint32_t(g.proj_inner))
        .set(p + "n_heads", uint32_t(g.proj_heads))
        .set(p + "encoder_hidden_size", uint32_t(g.encoder_out()))
        .set(p + "cross_attn_frequency", uint32_t(1))
        .set(p + "hidden_act", std::string("gelu"))
        .set(p + "layer_norm_eps", g.proj_eps)
        .set(p + "max_pos_emb", uint32_t(2048))
        .set(p + "position_embedding_type", std::string("absolute"))
        .set(d + "n_layers", uint32_t(g.dec_layers))
        .set(d + "hidden_size", uint32_t(g.dec_hidden))
        .set(d + "intermediate_size", uint32_t(g.dec_inner))
        .set(d + "n_heads", uint32_t(g.dec_heads))
        .set(d + "n_kv_heads", uint32_t(g.dec_kv_heads))
        .set(d + "head_dim", uint32_t(g.dec_head_dim))
        .set(d + "hidden_act", std::string("silu"))
        .set(d + "rms_norm_eps", 1e-5f)
        .set(d + "rope_theta", 10000.0f)
        .set(d + "max_position_embeddings", uint32_t(g.positions))
        .set(d + "vocab_size", uint32_t(vocab))
        .set(d + "embedding_multiplier", 12.0f)
        .set(d + "logits_scaling", 8.0f)
        .set(d + "attention_multiplier", 0.125f)
        .set(d + "residual_multiplier", 0.22f)
        .set("stt.granite.audio_token_id", uint32_t(vocab - 5))
        .set("stt.granite.downsample_rate", uint32_t(g.downsample))
        .set("stt.granite.window_size", uint32_t(g.window))
        .set(f + "type", std::string("mel"))
        .set(f + "num_mels", uint32_t(g.mels))
        .set(f + "sample_rate", uint32_t(16000))
        .set(f + "n_fft", uint32_t(g.n_fft))
        .set(f + "win_length", uint32_t(g.win))
        .set(f + "hop_length", uint32_t(g.hop))
        .set(f + "window", std::string("hann_periodic"))
        .set(f + "normalize", std::string("per_utterance"))
        .set(f + "dither", 0.0f)
        .set(f + "pre_emphasis", 0.0f)
        .set(f + "f_min", 0.0f)
        .set(f + "f_max", 8000.0f);
    if (!g.cat.empty()) s.set(e + "cat_hidden_layers", g.cat);
    if (tied) s.set(d + "tie_word_embeddings", true);
}

// The matrix type for rows of `in` values: F16 where a quantised type's
// blocks do not fit the rows.
inline ggml_type matrix_type(const Options& o, int64_t in) {
    return in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F16;
}

// Adds tensors under one name prefix with fresh seeds.
class Writer {
public:
    Writer(fixture::ModelSpec& s, const Options& o, uint32_t& seed) : s_(s), o_(o), seed_(seed) {}
    void vec(const std::string& name, int64_t len, float scale = 0.2f, float offset = 0.0f) {
        s_.add_tensor(name, GGML_TYPE_F32, {len}, fixture::Fill::random(++seed_, scale, offset));
    }
    void norm(const std::string& name, int64_t len) {
        vec(name + ".weight", len, 0.2f, 1.0f);
        vec(name + ".bias", len);
    }
    void mat(const std::string& name, int64_t in, int64_t out) {
        s_.add_tensor(name, matrix_type(o_, in), {in, out},
                      fixture::Fill::random(++seed_, 1.0f / std::sqrt(float(in))));
    }
    void linear(const std::string& name, int64_t in, int64_t out) {
        mat(name + ".weight", in, out);
        vec(name + ".bias", out);
    }
    void kernel(const std::string& name, std::vector<int64_t> shape, float scale) {
        s_.add_tensor(name, o_.kernel_type, std::move(shape), fixture::Fill::random(++seed_, scale));
    }

private:
    fixture::ModelSpec& s_;
    const Options& o_;
    uint32_t& seed_;
};

inline void add_encoder_block(Writer& w, const Geometry& g, int64_t block) {
    const std::string p = "enc.blocks." + std::to_string(block) + ".";
    const int64_t h = g.hidden, a = g.heads * g.head_dim, c = g.inner();
    w.norm(p + "norm_ff1", h);
    w.linear(p + "ff1.up", h, g.ff());
    w.linear(p + "ff1.down", g.ff(), h);
    w.norm(p + "norm_attn", h);
    w.mat(p + "attn.q.weight", h, a);
    w.mat(p + "attn.kv.weight", h, 2 * a);
    w.linear(p + "attn.out", a, h);
    w.mat(p + "attn.rel_pos_emb.weight", g.head_dim, 2 * g.max_pos + 1);
    w.norm(p + "norm_conv", h);
    w.kernel(p + "conv.pointwise1.weight", {1, h, 2 * c}, 0.25f);
    w.vec(p + "conv.pointwise1.bias", 2 * c);
    w.kernel(p + "conv.depthwise.weight", {g.kernel, 1, c}, 0.5f);
    w.vec(p + "conv.bn.weight", c, 0.2f, 1.0f);
    w.vec(p + "conv.bn.bias", c);
    w.vec(p + "conv.bn.running_mean", c);
    w.vec(p + "conv.bn.running_var", c, 0.3f, 1.0f);
    w.kernel(p + "conv.pointwise2.weight", {1, c, h}, 0.18f);
    w.vec(p + "conv.pointwise2.bias", h);
    w.norm(p + "norm_ff2", h);
    w.linear(p + "ff2.up", h, g.ff());
    w.linear(p + "ff2.down", g.ff(), h);
    w.norm(p + "norm_post", h);
}

inline void add_qformer_block(Writer& w, const Geometry& g, int64_t block) {
    const std::string p = "proj.qformer.blocks." + std::to_string(block) + ".";
    const int64_t ph = g.proj_hidden, width = g.encoder_out();
    for (const char* part : {"q", "k", "v", "out"}) w.linear(p + "self_attn." + part, ph, ph);
    w.norm(p + "norm_self_attn", ph);
    w.linear(p + "cross_attn.q", ph, ph);
    w.linear(p + "cross_attn.k", width, ph);
    w.linear(p + "cross_attn.v", width, ph);
    w.linear(p + "cross_attn.out", ph, ph);
    w.norm(p + "norm_cross_attn", ph);
    w.linear(p + "ffn.up", ph, g.proj_inner);
    w.linear(p + "ffn.down", g.proj_inner, ph);
    w.norm(p + "norm_ffn", ph);
}

inline void add_decoder_block(Writer& w, const Geometry& g, int64_t block) {
    const std::string p = "dec.blocks." + std::to_string(block) + ".";
    const int64_t d = g.dec_hidden, q = g.dec_heads * g.dec_head_dim, kv = g.dec_kv_heads * g.dec_head_dim;
    w.vec(p + "norm_attn.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_ffn.weight", d, 0.2f, 1.0f);
    w.mat(p + "attn.q.weight", d, q);
    w.mat(p + "attn.k.weight", d, kv);
    w.mat(p + "attn.v.weight", d, kv);
    w.mat(p + "attn.o.weight", q, d);
    w.mat(p + "ffn.gate.weight", d, g.dec_inner);
    w.mat(p + "ffn.up.weight", d, g.dec_inner);
    w.mat(p + "ffn.down.weight", g.dec_inner, d);
}

inline fixture::ModelSpec make_file(const Options& o = {}) {
    fixture::ModelSpec s;
    const Geometry& g = o.g;
    add_vocabulary(s, o.role_pieces, g.vocab);
    const int64_t vocab = vocabulary_size(s);
    add_keys(s, g, vocab, o.tied_head);
    if (!o.variant.empty()) s.set("stt.variant", o.variant);
    if (o.word_timestamps) s.set("stt.capability.word_timestamps", true);
    if (o.diarization) s.set("stt.capability.speaker_diarization", true);
    if (o.transcript_prefix) s.set("stt.capability.transcript_prefix", true);
    if (o.vocabulary) s.set("stt.capability.vocabulary", true);
    uint32_t seed = o.seed * 1000;
    Writer w(s, o, seed);
    w.linear("enc.input_linear", g.input_dim(), g.hidden);
    w.linear("enc.ctc_proj", g.hidden, g.classes);
    w.linear("enc.ctc_bypass", g.classes, g.hidden);
    for (int64_t i = 0; i < g.n_layers; ++i) add_encoder_block(w, g, i);
    s.add_tensor("proj.query", matrix_type(o, g.proj_hidden), {g.proj_hidden, 3, 1},
                 fixture::Fill::random(++seed, 1.0f));
    w.linear("proj.linear", g.proj_hidden, g.dec_hidden);
    w.norm("proj.qformer.final_norm", g.proj_hidden);
    for (int64_t i = 0; i < g.proj_layers; ++i) add_qformer_block(w, g, i);
    w.mat("dec.token_embd.weight", g.dec_hidden, vocab);
    for (int64_t i = 0; i < g.dec_layers; ++i) add_decoder_block(w, g, i);
    w.vec("dec.output_norm.weight", g.dec_hidden, 0.2f, 1.0f);
    if (!o.tied_head) w.mat("dec.output.weight", g.dec_hidden, vocab);
    // Positive band weights and a positive window: every band sees energy.
    s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {g.n_fft / 2 + 1, g.mels},
                 fixture::Fill::random(++seed, 0.05f, 0.05f));
    s.add_tensor("frontend.window", GGML_TYPE_F32, {g.win}, fixture::Fill::random(++seed, 0.5f, 0.5f));
    return s;
}

// The encoder's and the projector's math in index form, one clip at a time.
// Frames are stored frame-major; a weight [in, out] is w[o * in + i].
class Reference {
public:
    Reference(const fixture::ModelSpec& s, const Geometry& g) : s_(s), g_(g) {}

    // The encoder output [W, T] of T stacked rows.
    ref::Values encoder(const std::vector<float>& features) const {
        const int64_t h = g_.hidden;
        ref::Values x = linear("enc.input_linear", ref::Values(features.begin(), features.end()), g_.input_dim(), h);
        const granite_ref::Geometry bg{h,          g_.heads,  g_.head_dim, g_.context,
                                       g_.max_pos, g_.kernel, g_.inner(),  g_.ff()};
        std::vector<ref::Values> captures;
        for (int64_t i = 0; i < g_.n_layers; ++i) {
            x = granite_ref::block(block(i), bg, x, 1);
            if (std::find(g_.cat.begin(), g_.cat.end(), int32_t(i + 1)) != g_.cat.end()) captures.push_back(x);
            if (i == g_.n_layers / 2 - 1) x = ref::add(x, injection(x));
        }
        captures.push_back(x);
        const int64_t frames = int64_t(x.size()) / h;
        ref::Values out;
        for (int64_t t = 0; t < frames; ++t) {
            for (const ref::Values& part : captures)
                out.insert(out.end(), part.begin() + t * h, part.begin() + (t + 1) * h);
        }
        return out;
    }

    // The audio embeddings [D, 3 × windows] of an encoder output [W, T].
    ref::Values projector(const std::vector<float>& encoded) const {
        const int64_t width = g_.encoder_out(), ph = g_.proj_hidden;
        const int64_t frames = int64_t(encoded.size()) / width, windows = (frames + g_.window - 1) / g_.window;
        ref::Values padded(encoded.begin(), encoded.end());
        padded.resize(size_t(windows * g_.window * width), 0.0);
        const ref::Values norm_w = values("proj.qformer.final_norm.weight"),
                          norm_b = values("proj.qformer.final_norm.bias");
        const ref::Values queries = ref::layer_norm(values("proj.query"), norm_w, &norm_b, ph, g_.proj_eps);
        ref::Values rows;
        for (int64_t win = 0; win < windows; ++win) {
            const ref::Values window = ref::frames_of(padded, width, win * g_.window, g_.window);
            ref::Values x = queries;
            for (int64_t b = 0; b < g_.proj_layers; ++b) x = qformer_block(b, x, window);
            rows.insert(rows.end(), x.begin(), x.end());
        }
        return linear("proj.linear", rows, ph, g_.dec_hidden);
    }

private:
    ref::Values values(const std::string& name) const {
        const std::vector<float> v = s_.stored_values(name);
        return ref::Values(v.begin(), v.end());
    }
    ref::Values linear(const std::string& name, const ref::Values& x, int64_t in, int64_t out) const {
        const ref::Values bias = values(name + ".bias");
        return ref::linear(values(name + ".weight"), &bias, x, in, out);
    }
    ref::Values norm(const std::string& name, const ref::Values& x, int64_t width) const {
        const ref::Values bias = values(name + ".bias");
        return ref::layer_norm(x, values(name + ".weight"), &bias, width, g_.proj_eps);
    }
    // Softmax attention of every query over all keys, per head.
    ref::Values attention(const ref::Values& q, const ref::Values& k, const ref::Values& v) const {
        return ref::multi_head_attention(q, k, v, g_.proj_hidden, g_.proj_heads);
    }
    ref::Values qformer_block(int64_t b, const ref::Values& x, const ref::Values& frames) const {
        const std::string p = "proj.qformer.blocks." + std::to_string(b) + ".";
        const int64_t ph = g_.proj_hidden, width = g_.encoder_out();
        const ref::Values self = attention(linear(p + "self_attn.q", x, ph, ph), linear(p + "self_attn.k", x, ph, ph),
                                           linear(p + "self_attn.v", x, ph, ph));
        const ref::Values x1 = norm(p + "norm_self_attn", ref::add(linear(p + "self_attn.out", self, ph, ph), x), ph);
        const ref::Values cross =
            attention(linear(p + "cross_attn.q", x1, ph, ph), linear(p + "cross_attn.k", frames, width, ph),
                      linear(p + "cross_attn.v", frames, width, ph));
        const ref::Values x2 =
            norm(p + "norm_cross_attn", ref::add(linear(p + "cross_attn.out", cross, ph, ph), x1), ph);
        ref::Values inner = linear(p + "ffn.up", x2, ph, g_.proj_inner);
        for (double& value : inner) value = 0.5 * value * (1.0 + std::erf(value / std::sqrt(2.0)));
        return norm(p + "norm_ffn", ref::add(linear(p + "ffn.down", inner, g_.proj_inner, ph), x2), ph);
    }
    ref::Values injection(const ref::Values& x) const {
        return granite_ref::ctc_injection(x, values("enc.ctc_proj.weight"), values("enc.ctc_proj.bias"),
                                          values("enc.ctc_bypass.weight"), values("enc.ctc_bypass.bias"), g_.hidden,
                                          g_.classes);
    }
    granite_ref::BlockValues block(int64_t i) const {
        return granite_ref::block_values([this](const std::string& name) { return values(name); },
                                         {"enc.blocks.", "up", "down", "norm_post"}, i);
    }
    const fixture::ModelSpec& s_;
    Geometry g_;
};

}  // namespace granite_speech_fixture
