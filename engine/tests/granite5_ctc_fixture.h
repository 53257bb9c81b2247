// Tiny Granite 5 CTC model files for tests, fuzz seeds and benchmarks, and a
// plain double-precision reference of the encoder over given stacked rows.
//
// The tiny geometry: 4 mel bands with deltas stacked by two (rows of 16),
// width 16, 2 heads of 8, feed-forward 32, convolution inner width 32 and
// kernel 3, context 4, relative positions up to 8, 4 blocks of which blocks 1
// and 3 halve the frames, self-conditioning after block 2; window 200 and
// hop 160 at 16 kHz with a 256-point transform. The vocabulary is the
// fixture's byte-level BPE one; the CTC classes are its 276 tokens before
// the added control tokens (256 bytes and 20 merges), the blank is class 0.
//
// Forced-output variants zero the CTC head's weight and give one class a
// large bias, so that it wins every frame whatever the audio.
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
#include "granite_conformer_reference.h"
#include "granite_model_fixture.h"

namespace granite5_fixture {

struct Geometry {
    int64_t mels = 4;
    bool deltas = true;
    int64_t hidden = 16, heads = 2, head_dim = 8, intermediate = 32, kernel = 3, expansion = 2;
    int64_t context = 4, max_pos = 8, n_layers = 4, self_cond = 2;
    std::vector<int32_t> subsample = {1, 3};
    int64_t classes = 276, blank = 0;
    int64_t n_fft = 256, win = 200, hop = 160;
    int64_t input_dim() const { return mels * (deltas ? 2 : 1) * 2; }
    int64_t inner() const { return expansion * hidden; }
};

// The class of " hello" (decoded "hello" after clean-up) and of " world".
inline constexpr int32_t kHello = 260, kWorld = 267;

struct Options {
    Geometry g;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 13;
    int32_t forced_class = -1;  // >= 0: the CTC head picks this class on every frame
};

inline void add_keys(fixture::ModelSpec& s, const Geometry& g) {
    const std::string e = "stt.granite5_ctc.encoder.", f = "stt.frontend.";
    s.set("general.architecture", std::string("granite_speech5_ctc"))
        .set(e + "n_layers", uint32_t(g.n_layers))
        .set(e + "hidden", uint32_t(g.hidden))
        .set(e + "n_heads", uint32_t(g.heads))
        .set(e + "head_dim", uint32_t(g.head_dim))
        .set(e + "intermediate", uint32_t(g.intermediate))
        .set(e + "input_dim", uint32_t(g.input_dim()))
        .set(e + "output_dim", uint32_t(g.classes))
        .set(e + "conv_kernel_size", uint32_t(g.kernel))
        .set(e + "conv_expansion", uint32_t(g.expansion))
        .set(e + "context_size", uint32_t(g.context))
        .set(e + "max_pos_emb", uint32_t(g.max_pos))
        .set(e + "self_cond_layer", uint32_t(g.self_cond))
        .set(e + "subsample_layers", g.subsample)
        .set("stt.granite5_ctc.blank_id", uint32_t(g.blank))
        .set(f + "type", std::string("mel"))
        .set(f + "num_mels", uint32_t(g.mels))
        .set(f + "sample_rate", uint32_t(16000))
        .set(f + "n_fft", uint32_t(g.n_fft))
        .set(f + "win_length", uint32_t(g.win))
        .set(f + "hop_length", uint32_t(g.hop))
        .set(f + "window", std::string("hann_periodic"))
        .set(f + "normalize", std::string("per_utterance"))
        .set(f + "pad_mode", std::string("reflect"))
        .set(f + "mel_norm", std::string("htk"))
        .set(f + "dither", 0.0f)
        .set(f + "deltas", g.deltas)
        .set(f + "delta_win_length", uint32_t(3))
        .set(f + "logmel_floor_db", -100.0f)
        .set(f + "stack_factor", uint32_t(2));
}

// The matrix type for rows of `in` values: F16 where a quantised type's
// blocks do not fit the rows.
inline ggml_type matrix_type(const Options& o, int64_t in) {
    return in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F16;
}

inline void add_block(fixture::ModelSpec& s, int64_t block, const Options& o, uint32_t& seed) {
    const Geometry& g = o.g;
    const std::string p = "enc.blocks." + std::to_string(block) + ".";
    const int64_t h = g.hidden, a = g.heads * g.head_dim, c = g.inner();
    auto vec = [&](const std::string& n, int64_t len, float scale, float offset) {
        s.add_tensor(p + n, GGML_TYPE_F32, {len}, fixture::Fill::random(++seed, scale, offset));
    };
    auto mat = [&](const std::string& n, int64_t in, int64_t out) {
        s.add_tensor(p + n, matrix_type(o, in), {in, out}, fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    auto norm = [&](const std::string& n) {
        vec(n + ".weight", h, 0.2f, 1.0f);
        vec(n + ".bias", h, 0.2f, 0.0f);
    };
    norm("norm_ff1");
    mat("ff1.linear1.weight", h, g.intermediate);
    vec("ff1.linear1.bias", g.intermediate, 0.2f, 0.0f);
    mat("ff1.linear2.weight", g.intermediate, h);
    vec("ff1.linear2.bias", h, 0.2f, 0.0f);
    norm("norm_attn");
    mat("attn.q.weight", h, a);
    mat("attn.kv.weight", h, 2 * a);
    mat("attn.out.weight", a, h);
    vec("attn.out.bias", h, 0.2f, 0.0f);
    mat("attn.rel_pos_emb.weight", g.head_dim, 2 * g.max_pos + 1);
    norm("norm_conv");
    mat("conv.pointwise1.weight", h, 2 * c);
    vec("conv.pointwise1.bias", 2 * c, 0.2f, 0.0f);
    s.add_tensor(p + "conv.depthwise.weight", o.kernel_type, {g.kernel, 1, c}, fixture::Fill::random(++seed, 0.5f));
    vec("conv.bn.weight", c, 0.2f, 1.0f);
    vec("conv.bn.bias", c, 0.2f, 0.0f);
    vec("conv.bn.running_mean", c, 0.2f, 0.0f);
    vec("conv.bn.running_var", c, 0.3f, 1.0f);
    mat("conv.pointwise2.weight", c, h);
    vec("conv.pointwise2.bias", h, 0.2f, 0.0f);
    norm("norm_ff2");
    mat("ff2.linear1.weight", h, g.intermediate);
    vec("ff2.linear1.bias", g.intermediate, 0.2f, 0.0f);
    mat("ff2.linear2.weight", g.intermediate, h);
    vec("ff2.linear2.bias", h, 0.2f, 0.0f);
    norm("norm_out");
}

inline fixture::ModelSpec make_file(const Options& o = {}) {
    fixture::ModelSpec s;
    const Geometry& g = o.g;
    const int64_t h = g.hidden, in = g.input_dim(), v = g.classes;
    fixture::add_byte_bpe_vocabulary(s);
    add_keys(s, g);
    uint32_t seed = o.seed * 1000;
    s.add_tensor("enc.input_linear.weight", matrix_type(o, in), {in, h}, fixture::Fill::random(++seed, 0.5f));
    s.add_tensor("enc.input_linear.bias", GGML_TYPE_F32, {h}, fixture::Fill::random(++seed, 0.2f));
    if (o.forced_class < 0) {
        s.add_tensor("enc.ctc_proj.weight", matrix_type(o, h), {h, v}, fixture::Fill::random(++seed, 0.5f));
        s.add_tensor("enc.ctc_proj.bias", GGML_TYPE_F32, {v}, fixture::Fill::random(++seed, 0.2f));
    } else {
        std::vector<float> bias(size_t(v), 0.0f);
        bias[size_t(o.forced_class)] = 10.0f;
        s.add_tensor("enc.ctc_proj.weight", matrix_type(o, h), {h, v}, fixture::Fill::constant(0.0f));
        s.add_tensor("enc.ctc_proj.bias", GGML_TYPE_F32, {v}, fixture::Fill::given(bias));
    }
    s.add_tensor("enc.ctc_bypass.weight", matrix_type(o, v), {v, h}, fixture::Fill::random(++seed, 0.5f));
    s.add_tensor("enc.ctc_bypass.bias", GGML_TYPE_F32, {h}, fixture::Fill::random(++seed, 0.2f));
    for (int64_t i = 0; i < g.n_layers; ++i) add_block(s, i, o, seed);
    // Positive band weights and a positive window: every band sees energy.
    s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {g.n_fft / 2 + 1, g.mels},
                 fixture::Fill::random(++seed, 0.05f, 0.05f));
    s.add_tensor("frontend.window", GGML_TYPE_F32, {g.win}, fixture::Fill::random(++seed, 0.5f, 0.5f));
    return s;
}

inline Options forced(int32_t forced_class) {
    Options o;
    o.forced_class = forced_class;
    return o;
}

// The encoder's math in index form, one clip at a time.
class Reference : granite_model_fixture::FileReference {
public:
    Reference(const fixture::ModelSpec& s, const Geometry& g) : FileReference(s), g_(g) {}

    // The CTC logits [classes, T_final] of `rows` stacked rows.
    ref::Values logits(const std::vector<float>& features, int64_t rows) const {
        const int64_t h = g_.hidden, v = g_.classes;
        ref::Values x(features.begin(), features.begin() + rows * g_.input_dim());
        x = linear("enc.input_linear", x, g_.input_dim(), h);
        const granite_ref::Geometry bg{h,          g_.heads,  g_.head_dim, g_.context,
                                       g_.max_pos, g_.kernel, g_.inner(),  g_.intermediate};
        for (int64_t i = 0; i < g_.n_layers; ++i) {
            const bool halves = std::find(g_.subsample.begin(), g_.subsample.end(), int32_t(i)) != g_.subsample.end();
            x = granite_ref::block(block(i), bg, x, halves ? 2 : 1);
            if (i + 1 == g_.self_cond) x = ref::add(x, ctc_injection(x, g_.hidden, g_.classes));
        }
        return linear("enc.ctc_proj", x, h, v);
    }

private:
    granite_ref::BlockValues block(int64_t i) const {
        return granite_ref::block_values([this](const std::string& name) { return values(name); },
                                         {"enc.blocks.", "linear1", "linear2", "norm_out"}, i);
    }
    Geometry g_;
};

}  // namespace granite5_fixture
