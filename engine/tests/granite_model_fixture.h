// What the tiny Granite model files of the tests have in common: the
// conformer encoder's and the text model's geometry, a writer of tensors
// with their own random fills, the encoder blocks and text blocks under
// their file names, the front end's keys and tables, and the reference's
// reads of a file's stored values.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "attention_reference.h"
#include "fixture/model_spec.h"
#include "granite_conformer_reference.h"

namespace granite_model_fixture {

// The tiny geometry: 8 mel bands stacked by two (rows of 16); encoder width
// 16, 2 heads of 8, feed-forward 32, convolution inner width 32 and kernel
// 3, context 4, relative positions up to 8, 3 blocks, 8 CTC classes; text
// model width 16, 2 query and 1 key-value heads of 8, inner 32, 2 blocks,
// 1024 positions; window 200 and hop 160 with a 256-point transform.
struct Geometry {
    int64_t mels = 8;
    int64_t hidden = 16, heads = 2, head_dim = 8, ff_mult = 2, kernel = 3, expansion = 2;
    int64_t context = 4, max_pos = 8, n_layers = 3, classes = 8;
    int64_t dec_hidden = 16, dec_heads = 2, dec_kv_heads = 1, dec_head_dim = 8, dec_inner = 32, dec_layers = 2;
    int64_t positions = 1024;
    int64_t n_fft = 256, win = 200, hop = 160;
    int64_t input_dim() const { return 2 * mels; }
    int64_t inner() const { return expansion * hidden; }
    int64_t ff() const { return ff_mult * hidden; }
    granite_ref::Geometry conformer() const {
        return {hidden, heads, head_dim, context, max_pos, kernel, inner(), ff()};
    }
};

// The matrix type for rows of `in` values: F16 where the blocks of the
// `wanted` quantised type do not fit the rows.
inline ggml_type matrix_type(ggml_type wanted, int64_t in) {
    return in % ggml_blck_size(wanted) == 0 ? wanted : GGML_TYPE_F16;
}

// Adds tensors, each with a fill of its own seed (one after the other from
// `seed`); matrices of matrix_type, convolution kernels of kernel_type.
class Writer {
public:
    Writer(fixture::ModelSpec& s, ggml_type matrix_type, ggml_type kernel_type, uint32_t& seed)
        : s_(s), matrix_type_(matrix_type), kernel_type_(kernel_type), seed_(seed) {}
    void vec(const std::string& name, int64_t len, float scale = 0.2f, float offset = 0.0f) {
        s_.add_tensor(name, GGML_TYPE_F32, {len}, fixture::Fill::random(++seed_, scale, offset));
    }
    void norm(const std::string& name, int64_t len) {
        vec(name + ".weight", len, 0.2f, 1.0f);
        vec(name + ".bias", len);
    }
    void mat(const std::string& name, int64_t in, int64_t out) {
        s_.add_tensor(name, matrix_type(in), {in, out}, fixture::Fill::random(++seed_, 1.0f / std::sqrt(float(in))));
    }
    void zero_mat(const std::string& name, int64_t in, int64_t out) {
        s_.add_tensor(name, matrix_type(in), {in, out}, fixture::Fill::constant(0.0f));
    }
    void linear(const std::string& name, int64_t in, int64_t out) {
        mat(name + ".weight", in, out);
        vec(name + ".bias", out);
    }
    void kernel(const std::string& name, std::vector<int64_t> shape, float scale) {
        random(name, kernel_type_, std::move(shape), scale);
    }
    void random(const std::string& name, ggml_type type, std::vector<int64_t> shape, float scale) {
        s_.add_tensor(name, type, std::move(shape), fixture::Fill::random(++seed_, scale));
    }
    ggml_type matrix_type(int64_t in) const { return granite_model_fixture::matrix_type(matrix_type_, in); }
    fixture::ModelSpec& model_file() { return s_; }

private:
    fixture::ModelSpec& s_;
    ggml_type matrix_type_, kernel_type_;
    uint32_t& seed_;
};

// Conformer block `i` under "enc.blocks.<i>.", its branch joined to the
// tensor name by `join`: '.' gives "ff1.up.weight", '_' "ff1_up.weight".
inline void add_encoder_block(Writer& w, const Geometry& g, int64_t i, char join) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    const auto branch = [&](const char* head, const char* rest) { return p + head + join + rest; };
    const int64_t h = g.hidden, a = g.heads * g.head_dim, c = g.inner();
    w.norm(p + "norm_ff1", h);
    w.linear(branch("ff1", "up"), h, g.ff());
    w.linear(branch("ff1", "down"), g.ff(), h);
    w.norm(p + "norm_attn", h);
    w.mat(branch("attn", "q.weight"), h, a);
    w.mat(branch("attn", "kv.weight"), h, 2 * a);
    w.linear(branch("attn", "out"), a, h);
    w.mat(branch("attn", "rel_pos_emb.weight"), g.head_dim, 2 * g.max_pos + 1);
    w.norm(p + "norm_conv", h);
    w.kernel(branch("conv", "pointwise1.weight"), {1, h, 2 * c}, 0.25f);
    w.vec(branch("conv", "pointwise1.bias"), 2 * c);
    w.kernel(branch("conv", "depthwise.weight"), {g.kernel, 1, c}, 0.5f);
    w.vec(branch("conv", "bn.weight"), c, 0.2f, 1.0f);
    w.vec(branch("conv", "bn.bias"), c);
    w.vec(branch("conv", "bn.running_mean"), c);
    w.vec(branch("conv", "bn.running_var"), c, 0.3f, 1.0f);
    w.kernel(branch("conv", "pointwise2.weight"), {1, c, h}, 0.18f);
    w.vec(branch("conv", "pointwise2.bias"), h);
    w.norm(p + "norm_ff2", h);
    w.linear(branch("ff2", "up"), h, g.ff());
    w.linear(branch("ff2", "down"), g.ff(), h);
    w.norm(p + "norm_post", h);
}

// Text block `i` under "dec.blocks.<i>."; with `zero_outputs` its attention
// output and feed-forward down matrices are zero (the block adds nothing).
inline void add_text_block(Writer& w, const Geometry& g, int64_t i, bool zero_outputs) {
    const std::string p = "dec.blocks." + std::to_string(i) + ".";
    const int64_t d = g.dec_hidden, q = g.dec_heads * g.dec_head_dim, kv = g.dec_kv_heads * g.dec_head_dim;
    const auto output = [&](const std::string& name, int64_t in, int64_t out) {
        if (zero_outputs) {
            w.zero_mat(name, in, out);
        } else {
            w.mat(name, in, out);
        }
    };
    w.vec(p + "norm_attn.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_ffn.weight", d, 0.2f, 1.0f);
    w.mat(p + "attn.q.weight", d, q);
    w.mat(p + "attn.k.weight", d, kv);
    w.mat(p + "attn.v.weight", d, kv);
    output(p + "attn.o.weight", q, d);
    w.mat(p + "ffn.gate.weight", d, g.dec_inner);
    w.mat(p + "ffn.up.weight", d, g.dec_inner);
    output(p + "ffn.down.weight", g.dec_inner, d);
}

// The encoder keys under `e` ("stt.granite.encoder.") that every Granite
// file carries.
inline void add_encoder_keys(fixture::ModelSpec& s, const std::string& e, const Geometry& g) {
    const std::pair<const char*, int64_t> keys[] = {
        {"n_layers", g.n_layers},        {"hidden", g.hidden},           {"n_heads", g.heads},
        {"head_dim", g.head_dim},        {"input_dim", g.input_dim()},   {"output_dim", g.classes},
        {"feedforward_mult", g.ff_mult}, {"conv_kernel_size", g.kernel}, {"conv_expansion", g.expansion},
        {"max_pos_emb", g.max_pos},      {"context_size", g.context}};
    for (const auto& [key, value] : keys) s.set(e + key, uint32_t(value));
}

// The text model keys under `d` ("stt.granite.decoder.") named alike in
// every Granite file.
inline void add_text_keys(fixture::ModelSpec& s, const std::string& d, const Geometry& g, int64_t vocab) {
    s.set(d + "n_layers", uint32_t(g.dec_layers))
        .set(d + "n_heads", uint32_t(g.dec_heads))
        .set(d + "n_kv_heads", uint32_t(g.dec_kv_heads))
        .set(d + "head_dim", uint32_t(g.dec_head_dim))
        .set(d + "hidden_act", std::string("silu"))
        .set(d + "rms_norm_eps", 1e-5f)
        .set(d + "rope_theta", 10000.0f)
        .set(d + "max_position_embeddings", uint32_t(g.positions))
        .set(d + "vocab_size", uint32_t(vocab));
}

// The mel front end at 16 kHz with a periodic Hann window, each utterance
// normalised.
inline void add_frontend_keys(fixture::ModelSpec& s, const Geometry& g) {
    const std::string f = "stt.frontend.";
    s.set(f + "type", std::string("mel"))
        .set(f + "sample_rate", uint32_t(16000))
        .set(f + "num_mels", uint32_t(g.mels))
        .set(f + "n_fft", uint32_t(g.n_fft))
        .set(f + "win_length", uint32_t(g.win))
        .set(f + "hop_length", uint32_t(g.hop))
        .set(f + "window", std::string("hann_periodic"))
        .set(f + "normalize", std::string("per_utterance"));
}

// Positive band weights and a positive window: every band sees energy.
inline void add_frontend_tables(fixture::ModelSpec& s, const Geometry& g, uint32_t& seed) {
    s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {g.n_fft / 2 + 1, g.mels},
                 fixture::Fill::random(++seed, 0.05f, 0.05f));
    s.add_tensor("frontend.window", GGML_TYPE_F32, {g.win}, fixture::Fill::random(++seed, 0.5f, 0.5f));
}

inline int64_t vocabulary_size(const fixture::ModelSpec& s) {
    return int64_t(std::get<std::vector<std::string>>(*s.value("tokenizer.ggml.tokens")).size());
}

// Uniform values in [-scale, scale] from a fixed seed.
inline std::vector<float> random_values(size_t count, uint32_t seed, float scale = 1.0f) {
    return fixture::fill_values(fixture::Fill::random(seed, scale), count);
}

// A reference's reads of a model file: tensors as stored, read back as
// doubles, and the layers written from them. A weight [in, out] is
// w[o * in + i]; frames are stored frame-major.
class FileReference {
protected:
    explicit FileReference(const fixture::ModelSpec& s, double norm_eps = 1e-5) : s_(s), norm_eps_(norm_eps) {}

    ref::Values values(const std::string& name) const {
        const std::vector<float> v = s_.stored_values(name);
        return ref::Values(v.begin(), v.end());
    }
    // x·weight + bias of the tensors "<name>.weight" and "<name>.bias".
    ref::Values linear(const std::string& name, const ref::Values& x, int64_t in, int64_t out) const {
        const ref::Values bias = values(name + ".bias");
        return ref::linear(values(name + ".weight"), &bias, x, in, out);
    }
    // The layer norm "<name>" over rows of `width`.
    ref::Values norm(const std::string& name, const ref::Values& x, int64_t width) const {
        const ref::Values bias = values(name + ".bias");
        return ref::layer_norm(x, values(name + ".weight"), &bias, width, norm_eps_);
    }
    // The middle CTC head's softmax fed back through the bypass (not yet
    // added to x).
    ref::Values ctc_injection(const ref::Values& x, int64_t hidden, int64_t classes) const {
        return granite_ref::ctc_injection(x, values("enc.ctc_proj.weight"), values("enc.ctc_proj.bias"),
                                          values("enc.ctc_bypass.weight"), values("enc.ctc_bypass.bias"), hidden,
                                          classes);
    }

    const fixture::ModelSpec& s_;

private:
    double norm_eps_;
};

}  // namespace granite_model_fixture
