// Tiny GigaAM model files for tests, fuzz seeds and benchmarks, and a plain
// double-precision reference of the encoder over given log-mel features.
//
// The tiny geometry: 8 mels, n_fft 16, window 16, hop 8, width 16, 2 heads,
// feed-forward 32, conv kernel 3, subsampling kernel 3, 2 blocks; an RNN-T
// head with predictor and joint 16, or a CTC head; 20 classes, the blank
// last.
//
// Forced-output variants zero the CTC head's weight (or the joint's output
// weight) and give one class a large bias, so that it wins every frame
// whatever the audio. The scripted-CTC variant's head reads the encoder
// state as it is: class c scores state[c] for c < 16, the blank 0.5.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "attention_reference.h"
#include "conformer_reference.h"
#include "fixture/gguf_fixture.h"
#include "fixture/model_spec.h"

namespace gigaam_fixture {

// The writer functions and Reference both take their sizes from here, so a file and its reference
// must be given the same Geometry. The head width d_model / heads (16 / 2 = 8) has to be even
// because the rotation turns values in pairs, and both kernels have to be odd because their
// padding is (K - 1) / 2 on each side.
struct Geometry {
    int64_t mels = 8, n_fft = 16, win = 16, hop = 8;
    int64_t d_model = 16, heads = 2, d_ff = 32, kernel = 3, subs_kernel = 3, n_layers = 2;
    int64_t pred_hidden = 16, joint_hidden = 16, pred_layers = 1;
    int64_t classes = 20;  // the blank last
    int64_t blank() const { return classes - 1; }
};

enum class Head { rnnt, ctc };

// When forced_class and scripted_ctc are both set, scripted_ctc wins, because output_bias and
// add_ctc apply it second. blank_bias is added after either of them.
struct Options {
    Geometry g;
    Head head = Head::rnnt;
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;
    // The Writer's tensors take seeds counted up from seed * 1000, while the filterbank and the
    // head's biases use seed plus a small number. Equal options therefore give equal files.
    uint32_t seed = 17;
    int64_t forced_class = -1;  // >= 0: this class wins every frame
    bool scripted_ctc = false;  // the CTC head reads the encoder state as it is
    float blank_bias = 0.0f;    // added to the blank's output bias
};

inline const std::string kWordStart = "\xE2\x96\x81";

// <unk>, two words, the word start, letters from a on (a to o for 20
// classes), numbered words "▁w<i>" once the letters run out, <blank>.
inline std::vector<std::string> vocabulary(int64_t classes = 20) {
    // These four entries are present whatever the count, and the blank follows, so classes must be
    // at least 5 for the list to have exactly that length.
    std::vector<std::string> v{"<unk>", kWordStart + "hello", kWordStart + "world", kWordStart};
    // The + 1 keeps a slot for the blank. With 20 classes the letters take ids 4 to 18 and the
    // blank 19; with 40 they take 4 to 29, then w30 to w38 follow, and the blank is 39.
    for (char c = 'a'; c <= 'z' && int64_t(v.size()) + 1 < classes; ++c) v.emplace_back(1, c);
    while (int64_t(v.size()) + 1 < classes) v.push_back(kWordStart + "w" + std::to_string(v.size()));
    v.emplace_back("<blank>");
    return v;
}

// Positions in vocabulary(); they must move together with its first four entries.
inline constexpr int32_t kHello = 1, kWorld = 2, kSpace = 3;

inline void add_vocabulary(fixture::ModelSpec& s, int64_t classes) {
    const std::vector<std::string> v = vocabulary(classes);
    // Entry 0 gets a type of its own, and it is the same entry that unknown_token_id names below.
    std::vector<int32_t> types(v.size(), 1);
    types[0] = 2;
    std::vector<float> scores(v.size(), 0.0f);
    // Scores fall by one per id, so no two tokens tie.
    for (size_t i = 0; i < v.size(); ++i) scores[i] = -float(i);
    s.set("tokenizer.ggml.model", std::string("unigram"))
        .set("tokenizer.ggml.tokens", v)
        .set("tokenizer.ggml.scores", scores)
        .set("tokenizer.ggml.token_type", types)
        .set("tokenizer.ggml.unknown_token_id", uint32_t(0));
}

inline void add_keys(fixture::ModelSpec& s, const Options& o) {
    const Geometry& g = o.g;
    const std::string e = "stt.gigaam.encoder.", f = "stt.frontend.";
    // The subsampling factor is fixed at 4 because the encoder has two convolutions of stride 2;
    // it does not follow from Geometry.
    s.set("general.architecture", std::string("gigaam"))
        .set("stt.gigaam.head_kind", std::string(o.head == Head::rnnt ? "rnnt" : "ctc"))
        .set(e + "n_layers", uint32_t(g.n_layers))
        .set(e + "d_model", uint32_t(g.d_model))
        .set(e + "n_heads", uint32_t(g.heads))
        .set(e + "d_ff", uint32_t(g.d_ff))
        .set(e + "conv_kernel", uint32_t(g.kernel))
        .set(e + "subsampling_factor", uint32_t(4))
        .set(e + "subs_kernel_size", uint32_t(g.subs_kernel))
        .set(e + "pos_emb_max_len", uint32_t(5000))
        .set(e + "feat_in", uint32_t(g.mels))
        .set(e + "self_attention_model", std::string("rotary"))
        .set(e + "conv_norm_type", std::string("layer_norm"));
    // Just the chosen head's keys are written. The predictor's vocabulary and the joint's class
    // count both come from g.classes, since the loader refuses a file where they differ.
    if (o.head == Head::rnnt) {
        s.set("stt.gigaam.predictor.hidden", uint32_t(g.pred_hidden))
            .set("stt.gigaam.predictor.n_layers", uint32_t(g.pred_layers))
            .set("stt.gigaam.predictor.vocab", uint32_t(g.classes))
            .set("stt.gigaam.joint.hidden", uint32_t(g.joint_hidden))
            .set("stt.gigaam.joint.num_classes", uint32_t(g.classes))
            .set("stt.gigaam.joint.activation", std::string("relu"));
    } else {
        // The head reads encoder states directly, so its input width has to equal d_model or the
        // loader refuses the file.
        s.set("stt.gigaam.head.feat_in", uint32_t(g.d_model)).set("stt.gigaam.head.num_classes", uint32_t(g.classes));
    }
    // The optional key "center" is left out on purpose of the default: the model tests expect a
    // file without it to load with center false, and set it themselves where they need it.
    s.set(f + "type", std::string("logmel"))
        .set(f + "num_mels", uint32_t(g.mels))
        .set(f + "sample_rate", uint32_t(16000))
        .set(f + "n_fft", uint32_t(g.n_fft))
        .set(f + "win_length", uint32_t(g.win))
        .set(f + "hop_length", uint32_t(g.hop))
        .set(f + "window", std::string("hann"))
        .set(f + "normalize", std::string("none"))
        .set(f + "dither", 0.0f)
        .set(f + "pre_emphasis", 0.0f)
        .set(f + "f_min", 0.0f)
        .set(f + "f_max", 8000.0f)
        .set(f + "mel_norm", std::string("htk"))
        .set(f + "log_clamp_min", 1e-9f)
        .set(f + "log_clamp_max", 1e9f);
}

// Adds tensors of random values; matrices scaled by 1/√in, norms near 1.
class Writer {
public:
    // The spec and the options are kept by reference and must outlive the Writer. With seed 17 the
    // first tensor is filled from seed 17001 and each further call takes the next one, so adding
    // or moving a call changes the values of every tensor written after it.
    Writer(fixture::ModelSpec& s, const Options& o) : s_(s), o_(o), seed_(o.seed * 1000) {}
    void vec(const std::string& name, int64_t n, float scale = 0.2f, float offset = 0.0f) {
        s_.add_tensor(name, GGML_TYPE_F32, {n}, fixture::Fill::random(++seed_, scale, offset));
    }
    void mat(const std::string& name, int64_t in, int64_t out) {
        // A block type can't store a row that is not a whole number of blocks, so such a matrix
        // falls back to F16. With Q8_0 and its blocks of 32, ff1.linear1 (rows of 16) becomes F16
        // while ff1.linear2 (rows of 32) stays Q8_0. F32 and F16 have blocks of one and are kept
        // as they are.
        const ggml_type type = in % ggml_blck_size(o_.matrix_type) == 0 ? o_.matrix_type : GGML_TYPE_F16;
        s_.add_tensor(name, type, {in, out}, fixture::Fill::random(++seed_, 1.0f / std::sqrt(float(in))));
    }
    // Unlike mat there is no fallback: rows here are as short as 1 or 3 values, so kernel_type
    // must be a type without blocks. fan_in is the number of inputs summed into one output, which
    // the caller works out from the kernel length and the channels.
    void kernel(const std::string& name, std::vector<int64_t> shape, int64_t fan_in) {
        s_.add_tensor(name, o_.kernel_type, std::move(shape),
                      fixture::Fill::random(++seed_, 1.0f / std::sqrt(float(fan_in))));
    }

private:
    fixture::ModelSpec& s_;
    const Options& o_;
    uint32_t seed_;
};

// Shapes are in ggml order, the fastest dimension first: {in, out} for matrices and {kernel, in,
// out} for convolutions. Reference::block reads these tensors back by the same names, so a renamed
// or added tensor has to change in both places.
inline void add_block(Writer& w, const std::string& p, const Geometry& g) {
    const int64_t d = g.d_model;
    // The offset of 1 keeps the norm's scale near one, so that activations neither vanish nor blow
    // up through the stacked blocks.
    w.vec(p + "norm_ff1.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_ff1.bias", d);
    w.mat(p + "ff1.linear1.weight", d, g.d_ff);
    w.vec(p + "ff1.linear1.bias", g.d_ff);
    w.mat(p + "ff1.linear2.weight", g.d_ff, d);
    w.vec(p + "ff1.linear2.bias", d);
    w.vec(p + "norm_conv.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_conv.bias", d);
    // Doubles the channels, 16 to 32. The depthwise kernel below has d channels again, so the step
    // between the two has to halve them.
    w.kernel(p + "conv.pointwise1.weight", {1, d, 2 * d}, d);
    w.vec(p + "conv.pointwise1.bias", 2 * d);
    // Depthwise: one input channel for each output, so the fan-in is the kernel length alone and
    // the scale is 1/√3.
    w.kernel(p + "conv.depthwise.weight", {g.kernel, 1, d}, g.kernel);
    w.vec(p + "conv.depthwise.bias", d);
    w.vec(p + "conv.ln.weight", d, 0.2f, 1.0f);
    w.vec(p + "conv.ln.bias", d);
    w.kernel(p + "conv.pointwise2.weight", {1, d, d}, d);
    w.vec(p + "conv.pointwise2.bias", d);
    w.vec(p + "norm_attn.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_attn.bias", d);
    for (const char* m : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) {
        w.mat(p + m + ".weight", d, d);
        w.vec(p + m + ".bias", d);
    }
    w.vec(p + "norm_ff2.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_ff2.bias", d);
    w.mat(p + "ff2.linear1.weight", d, g.d_ff);
    w.vec(p + "ff2.linear1.bias", g.d_ff);
    w.mat(p + "ff2.linear2.weight", g.d_ff, d);
    w.vec(p + "ff2.linear2.bias", d);
    w.vec(p + "norm_out.weight", d, 0.2f, 1.0f);
    w.vec(p + "norm_out.bias", d);
}

// The output bias of a head: forced, biased towards the blank, or random.
inline fixture::Fill output_bias(const Options& o, uint32_t seed) {
    const Geometry& g = o.g;
    // Random values are the default; the two cases below overwrite the whole vector before setting
    // their own entry.
    std::vector<float> bias = fixture::fill_values(fixture::Fill::random(seed, 0.2f), size_t(g.classes));
    if (o.forced_class >= 0) {
        std::fill(bias.begin(), bias.end(), 0.0f);
        // The head's weight is zero in this case, so the other classes score 0 and this one 10 in
        // every frame. A blank_bias above 10 would still let the blank win.
        bias[size_t(o.forced_class)] = 10.0f;
    }
    if (o.scripted_ctc) {
        std::fill(bias.begin(), bias.end(), 0.0f);
        // A class wins a frame when its state value is the largest and above 0.5; otherwise the
        // blank does.
        bias[size_t(g.blank())] = 0.5f;
    }
    // Comes last so that it shifts the blank in the forced and scripted cases too: a scripted head
    // with a blank_bias of 0.25 ends up with 0.75.
    bias[size_t(g.blank())] += o.blank_bias;
    return fixture::Fill::given(bias);
}

inline void add_transducer(fixture::ModelSpec& s, Writer& w, const Options& o) {
    const Geometry& g = o.g;
    const int64_t h = g.pred_hidden, j = g.joint_hidden;
    // One row of h values per class, the blank's row included.
    w.mat("pred.embed.weight", h, g.classes);
    for (int64_t l = 0; l < g.pred_layers; ++l) {
        const std::string p = "pred.lstm." + std::to_string(l) + ".";
        // An LSTM computes three gates and a candidate, each h wide, in one product, hence 4 * h
        // outputs (64 for 16). The embedding is h wide as well, so the first layer has the same
        // shapes as the later ones.
        w.mat(p + "Wx", h, 4 * h);
        w.mat(p + "Wh", h, 4 * h);
        w.vec(p + "bias", 4 * h);
    }
    w.mat("joint.enc.weight", g.d_model, j);
    w.vec("joint.enc.bias", j);
    w.mat("joint.pred.weight", h, j);
    w.vec("joint.pred.bias", j);
    // With a zero weight the joint's output is its bias alone, whatever the encoder and predictor
    // give. This tensor is written past the Writer, so it stays F32 under any matrix_type and
    // takes no seed.
    if (o.forced_class >= 0) {
        s.add_tensor("joint.out.weight", GGML_TYPE_F32, {j, g.classes}, fixture::Fill::constant(0.0f));
    } else {
        w.mat("joint.out.weight", j, g.classes);
    }
    s.add_tensor("joint.out.bias", GGML_TYPE_F32, {g.classes}, output_bias(o, o.seed + 7));
}

inline void add_ctc(fixture::ModelSpec& s, const Options& o) {
    const Geometry& g = o.g;
    const int64_t d = g.d_model, v = g.classes;
    fixture::Fill weight = fixture::Fill::random(o.seed + 5, 1.0f / std::sqrt(float(d)));
    if (o.forced_class >= 0) weight = fixture::Fill::constant(0.0f);
    if (o.scripted_ctc) {
        std::vector<float> identity(size_t(d * v), 0.0f);
        // Row c starts at c * d and holds a single 1 at column c; class 2 has it at 2 * 16 + 2 =
        // 34. With 16 states and 20 classes, rows 16 to 18 stay zero and score 0, below the
        // blank's 0.5. The v - 1 bound keeps the blank's own row zero when d is larger than the
        // class count.
        for (int64_t c = 0; c < std::min(d, v - 1); ++c) identity[size_t(c * d + c)] = 1.0f;
        weight = fixture::Fill::given(identity);
    }
    // The head is a convolution of length 1, so it follows kernel_type and not matrix_type. The
    // zeros and ones of the scripted weight are exact in F16 too.
    s.add_tensor("head.ctc.weight", o.kernel_type, {1, d, v}, weight);
    s.add_tensor("head.ctc.bias", GGML_TYPE_F32, {v}, output_bias(o, o.seed + 6));
}

// A periodic Hann window of n values.
inline std::vector<float> hann(int64_t n) {
    // Periodic means the division is by n and not n - 1: for 16 values w[0] is 0, w[4] is 0.5,
    // w[8] is 1, and the zero that would close the period at index 16 is not stored.
    std::vector<float> w(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        w[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n)));
    return w;
}

inline fixture::ModelSpec make_file(const Options& o = {}) {
    fixture::ModelSpec s;
    const Geometry& g = o.g;
    add_vocabulary(s, g.classes);
    add_keys(s, o);
    // Both the Writer and the direct add_tensor calls below append to the same local spec, which
    // is returned once the head is in.
    Writer w(s, o);
    // Bins come first, so each mel band is a contiguous row of n_fft / 2 + 1 = 9 weights.
    s.add_tensor("frontend.mel_filterbank", GGML_TYPE_F32, {g.n_fft / 2 + 1, g.mels},
                 fixture::Fill::random(o.seed + 1, 0.5f, 0.5f));
    s.add_tensor("frontend.window", GGML_TYPE_F32, {g.win}, fixture::Fill::given(hann(g.win)));
    // Each output sums over every input channel and the whole kernel: 3 * 8 = 24 inputs for the
    // first convolution, 3 * 16 = 48 for the second.
    w.kernel("enc.pre_encode.conv.0.weight", {g.subs_kernel, g.mels, g.d_model}, g.subs_kernel * g.mels);
    w.vec("enc.pre_encode.conv.0.bias", g.d_model);
    w.kernel("enc.pre_encode.conv.2.weight", {g.subs_kernel, g.d_model, g.d_model}, g.subs_kernel * g.d_model);
    w.vec("enc.pre_encode.conv.2.bias", g.d_model);
    for (int64_t i = 0; i < g.n_layers; ++i) add_block(w, "enc.blocks." + std::to_string(i) + ".", g);
    if (o.head == Head::rnnt) {
        add_transducer(s, w, o);
    } else {
        add_ctc(s, o);
    }
    return s;
}

// Without an argument the head keeps random weights; a class id from 0 up makes that class win.
inline Options ctc(int64_t forced_class = -1) {
    Options o;
    o.head = Head::ctc;
    o.forced_class = forced_class;
    return o;
}

inline Options rnnt(int64_t forced_class = -1) {
    Options o;
    o.forced_class = forced_class;
    return o;
}

// Samples that give `mel_frames` frames of the tiny front end.
inline int32_t samples_for(int64_t mel_frames, const Geometry& g = {}) {
    // The inverse of the frame count (samples - win) / hop + 1. Ten frames need 9 * 8 + 16 = 88
    // samples, and (88 - 16) / 8 + 1 is 10 again. mel_frames must be at least 1.
    return int32_t((mel_frames - 1) * g.hop + g.win);
}

inline std::vector<float> noise(int32_t samples, uint32_t seed) {
    return fixture::fill_values(fixture::Fill::random(seed, 0.3f), size_t(samples));
}

// A tensor's values as the model holds them.
inline ref::Values values(const fixture::ModelSpec& s, const std::string& name) {
    // Reading stored values instead of the random originals puts the rounding of F16 or block
    // types into the reference too, so a comparison measures the arithmetic and not the storage.
    const std::vector<float> stored = s.stored_values(name);
    return ref::Values(stored.begin(), stored.end());
}

// The encoder's math in index form, one clip at a time: features band-major
// [n_mels][T] in, states frame-major [T'][d_model] out.
class Reference {
public:
    // The spec is held by reference and must outlive this object. The geometry is not read from
    // the file: one with other sizes than the defaults needs its Geometry passed here.
    explicit Reference(const fixture::ModelSpec& s, const Geometry& g = {}) : s_(s), g_(g) {}

    ref::Values encode(const std::vector<float>& features, int64_t frames) const {
        ref::Values map(features.begin(), features.begin() + frames * g_.mels);
        int64_t length = frames;
        // Each stage rewrites length through its reference parameter, so the second one sees the
        // shortened clip: 10 frames become 5 and then 3, the same as (10 + 3) / 4.
        map = stage(map, length, g_.mels, "enc.pre_encode.conv.0");
        map = stage(map, length, g_.d_model, "enc.pre_encode.conv.2");
        const int64_t d = g_.d_model;
        ref::Values x(size_t(length * d));
        for (int64_t t = 0; t < length; ++t) {
            // Turns channel-major into frame-major, since the blocks work on whole frames of d
            // values. length is already the subsampled count here.
            for (int64_t o = 0; o < d; ++o) x[size_t(t * d + o)] = map[size_t(o * length + t)];
        }
        for (int64_t i = 0; i < g_.n_layers; ++i) x = block(x, "enc.blocks." + std::to_string(i) + ".");
        return x;
    }

private:
    // Stride 2, padding (K - 1) / 2, then ReLU: channel-major [C][T] in and
    // out, the length halved (rounding up).
    ref::Values stage(const ref::Values& in, int64_t& length, int64_t channels, const std::string& p) const {
        const ref::Values w = values(s_, p + ".weight"), b = values(s_, p + ".bias");
        // Adding 1 before halving keeps the last frame of an odd length: 5 frames give 3, 4 give
        // 2.
        const int64_t k = g_.subs_kernel, pad = (k - 1) / 2, out_length = (length + 1) / 2, d = g_.d_model;
        ref::Values out(size_t(d * out_length));
        for (int64_t o = 0; o < d; ++o) {
            for (int64_t t = 0; t < out_length; ++t) {
                double sum = b[size_t(o)];
                for (int64_t c = 0; c < channels; ++c) {
                    for (int64_t j = 0; j < k; ++j) {
                        // With a kernel of 3, output frame 0 covers inputs -1, 0 and 1. Positions
                        // outside the clip are skipped, which equals zero padding.
                        const int64_t src = 2 * t - pad + j;
                        if (src >= 0 && src < length)
                            sum += w[size_t((o * channels + c) * k + j)] * in[size_t(c * length + src)];
                    }
                }
                out[size_t(o * out_length + t)] = std::max(0.0, sum);
            }
        }
        // Written after the loops because the input is indexed with the old length as its row
        // stride.
        length = out_length;
        return out;
    }

    // Each head's values turned in pairs (i, i + head_dim / 2) by the angle
    // t · 5000^(-2i / head_dim).
    ref::Values rotate(const ref::Values& a) const {
        const int64_t d = g_.d_model, hd = d / g_.heads, half = hd / 2, frames = int64_t(a.size()) / d;
        // Results go to a copy: both lines of the turn need the unturned a[lo] and a[hi].
        ref::Values r = a;
        for (int64_t t = 0; t < frames; ++t) {
            for (int64_t h = 0; h < g_.heads; ++h) {
                for (int64_t i = 0; i < half; ++i) {
                    // For a head width of 8, pair 0 turns by t radians and pair 1 by t ·
                    // 5000^(-0.25), about 0.119 t. Frame 0 stays as it is. The base is a literal
                    // here and does not follow the pos_emb_max_len key.
                    const double angle = double(t) * std::pow(5000.0, -2.0 * double(i) / double(hd));
                    const size_t lo = size_t(t * d + h * hd + i), hi = lo + size_t(half);
                    r[lo] = a[lo] * std::cos(angle) - a[hi] * std::sin(angle);
                    r[hi] = a[lo] * std::sin(angle) + a[hi] * std::cos(angle);
                }
            }
        }
        return r;
    }

    ref::Values norm(const ref::Values& x, const std::string& p) const {
        // Kept in a local because layer_norm takes the bias by address; linear below does the
        // same.
        const ref::Values bias = values(s_, p + ".bias");
        return ref::layer_norm(x, values(s_, p + ".weight"), &bias, g_.d_model);
    }

    ref::Values linear(const ref::Values& x, const std::string& p, int64_t in, int64_t out) const {
        const ref::Values bias = values(s_, p + ".bias");
        return ref::linear(values(s_, p + ".weight"), &bias, x, in, out);
    }

    // The residual is part of the half step, so block uses its result as the new state and adds
    // nothing to it.
    ref::Values half_step(const ref::Values& x, const std::string& p, const std::string& ff) const {
        return ref::ff_half_step(x, values(s_, p + "norm_" + ff + ".weight"), values(s_, p + "norm_" + ff + ".bias"),
                                 values(s_, p + ff + ".linear1.weight"), values(s_, p + ff + ".linear1.bias"),
                                 values(s_, p + ff + ".linear2.weight"), values(s_, p + ff + ".linear2.bias"),
                                 g_.d_model, g_.d_ff);
    }

    ref::Values block(const ref::Values& x, const std::string& p) const {
        const int64_t d = g_.d_model;
        const ref::Values x1 = half_step(x, p, "ff1");
        const ref::Values a = norm(x1, p + "norm_attn");
        // The rotation comes before the query and key projections, not after them. A general
        // matrix does not commute with the rotation, so swapping the two would give other numbers.
        // The values are projected from the unrotated a.
        const ref::Values r = rotate(a);
        const ref::Values q = linear(r, p + "attn.linear_q", d, d), k = linear(r, p + "attn.linear_k", d, d);
        const ref::Values v = linear(a, p + "attn.linear_v", d, d);
        const ref::Values x2 =
            ref::add(x1, linear(ref::multi_head_attention(q, k, v, d, g_.heads), p + "attn.linear_out", d, d));
        ref::ConvValues conv;
        conv.pw1 = values(s_, p + "conv.pointwise1.weight");
        conv.pw1_b = values(s_, p + "conv.pointwise1.bias");
        conv.dw = values(s_, p + "conv.depthwise.weight");
        conv.dw_b = values(s_, p + "conv.depthwise.bias");
        conv.pw2 = values(s_, p + "conv.pointwise2.weight");
        conv.pw2_b = values(s_, p + "conv.pointwise2.bias");
        conv.ln_w = values(s_, p + "conv.ln.weight");
        conv.ln_b = values(s_, p + "conv.ln.bias");
        // Selects the norm given by ln_w and ln_b, in line with the layer_norm that add_keys
        // declares.
        conv.layer_norm = true;
        // Equal padding on both sides, 1 and 1 for a kernel of 3, keeps the frame count, which the
        // residual sum below depends on.
        const int64_t side = (g_.kernel - 1) / 2;
        const ref::Values x3 =
            ref::add(x2, ref::conv_module(conv, norm(x2, p + "norm_conv"), d, g_.kernel, side, side));
        // norm_out is applied to the whole sum, residual included, so the block's output is
        // normalised.
        return norm(half_step(x3, p, "ff2"), p + "norm_out");
    }

    const fixture::ModelSpec& s_;
    Geometry g_;
};

}  // namespace gigaam_fixture
