// Tiny MedASR model files for tests and benchmarks, and a plain
// double-precision reference of the encoder over given mel frames.
//
// The tiny geometry: 8 mel bands, window 400, hop 160 and a 512-point
// transform at 16 kHz; width 16, 2 heads, feed-forward 32, depthwise kernel 4
// (padded 1 frame before and 2 after), subsampling kernel 3 at stride 2 with
// 8 channels, 2 blocks, rotary range 16 frames. The feed-forwards add half of
// their output to their input, the convolution module its whole output to
// half its input. The vocabulary is the tiny SentencePiece one, every piece
// a CTC class, class 0 (<unk>) the blank; classes 1 to 3 are <s>, </s> and
// <|en|>.
//
// Forced-output variants zero the CTC projection and give one class a large
// bias, so that it wins every frame whatever the audio.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "attention_reference.h"
#include "conformer_reference.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"
#include "fixture/tiny_tokenizers.h"

namespace medasr_fixture {

// Builds a small MedASR model description from seeded values and computes, from the same stored
// tensors, the logits the encoder should give. Geometry supplies the metadata, the tensor shapes
// and the loop bounds of Reference, so Reference must get the geometry its file was built with.
// make_file adds the vocabulary, the keys and then the tensors, passing one running seed through
// add_block so that the random tensors get different seeds. Reference reads weights back by name
// and follows the order subsampling, blocks, output norm, CTC projection.
struct Geometry {
    int64_t mels = 8, win = 400, hop = 160, n_fft = 512;
    // The width must divide by the heads, and the head size must be even because the rotation
    // pairs its two halves: 16 / 2 gives heads of 8, in 4 pairs.
    int64_t hidden = 16, heads = 2, intermediate = 32, conv_kernel = 4;
    int64_t sub_kernel = 3, sub_stride = 2, sub_channels = 8, blocks = 2;
    int64_t max_pos_emb = 16;
    // In each pair w0 scales the input and w1 the output of the module.
    float ff_w0 = 1.0f, ff_w1 = 0.5f, conv_w0 = 0.5f, conv_w1 = 1.0f;
    // Large enough that an encoder using another epsilon misses the reference.
    float eps = 1e-3f;
    float rope_theta = 10000.0f;
    float log_floor = 1e-5f;

    // Without the guard, 2 frames would give (2 - 3) / 2 + 1 = 1, because integer division rounds
    // toward zero.
    int64_t subsampled(int64_t n) const { return n < sub_kernel ? 0 : (n - sub_kernel) / sub_stride + 1; }
    // 60 mel frames become (60 - 3) / 2 + 1 = 29, then (29 - 3) / 2 + 1 = 14. At the default sizes
    // 7 mel frames are the fewest that give an encoder frame: 7, 3, 1.
    int64_t encoded(int64_t mel_frames) const { return subsampled(subsampled(mel_frames)); }
};

struct Options {
    Geometry g;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    uint32_t seed = 7;
    int64_t classes = 0;  // 0: one class per piece of the vocabulary
    // >= 0: the CTC head picks this class on every frame.
    int32_t forced_class = -1;
};

inline const std::string kWordStart = "\xE2\x96\x81";

// The class id is the piece's position in the vocabulary. An unknown piece gives -1, which must
// not be used as an index.
inline int32_t piece_id(const std::string& piece) {
    const std::vector<std::string> v = fixture::sentencepiece_tokens();
    const auto it = std::find(v.begin(), v.end(), piece);
    return it == v.end() ? -1 : int32_t(it - v.begin());
}

// This count goes into the vocab_size key and sizes the CTC weight and bias, so an override
// changes all three together while the vocabulary keeps its length.
inline int64_t classes(const Options& o) {
    return o.classes > 0 ? o.classes : int64_t(fixture::sentencepiece_tokens().size());
}

// The class must be below classes(o), since make_file uses it as an index; a negative one selects
// the random head instead.
inline Options forced(int32_t cls) {
    Options o;
    o.forced_class = cls;
    return o;
}

// Most values come from the geometry, but the subsampling layer count is fixed at 2, because
// make_file writes conv_0 and conv_1 and encoded() applies the stride twice. Changing it means
// changing all of these. The key-value head count equals the head count, which lets the four
// attention matrices share one square shape.
inline void add_keys(fixture::ModelSpec& s, const Options& o) {
    const Geometry& g = o.g;
    const std::string e = "stt.medasr.encoder.", f = "stt.frontend.";
    s.set("general.architecture", std::string("medasr"))
        .set(e + "n_layers", uint32_t(g.blocks))
        .set(e + "hidden", uint32_t(g.hidden))
        .set(e + "n_heads", uint32_t(g.heads))
        .set(e + "n_kv_heads", uint32_t(g.heads))
        .set(e + "head_dim", uint32_t(g.hidden / g.heads))
        .set(e + "intermediate", uint32_t(g.intermediate))
        .set(e + "hidden_act", std::string("silu"))
        .set(e + "conv_kernel", uint32_t(g.conv_kernel))
        .set(e + "conv_residual_w0", g.conv_w0)
        .set(e + "conv_residual_w1", g.conv_w1)
        .set(e + "ff_residual_w0", g.ff_w0)
        .set(e + "ff_residual_w1", g.ff_w1)
        .set(e + "layer_norm_eps", g.eps)
        .set(e + "max_pos_emb", uint32_t(g.max_pos_emb))
        .set(e + "batch_norm_momentum", 0.01f)
        .set(e + "rope_theta", g.rope_theta)
        .set(e + "rope_type", std::string("default"))
        .set(e + "num_mel_bins", uint32_t(g.mels))
        .set(e + "sub_kernel", uint32_t(g.sub_kernel))
        .set(e + "sub_stride", uint32_t(g.sub_stride))
        .set(e + "sub_channels", uint32_t(g.sub_channels))
        .set(e + "sub_n_layers", uint32_t(2))
        .set("stt.medasr.ctc.vocab_size", uint32_t(classes(o)))
        .set("stt.medasr.ctc.blank_id", uint32_t(0))
        .set(f + "type", std::string("log_mel"))
        .set(f + "sample_rate", uint32_t(16000))
        .set(f + "num_mels", uint32_t(g.mels))
        .set(f + "n_fft", uint32_t(g.n_fft))
        .set(f + "win_length", uint32_t(g.win))
        .set(f + "hop_length", uint32_t(g.hop))
        .set(f + "window", std::string("hann"))
        .set(f + "normalize", std::string("none"))
        .set(f + "pad_mode", std::string("none"))
        .set(f + "mel_norm", std::string("slaney"))
        .set(f + "log_clamp_min", g.log_floor)
        .set(f + "mel_lower_hz", 125.0f)
        .set(f + "mel_upper_hz", 7500.0f);
}

// The matrix type for rows of `in` values: F16 where a quantised type's
// blocks do not fit the rows.
inline ggml_type matrix_type(const Options& o, int64_t in) {
    // Q8_0 has blocks of 32 values, so the feed-forward down matrix with rows of 32 takes it,
    // while rows of 16 or 8 fall back to F16. F32 and F16 have blocks of 1 and fit any row.
    return in % ggml_blck_size(o.matrix_type) == 0 ? o.matrix_type : GGML_TYPE_F16;
}

// The seed is taken by reference and advances once per tensor, so the caller continues after this
// block's last one. Adding or moving a tensor here changes the values of every random tensor that
// follows.
inline void add_block(fixture::ModelSpec& s, int64_t block, const Options& o, uint32_t& seed) {
    const Geometry& g = o.g;
    const int64_t h = g.hidden, inner = g.intermediate;
    const std::string p = "enc.blocks." + std::to_string(block) + ".";
    auto vec = [&](const std::string& n, float scale, float offset) {
        s.add_tensor(p + n, GGML_TYPE_F32, {h}, fixture::Fill::random(++seed, scale, offset));
    };
    auto mat = [&](const std::string& n, int64_t in, int64_t out) {
        // Dividing by the root of the input count keeps a sum over the row at a similar size
        // whatever the width: 16 inputs give a scale of 0.25.
        s.add_tensor(p + n, matrix_type(o, in), {in, out}, fixture::Fill::random(++seed, 1.0f / std::sqrt(float(in))));
    };
    auto kernel = [&](const std::string& n, std::vector<int64_t> shape, float scale) {
        s.add_tensor(p + n, o.kernel_type, std::move(shape), fixture::Fill::random(++seed, scale));
    };
    vec("norm_ff1.weight", 0.2f, 1.0f);
    mat("ff1_up.weight", h, inner);
    mat("ff1_down.weight", inner, h);
    vec("norm_attn.weight", 0.2f, 1.0f);
    for (const char* n : {"attn_q.weight", "attn_k.weight", "attn_v.weight", "attn_o.weight"}) mat(n, h, h);
    vec("norm_conv.weight", 0.2f, 1.0f);
    // This makes twice the width, while the depthwise kernel below takes h channels with a single
    // input channel for each, so the convolution module has to halve the channels in between.
    kernel("conv_pointwise1.weight", {1, h, 2 * h}, 1.0f / std::sqrt(float(h)));
    kernel("conv_depthwise.weight", {g.conv_kernel, 1, h}, 0.5f);
    kernel("conv_pointwise2.weight", {1, h, h}, 1.0f / std::sqrt(float(h)));
    vec("conv_bn.weight", 0.3f, 1.0f);
    vec("conv_bn.bias", 0.2f, 0.0f);
    vec("conv_bn.running_mean", 0.2f, 0.0f);
    // The variance goes under a square root after a small epsilon is added, so its values must
    // stay positive; hence an offset well above the scale.
    vec("conv_bn.running_var", 0.4f, 0.8f);
    vec("norm_ff2.weight", 0.2f, 1.0f);
    mat("ff2_up.weight", h, inner);
    mat("ff2_down.weight", inner, h);
    vec("norm_post.weight", 0.2f, 1.0f);
}

inline fixture::ModelSpec make_file(const Options& o = {}) {
    fixture::ModelSpec s;
    const Geometry& g = o.g;
    const int64_t h = g.hidden, k = g.sub_kernel, c = g.sub_channels, v = classes(o);
    fixture::add_sentencepiece_vocabulary(s);
    add_keys(s, o);
    // Spacing the start values by 1000 keeps files of different seeds apart: seed 7 with 2 blocks
    // uses 7001 to 7053, and seed 8 starts at 8001.
    uint32_t seed = o.seed * 1000;
    // Positive tables whose rows differ, so a filterbank read the wrong way
    // round or a window placed elsewhere changes every band.
    s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {g.mels, g.n_fft / 2 + 1},
                 fixture::Fill::random(++seed, 0.5f, 0.5f));
    s.add_tensor("frontend.window", GGML_TYPE_F32, {g.win}, fixture::Fill::random(++seed, 0.5f, 0.5f));
    // Captures the running seed by reference, so these tensors continue the sequence begun by the
    // filterbank and window.
    auto add = [&](const std::string& n, ggml_type type, std::vector<int64_t> shape, float scale) {
        s.add_tensor(n, type, std::move(shape), fixture::Fill::random(++seed, scale));
    };
    const std::string sub = "enc.subsampling.";
    // The widths chain from one layer to the next: mels to h, h to h, h to the subsampling
    // channels, and back to h for the blocks.
    add(sub + "dense_0.weight", matrix_type(o, g.mels), {g.mels, h}, 1.0f / std::sqrt(float(g.mels)));
    add(sub + "dense_0.bias", GGML_TYPE_F32, {h}, 0.2f);
    add(sub + "conv_0.weight", o.kernel_type, {k, h, h}, 1.0f / std::sqrt(float(k * h)));
    add(sub + "conv_0.bias", GGML_TYPE_F32, {h}, 0.2f);
    add(sub + "conv_1.weight", o.kernel_type, {k, h, c}, 1.0f / std::sqrt(float(k * h)));
    add(sub + "conv_1.bias", GGML_TYPE_F32, {c}, 0.2f);
    add(sub + "dense_1.weight", matrix_type(o, c), {c, h}, 1.0f / std::sqrt(float(c)));
    add(sub + "dense_1.bias", GGML_TYPE_F32, {h}, 0.2f);
    for (int64_t i = 0; i < g.blocks; ++i) add_block(s, i, o, seed);
    s.add_tensor("enc.out_norm.weight", GGML_TYPE_F32, {h}, fixture::Fill::random(++seed, 0.2f, 1.0f));
    if (o.forced_class < 0) {
        // The projection is stored as a convolution kernel of width 1. Its values lie in the same
        // order as an [h, v] matrix, so Reference can read it as a linear layer.
        add("ctc.proj.weight", o.kernel_type, {1, h, v}, 1.0f);
        add("ctc.proj.bias", GGML_TYPE_F32, {v}, 0.2f);
    } else {
        // With zero weights each logit equals its bias: 10 for the forced class and 0 for the
        // others. The class wins every frame, so greedy decoding sees one unbroken run, and
        // forcing class 0, the blank, gives an empty result.
        std::vector<float> bias(size_t(v), 0.0f);
        bias[size_t(o.forced_class)] = 10.0f;
        s.add_tensor("ctc.proj.weight", o.kernel_type, {1, h, v}, fixture::Fill::constant(0.0f));
        s.add_tensor("ctc.proj.bias", GGML_TYPE_F32, {v}, fixture::Fill::given(bias));
    }
    return s;
}

// Random frame-major mel rows [frames][mels], about the range of log energies.
inline std::vector<float> mel_rows(const Geometry& g, int64_t frames, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 2.0f, -4.0f), size_t(frames * g.mels));
}

// The encoder's math in index form, one clip at a time. Layouts as in
// conformer_reference.h: frame-major rows, a weight [in, out] at w[o * in + i].
class Reference {
public:
    // The default geometry suits only a file made with the default one; a file with other sizes
    // needs its own geometry passed here.
    explicit Reference(const fixture::ModelSpec& s, const Geometry& g = {}) : s_(s), g_(g) {}

    // Logits [T'][classes] of `frames` frame-major mel rows.
    ref::Values logits(const std::vector<float>& mel, int64_t frames) const {
        const int64_t h = g_.hidden;
        // The input must hold at least frames * mels values; anything beyond that is ignored.
        ref::Values x(mel.begin(), mel.begin() + frames * g_.mels);
        x = relu(linear("enc.subsampling.dense_0", x, g_.mels, h));
        x = relu(convolve("enc.subsampling.conv_0", x, h, h));
        x = relu(convolve("enc.subsampling.conv_1", x, h, g_.sub_channels));
        x = linear("enc.subsampling.dense_1", x, g_.sub_channels, h);
        for (int64_t i = 0; i < g_.blocks; ++i) x = block("enc.blocks." + std::to_string(i) + ".", x);
        x = norm("enc.out_norm.weight", x);
        // The class count is taken from the stored bias, so a file with an overridden count needs
        // no extra argument.
        const int64_t v = int64_t(values("ctc.proj.bias").size());
        return linear("ctc.proj", x, h, v);
    }

private:
    ref::Values values(const std::string& name) const {
        const std::vector<float> v = s_.stored_values(name);
        return ref::Values(v.begin(), v.end());
    }
    static ref::Values relu(ref::Values x) {
        for (double& e : x) e = std::max(e, 0.0);
        return x;
    }
    ref::Values linear(const std::string& p, const ref::Values& x, int64_t in, int64_t out) const {
        const ref::Values bias = values(p + ".bias");
        return ref::linear(values(p + ".weight"), &bias, x, in, out);
    }
    ref::Values norm(const std::string& weight, const ref::Values& x) const {
        // The norms have a weight but no bias, hence the null pointer. The epsilon comes from the
        // geometry, not from the file's key.
        return ref::layer_norm(x, values(weight), nullptr, g_.hidden, double(g_.eps));
    }
    // A valid convolution over time at the subsampling stride; kernel [K, in, out].
    ref::Values convolve(const std::string& p, const ref::Values& x, int64_t in, int64_t out) const {
        const ref::Values w = values(p + ".weight"), b = values(p + ".bias");
        // There is no padding, so the last step stays inside the input: of 60 frames, step 28
        // reads 56 to 58 and frame 59 is left unused.
        const int64_t k = g_.sub_kernel, frames = g_.subsampled(int64_t(x.size()) / in);
        ref::Values y(size_t(frames * out));
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t o = 0; o < out; ++o) {
                double sum = b[size_t(o)];
                for (int64_t i = 0; i < in; ++i) {
                    for (int64_t j = 0; j < k; ++j) {
                        // The kernel position j varies fastest in the weight, then the input
                        // channel, then the output channel. At stride 2, step 1 with j = 2 reads
                        // input frame 4.
                        sum += w[size_t((o * in + i) * k + j)] * x[size_t((t * g_.sub_stride + j) * in + i)];
                    }
                }
                y[size_t(t * out + o)] = sum;
            }
        }
        return y;
    }
    // NEOX rotation of every head: dimension i turns with i + head_dim / 2.
    ref::Values rotate(ref::Values x) const {
        const int64_t h = g_.hidden, hd = h / g_.heads, half = hd / 2, frames = int64_t(x.size()) / h;
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t head = 0; head < g_.heads; ++head) {
                for (int64_t i = 0; i < half; ++i) {
                    // Frame 0 is left as it is, and later frames turn in proportion to their
                    // index. With heads of 8 and theta 10000, the four pairs turn by 1, 0.1, 0.01
                    // and 0.001 radians per frame.
                    const double angle = double(t) * std::pow(double(g_.rope_theta), -2.0 * double(i) / double(hd));
                    double& a = x[size_t(t * h + head * hd + i)];
                    double& b = x[size_t(t * h + head * hd + i + half)];
                    // Both old values are saved because a is overwritten before b is computed from
                    // it.
                    const double a0 = a, b0 = b;
                    a = a0 * std::cos(angle) - b0 * std::sin(angle);
                    b = a0 * std::sin(angle) + b0 * std::cos(angle);
                }
            }
        }
        return x;
    }
    ref::Values weighted(const ref::Values& x, const ref::Values& branch, double w0, double w1) const {
        ref::Values y(x.size());
        for (size_t i = 0; i < x.size(); ++i) y[i] = w0 * x[i] + w1 * branch[i];
        return y;
    }
    // The norm applies only to the branch; the sum at the end uses x as it came in. The argument
    // which, ff1 or ff2, selects the tensor names, so both halves of a block share this code.
    ref::Values feed_forward(const std::string& p, const std::string& which, const ref::Values& x) const {
        ref::Values f = ref::linear(values(p + which + "_up.weight"), nullptr, norm(p + "norm_" + which + ".weight", x),
                                    g_.hidden, g_.intermediate);
        for (double& e : f) e = ref::silu(e);
        f = ref::linear(values(p + which + "_down.weight"), nullptr, f, g_.intermediate, g_.hidden);
        return weighted(x, f, g_.ff_w0, g_.ff_w1);
    }
    // Queries and keys are rotated but values are not, so position affects only the attention
    // weights. The residual here is a plain sum, unlike the weighted ones of the other modules.
    ref::Values attention(const std::string& p, const ref::Values& x) const {
        const int64_t h = g_.hidden;
        const ref::Values a = norm(p + "norm_attn.weight", x);
        const ref::Values q = rotate(ref::linear(values(p + "attn_q.weight"), nullptr, a, h, h));
        const ref::Values k = rotate(ref::linear(values(p + "attn_k.weight"), nullptr, a, h, h));
        const ref::Values v = ref::linear(values(p + "attn_v.weight"), nullptr, a, h, h);
        const ref::Values context = ref::multi_head_attention(q, k, v, h, g_.heads);
        return ref::add(x, ref::linear(values(p + "attn_o.weight"), nullptr, context, h, h));
    }
    ref::Values convolution(const std::string& p, const ref::Values& x) const {
        ref::ConvValues w;
        w.pw1 = values(p + "conv_pointwise1.weight");
        w.dw = values(p + "conv_depthwise.weight");
        w.pw2 = values(p + "conv_pointwise2.weight");
        const ref::Values gamma = values(p + "conv_bn.weight"), beta = values(p + "conv_bn.bias");
        const ref::Values mean = values(p + "conv_bn.running_mean"), var = values(p + "conv_bn.running_var");
        for (size_t c = 0; c < gamma.size(); ++c) {
            // Folds the batch norm into one scale and one shift per channel: gamma * (x - mean) /
            // sqrt(var + eps) + beta equals scale * x + (beta - mean * scale). With gamma 1, var
            // 0.25, mean 0.2 and beta 0.1, the scale is about 2 and the shift about -0.3. The
            // scale has to be pushed first, since the shift reads it back.
            w.bn_scale.push_back(gamma[c] / std::sqrt(var[c] + 1e-5));
            w.bn_shift.push_back(beta[c] - mean[c] * w.bn_scale.back());
        }
        // The two paddings add up to k - 1, which keeps the frame count so that the result can be
        // added to x. A kernel of 4 gives 3 / 2 = 1 before and 2 after.
        const int64_t k = g_.conv_kernel, left = (k - 1) / 2;
        const ref::Values c = ref::conv_module(w, norm(p + "norm_conv.weight", x), g_.hidden, k, left, k - 1 - left);
        return weighted(x, c, g_.conv_w0, g_.conv_w1);
    }
    // Each module takes the previous one's result, so the order matters, and the closing norm
    // applies to the whole sum, residuals included.
    ref::Values block(const std::string& p, ref::Values x) const {
        x = feed_forward(p, "ff1", x);
        x = attention(p, x);
        x = convolution(p, x);
        x = feed_forward(p, "ff2", x);
        return norm(p + "norm_post.weight", x);
    }

    // Held by reference, so the description must outlive this object; a temporary from make_file()
    // would be gone before logits() reads it.
    const fixture::ModelSpec& s_;
    Geometry g_;
};

}  // namespace medasr_fixture
