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
#include "granite_model_fixture.h"

namespace granite_speech_fixture {

using granite_model_fixture::vocabulary_size;
using granite_model_fixture::Writer;

struct Geometry : granite_model_fixture::Geometry {
    std::vector<int32_t> cat = {1};
    int64_t proj_hidden = 16, proj_heads = 2, proj_inner = 32, proj_layers = 2;
    int64_t window = 6, downsample = 2;
    float proj_eps = 1e-12f;
    int64_t vocab = 0;  // at least this many tokens: unused control pieces pad the vocabulary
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

inline void add_keys(fixture::ModelSpec& s, const Geometry& g, int64_t vocab, bool tied) {
    const std::string e = "stt.granite.encoder.", p = "stt.granite.projector.", d = "stt.granite.decoder.",
                      f = "stt.frontend.";
    s.set("general.architecture", std::string("granite_speech"))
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
        .set(d + "hidden_size", uint32_t(g.dec_hidden))
        .set(d + "intermediate_size", uint32_t(g.dec_inner))
        .set(d + "embedding_multiplier", 12.0f)
        .set(d + "logits_scaling", 8.0f)
        .set(d + "attention_multiplier", 0.125f)
        .set(d + "residual_multiplier", 0.22f)
        .set("stt.granite.audio_token_id", uint32_t(vocab - 5))
        .set("stt.granite.downsample_rate", uint32_t(g.downsample))
        .set("stt.granite.window_size", uint32_t(g.window))
        .set(f + "dither", 0.0f)
        .set(f + "pre_emphasis", 0.0f)
        .set(f + "f_min", 0.0f)
        .set(f + "f_max", 8000.0f);
    granite_model_fixture::add_encoder_keys(s, e, g);
    granite_model_fixture::add_text_keys(s, d, g, vocab);
    granite_model_fixture::add_frontend_keys(s, g);
    if (!g.cat.empty()) s.set(e + "cat_hidden_layers", g.cat);
    if (tied) s.set(d + "tie_word_embeddings", true);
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
    Writer w(s, o.matrix_type, o.kernel_type, seed);
    w.linear("enc.input_linear", g.input_dim(), g.hidden);
    w.linear("enc.ctc_proj", g.hidden, g.classes);
    w.linear("enc.ctc_bypass", g.classes, g.hidden);
    for (int64_t i = 0; i < g.n_layers; ++i) granite_model_fixture::add_encoder_block(w, g, i, '.');
    w.random("proj.query", w.matrix_type(g.proj_hidden), {g.proj_hidden, 3, 1}, 1.0f);
    w.linear("proj.linear", g.proj_hidden, g.dec_hidden);
    w.norm("proj.qformer.final_norm", g.proj_hidden);
    for (int64_t i = 0; i < g.proj_layers; ++i) add_qformer_block(w, g, i);
    w.mat("dec.token_embd.weight", g.dec_hidden, vocab);
    for (int64_t i = 0; i < g.dec_layers; ++i) granite_model_fixture::add_text_block(w, g, i, false);
    w.vec("dec.output_norm.weight", g.dec_hidden, 0.2f, 1.0f);
    if (!o.tied_head) w.mat("dec.output.weight", g.dec_hidden, vocab);
    granite_model_fixture::add_frontend_tables(s, g, seed);
    return s;
}

// The encoder's and the projector's math in index form, one clip at a time.
// Frames are stored frame-major; a weight [in, out] is w[o * in + i].
class Reference : granite_model_fixture::FileReference {
public:
    Reference(const fixture::ModelSpec& s, const Geometry& g) : FileReference(s, g.proj_eps), g_(g) {}

    // The encoder output [W, T] of T stacked rows.
    ref::Values encoder(const std::vector<float>& features) const {
        const int64_t h = g_.hidden;
        ref::Values x = linear("enc.input_linear", ref::Values(features.begin(), features.end()), g_.input_dim(), h);
        const granite_ref::Geometry bg = g_.conformer();
        std::vector<ref::Values> captures;
        for (int64_t i = 0; i < g_.n_layers; ++i) {
            x = granite_ref::block(block(i), bg, x, 1);
            if (std::find(g_.cat.begin(), g_.cat.end(), int32_t(i + 1)) != g_.cat.end()) captures.push_back(x);
            if (i == g_.n_layers / 2 - 1) x = ref::add(x, ctc_injection(x, g_.hidden, g_.classes));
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
    granite_ref::BlockValues block(int64_t i) const {
        return granite_ref::block_values([this](const std::string& name) { return values(name); },
                                         {"enc.blocks.", "up", "down", "norm_post"}, i);
    }
    Geometry g_;
};

}  // namespace granite_speech_fixture
