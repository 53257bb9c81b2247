// Tiny ECAPA-TDNN language-identification model files and a plain
// double-precision reference of the network over given log-mel frames.
//
// The tiny geometry: 8 mels (n_fft 32, window 32, hop 16), channels 32 for
// the blocks (Res2 chunks of 4) and 96 for the aggregation, kernels 5, 3, 3,
// 3, 1 with dilations 1, 2, 3, 4, 1, SE 4, attention 8, embedding 8,
// classifier hidden 8, labels en, de, zh with the aliases zho=zh, cmn=zh.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gguf_fixture.h"
#include "model_spec.h"

namespace ecapa_fixture {

// Knobs for varying one model without touching its shape: the types change only how the same
// random values are stored, while another seed draws different values.
struct Options {
    ggml_type any_matrix = GGML_TYPE_F32;  // Q8_0: every "any" matrix whose first extent is a multiple of 32
    ggml_type res2_kernel = GGML_TYPE_F32;
    uint32_t seed = 3;
};

// The sizes of a model file; the defaults are the tiny geometry, which the
// reference below is written for.
struct Geometry {
    // make_model derives the aggregation width as 3 x channels and the Res2 chunk width as
    // channels / 8, so channels has to stay a multiple of 8. Changing any size here gives files
    // that Reference cannot evaluate, because it reads the fixed constants below.
    int mels = 8, n_fft = 32, win = 32, hop = 16;
    int channels = 32, se = 4, attention = 8, embedding = 8, hidden = 8;
    std::vector<std::string> codes = {"en", "de", "zh"};
    std::vector<std::string> names = {"English", "German", "Chinese"};
    std::vector<std::string> aliases = {"zho=zh", "cmn=zh"};
};

// Sizes used by Reference. They have to agree with the defaults of Geometry: kM is 3 x kC, kW is
// kC / 8 and kL is the number of codes. make_model hides most of them behind locals of the same
// name.
inline constexpr int kMels = 8, kFft = 32, kC = 32, kM = 96, kW = 4, kS = 4, kA = 8, kE = 8, kHc = 8, kL = 3;
// Entry 0 belongs to the first layer, 1 to 3 to the blocks and 4 to the aggregation, so a block
// number n indexes both arrays directly.
inline constexpr int kKernels[5] = {5, 3, 3, 3, 1};
inline constexpr int kDilations[5] = {1, 2, 3, 4, 1};

// Every tensor's values as the model holds them after loading (quantised
// types round-tripped, Q8_0 then widened to F16).
using Values = std::map<std::string, std::vector<float>>;

// The two halves are filled together by make_model: a tensor named in the file has its expected
// loaded values under the same name.
struct Model {
    fixture::ModelSpec file;
    Values values;
};

// Writes the metadata, then adds the tensors one by one. Each tensor takes the next seed, so
// inserting, dropping or reordering an add call changes the values of every tensor added after it.
inline Model make_model(const Options& o = {}, const Geometry& g = {}) {
    Model m;
    // These locals shadow the namespace constants so that the file follows the given geometry;
    // kKernels and kDilations are not shadowed and stay fixed.
    const int kMels = g.mels, kFft = g.n_fft, kC = g.channels, kM = 3 * g.channels, kW = g.channels / 8;
    const int kS = g.se, kA = g.attention, kE = g.embedding, kHc = g.hidden, kL = int(g.codes.size());
    fixture::ModelSpec& s = m.file;
    s.set("general.architecture", std::string("ecapa_tdnn"))
        .set("stt.frontend.sample_rate", uint32_t(16000))
        .set("stt.frontend.n_fft", uint32_t(kFft))
        .set("stt.frontend.hop_length", uint32_t(g.hop))
        .set("stt.frontend.win_length", uint32_t(g.win))
        .set("stt.frontend.num_mels", uint32_t(kMels))
        .set("stt.frontend.window", std::string("hamming_periodic"))
        .set("stt.frontend.pad_mode", std::string("constant"))
        .set("stt.frontend.log_clamp_min", 1e-10f)
        .set("stt.frontend.top_db", 80.0f)
        .set("stt.frontend.normalize", std::string("sentence_mean"))
        .set("stt.ecapa_tdnn.channels", std::vector<int32_t>{kC, kC, kC, kC, kM})
        .set("stt.ecapa_tdnn.kernel_sizes", std::vector<int32_t>(kKernels, kKernels + 5))
        .set("stt.ecapa_tdnn.dilations", std::vector<int32_t>(kDilations, kDilations + 5))
        .set("stt.ecapa_tdnn.res2net_scale", uint32_t(8))
        .set("stt.ecapa_tdnn.se_channels", uint32_t(kS))
        .set("stt.ecapa_tdnn.attention_channels", uint32_t(kA))
        .set("stt.ecapa_tdnn.asp_eps", 1e-12f)
        .set("stt.ecapa_tdnn.embedding_dim", uint32_t(kE))
        .set("stt.ecapa_tdnn.classifier_hidden", uint32_t(kHc))
        .set("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f)
        .set("stt.langid.labels.codes", g.codes)
        .set("stt.langid.labels.names", g.names)
        .set("stt.langid.labels.aliases", g.aliases);
    // Spacing the seeds by 1000 keeps two models apart: seed 3 starts at 3000 and seed 4 at 4000,
    // and one model adds far fewer than 1000 tensors.
    uint32_t seed = o.seed * 1000;
    // Adds one tensor to the file and records what a loader should end up with. The file is given
    // the values as drawn, whereas the map gets them after the rounding of the stored type, so a
    // comparison against the map can be exact.
    auto add = [&](const std::string& name, ggml_type type, std::vector<int64_t> shape, float scale, float offset) {
        size_t count = 1;
        for (int64_t d : shape) count *= size_t(d);
        std::vector<float> v = fixture::fill_values(fixture::Fill::random(seed++, scale, offset), count);
        s.add_tensor(name, type, shape, fixture::Fill::given(v));
        // The order matters: the Q8_0 rounding comes first and the F16 rounding acts on its
        // result, because widening starts from the already quantised values. Rounding straight to
        // F16 would give different numbers.
        if (type == GGML_TYPE_Q8_0)
            v = fixture::round_trip(GGML_TYPE_F16, fixture::round_trip(type, v));
        else if (type != GGML_TYPE_F32)
            v = fixture::round_trip(type, v);
        m.values[name] = v;
    };
    // A Q8_0 block covers 32 values of one row, so a row must be a whole number of blocks. In the
    // tiny geometry inputs of 32, 96 and 192 qualify, while those of 4 and 8 stay F32.
    auto any = [&](int64_t in) { return in % 32 == 0 ? o.any_matrix : GGML_TYPE_F32; };
    // Dividing by the square root of the input width keeps the size of a random weighted sum
    // roughly the same for 4 inputs as for 192, so activations neither fade nor blow up through
    // the layers.
    auto matrix = [&](const std::string& name, int64_t in, int64_t out) {
        add(name, any(in), {in, out}, 1.2f / std::sqrt(float(in)), 0.0f);
    };
    // Adds the bias together with a scale near 1 and a shift near 0. The prefix must end in a dot,
    // since the names are appended as they are.
    auto norm = [&](const std::string& prefix, int64_t n) {
        add(prefix + "bias", GGML_TYPE_F32, {n}, 0.1f, 0.0f);
        add(prefix + "bn.scale", GGML_TYPE_F32, {n}, 0.2f, 1.0f);
        add(prefix + "bn.shift", GGML_TYPE_F32, {n}, 0.1f, 0.0f);
    };
    // One row of n_fft / 2 + 1 bins per mel: 17 x 8 = 136 values in the tiny geometry.
    add("frontend.mel_filterbank", GGML_TYPE_F32, {kFft / 2 + 1, kMels}, 0.5f, 0.5f);  // positive
    add("blk.0.conv.weight", GGML_TYPE_F32, {kMels, kC, kKernels[0]}, 0.15f, 0.0f);
    // Called for the bias; it also adds two norm tensors under names the first layer does not use.
    // They are erased from the file just below and from the values at the end, but have still used
    // up two seeds.
    norm("blk.0.conv.", kC);
    // blk.0 norms are named "blk.0.bn.*" and its bias "blk.0.conv.bias".
    s.erase_tensor("blk.0.conv.bn.scale");
    s.erase_tensor("blk.0.conv.bn.shift");
    add("blk.0.bn.scale", GGML_TYPE_F32, {kC}, 0.2f, 1.0f);
    add("blk.0.bn.shift", GGML_TYPE_F32, {kC}, 0.1f, 0.0f);
    for (int n = 1; n <= 3; ++n) {
        const std::string b = "blk." + std::to_string(n);
        matrix(b + ".tdnn1.weight", kC, kC);
        norm(b + ".tdnn1.", kC);
        for (int j = 0; j < 7; ++j) {
            const std::string r = b + ".res2." + std::to_string(j) + ".conv.";
            // The first extent is only kW, 4 in the tiny geometry, too narrow for a 32-value
            // block. That is why the type comes from its own option and not from any().
            add(r + "weight", o.res2_kernel, {kW, kW, kKernels[n]}, 0.5f, 0.0f);
            norm(r, kW);
        }
        matrix(b + ".tdnn2.weight", kC, kC);
        norm(b + ".tdnn2.", kC);
        // The squeeze matrix has kC inputs and can be Q8_0, while the expanding one below has only
        // kS inputs and stays F32 with the defaults.
        matrix(b + ".se.c1.weight", kC, kS);
        add(b + ".se.c1.bias", GGML_TYPE_F32, {kS}, 0.1f, 0.0f);
        matrix(b + ".se.c2.weight", kS, kC);
        add(b + ".se.c2.bias", GGML_TYPE_F32, {kC}, 0.1f, 0.0f);
    }
    // The aggregation reads the three block outputs side by side. Its weight is stored as one
    // matrix per block, so each has kC inputs and the three products are added.
    for (const char* part : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) matrix(part, kC, kM);
    add("mfa.bias", GGML_TYPE_F32, {kM}, 0.1f, 0.0f);
    add("mfa.bn.scale", GGML_TYPE_F32, {kM}, 0.2f, 1.0f);
    add("mfa.bn.shift", GGML_TYPE_F32, {kM}, 0.1f, 0.0f);
    // Split in the same way: the attention layer sees the frame, the mean and the standard
    // deviation, each kM wide, through a matrix of its own.
    for (const char* part : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"}) matrix(part, kM, kA);
    norm("asp.tdnn.", kA);
    matrix("asp.attn.weight", kA, kM);
    add("asp.attn.bias", GGML_TYPE_F32, {kM}, 0.5f, 0.0f);
    // Twice kM because pooling returns the weighted means followed by the weighted deviations.
    matrix("fc.weight", 2 * kM, kE);
    add("fc.bias", GGML_TYPE_F32, {kE}, 0.1f, 0.0f);
    matrix("cls.l1.weight", kE, kHc);
    add("cls.l1.bias", GGML_TYPE_F32, {kHc}, 0.1f, 0.0f);
    matrix("cls.out.weight", kHc, kL);
    add("cls.out.bias", GGML_TYPE_F32, {kL}, 0.1f, 0.0f);
    // Keeps the map in step with the file, where these two tensors were erased earlier.
    m.values.erase("blk.0.conv.bn.scale");
    m.values.erase("blk.0.conv.bn.shift");
    return m;
}

// The network in index form, in double precision, over T mel frames
// (mel_t: T rows of kMels values). x[t][c] layouts throughout.
class Reference {
public:
    // Only a reference to the map is kept, so the Values must outlive this object; passing a
    // temporary would leave it dangling.
    explicit Reference(const Values& v) : v_(v) {}

    // Returns the raw outputs of the last layer, one per label, with no softmax. mel_t needs at
    // least t_frames x kMels values, and t_frames must be at least 5: the widest padding is 4
    // frames, and reflect mirrors only once.
    std::vector<double> scores(const std::vector<float>& mel_t, int t_frames) const {
        Mat mel(static_cast<size_t>(t_frames), std::vector<double>(kMels));
        for (int t = 0; t < t_frames; ++t) {
            for (int m = 0; m < kMels; ++m) mel[size_t(t)][size_t(m)] = mel_t[size_t(t * kMels + m)];
        }
        Mat x = first_layer(mel);
        Mat blocks[3];
        // Each block feeds the next, and every output is also kept because pooling combines the
        // three of them.
        for (int n = 1; n <= 3; ++n) x = blocks[n - 1] = block(x, n);
        const std::vector<double> pooled = pooling(blocks);
        // The leaky step follows the embedding and the hidden layer but not the final one, whose
        // values are returned untouched.
        std::vector<double> e = dense("fc", pooled, 2 * kM, kE);
        for (double& z : e) z = leaky(z);
        std::vector<double> hidden = dense("cls.l1", e, kE, kHc);
        for (double& z : hidden) z = leaky(z);
        return dense("cls.out", hidden, kHc, kL);
    }

private:
    using Mat = std::vector<std::vector<double>>;
    // Goes through map::at, so a misspelt tensor name throws instead of yielding an empty vector.
    const std::vector<float>& at(const std::string& name) const { return v_.at(name); }

    static double leaky(double x) { return x > 0 ? x : 0.01 * x; }
    // Mirrors around the edge frame without repeating it: with t = 10, index -2 becomes 2 and
    // index 11 becomes 18 - 11 = 7. An index further out than t - 1 frames would still be out of
    // range after the one mirroring.
    static int reflect(int u, int t) { return u < 0 ? -u : (u >= t ? 2 * (t - 1) - u : u); }

    // y = W x + b for W stored [in, out] (ggml order).
    std::vector<double> dense(const std::string& prefix, const std::vector<double>& x, int in, int out) const {
        const auto& w = at(prefix + ".weight");
        const auto& b = at(prefix + ".bias");
        std::vector<double> y(static_cast<size_t>(out));
        // Output o owns the run of in weights starting at o * in, since the input is the
        // fastest-varying extent.
        for (int o = 0; o < out; ++o) {
            double s = b[size_t(o)];
            for (int i = 0; i < in; ++i) s += double(w[size_t(o * in + i)]) * x[size_t(i)];
            y[size_t(o)] = s;
        }
        return y;
    }

    // The normalisation is a plain scale and shift per channel, with no statistics taken from the
    // input. Callers apply it after the rectifier, so a result can be negative.
    double bn(const std::string& prefix, int c, double x) const {
        return x * at(prefix + "bn.scale")[size_t(c)] + at(prefix + "bn.shift")[size_t(c)];
    }

    Mat first_layer(const Mat& mel) const {
        // f is the padding on each side: 1 x (5 - 1) / 2 = 2, so frame t reads frames t - 2 to t +
        // 2 and the output has as many frames as the input.
        const int t_frames = int(mel.size()), k = kKernels[0], d = kDilations[0], f = d * (k - 1) / 2;
        const auto& w = at("blk.0.conv.weight");  // [mels, C, k]
        const auto& b = at("blk.0.conv.bias");
        Mat out(static_cast<size_t>(t_frames), std::vector<double>(kC));
        for (int t = 0; t < t_frames; ++t) {
            for (int o = 0; o < kC; ++o) {
                double s = b[size_t(o)];
                for (int j = 0; j < k; ++j) {
                    const int u = reflect(t + d * j - f, t_frames);
                    for (int m = 0; m < kMels; ++m)
                        s += double(w[size_t(m + kMels * (o + kC * j))]) * mel[size_t(u)][size_t(m)];
                }
                // Rectify first, then normalise; swapping the two would clip at a different point
                // and change the result.
                out[size_t(t)][size_t(o)] = bn("blk.0.", o, std::max(s, 0.0));
            }
        }
        return out;
    }

    // A kernel of 1 looks at one frame only, so the layer is dense() applied to each frame
    // separately. The prefix comes without its final dot, which is added for bn().
    Mat tdnn(const std::string& prefix, const Mat& x, int in, int out) const {
        Mat y(x.size());
        for (size_t t = 0; t < x.size(); ++t) {
            std::vector<double> z = dense(prefix, x[t], in, out);
            for (int o = 0; o < out; ++o) z[size_t(o)] = bn(prefix + ".", o, std::max(z[size_t(o)], 0.0));
            y[t] = z;
        }
        return y;
    }

    // Kernel k, dilation d, reflection padding; chunk u [T][W].
    Mat res2_conv(const std::string& prefix, const Mat& u, int k, int d) const {
        // With k = 3 and d = 4 the padding is 4, so frame t reads frames t - 4, t and t + 4, and
        // the length is kept.
        const int t_frames = int(u.size()), pad = (k - 1) * d / 2;
        const auto& w = at(prefix + "weight");  // [W, W, k]
        const auto& b = at(prefix + "bias");
        Mat y(u.size(), std::vector<double>(kW));
        for (int t = 0; t < t_frames; ++t) {
            for (int o = 0; o < kW; ++o) {
                double s = b[size_t(o)];
                for (int j = 0; j < k; ++j) {
                    const int src = reflect(t + j * d - pad, t_frames);
                    for (int i = 0; i < kW; ++i)
                        s += double(w[size_t(i + kW * (o + kW * j))]) * u[size_t(src)][size_t(i)];
                }
                y[size_t(t)][size_t(o)] = bn(prefix, o, std::max(s, 0.0));
            }
        }
        return y;
    }

    Mat block(const Mat& x, int n) const {
        const std::string b = "blk." + std::to_string(n);
        const size_t t_frames = x.size();
        Mat x1 = tdnn(b + ".tdnn1", x, kC, kC);
        // Starting from a copy lets chunk 0 pass through unchanged; the loop overwrites chunks 1
        // to 7 only.
        Mat x2 = x1;
        Mat previous;
        // The chunks must run in order: chunk 1 is convolved alone, and from chunk 2 on the output
        // of the chunk before is added to the input first, so later chunks see ever more frames.
        for (int c = 1; c < 8; ++c) {
            Mat u(t_frames, std::vector<double>(kW));
            for (size_t t = 0; t < t_frames; ++t) {
                for (int i = 0; i < kW; ++i)
                    u[t][size_t(i)] = x1[t][size_t(c * kW + i)] + (c >= 2 ? previous[t][size_t(i)] : 0.0);
            }
            // Chunk 0 has no convolution, so chunk c uses the weights numbered c - 1, from 0 to 6.
            previous = res2_conv(b + ".res2." + std::to_string(c - 1) + ".conv.", u, kKernels[n], kDilations[n]);
            for (size_t t = 0; t < t_frames; ++t) {
                for (int i = 0; i < kW; ++i) x2[t][size_t(c * kW + i)] = previous[t][size_t(i)];
            }
        }
        Mat x3 = tdnn(b + ".tdnn2", x2, kC, kC);
        // One average per channel over time. The gate computed from it is therefore the same for
        // every frame.
        std::vector<double> mean(kC, 0.0);
        for (const auto& row : x3) {
            for (int c = 0; c < kC; ++c) mean[size_t(c)] += row[size_t(c)] / double(t_frames);
        }
        std::vector<double> z = dense(b + ".se.c1", mean, kC, kS);
        for (double& v : z) v = std::max(v, 0.0);
        std::vector<double> g = dense(b + ".se.c2", z, kS, kC);
        for (double& v : g) v = 1.0 / (1.0 + std::exp(-v));
        Mat out(t_frames, std::vector<double>(kC));
        for (size_t t = 0; t < t_frames; ++t) {
            // The block's own input is added after the gating, so the gate scales only the new
            // part. This needs equal input and output widths.
            for (int c = 0; c < kC; ++c) out[t][size_t(c)] = x3[t][size_t(c)] * g[size_t(c)] + x[t][size_t(c)];
        }
        return out;
    }

    // Merges the three block outputs, computes attention per frame and channel, and reduces any
    // number of frames to one vector of 2 x kM values.
    std::vector<double> pooling(const Mat (&blocks)[3]) const {
        const size_t t_frames = blocks[0].size();
        const auto& b = at("mfa.bias");
        Mat m(t_frames, std::vector<double>(kM));
        const char* parts[3] = {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"};
        for (size_t t = 0; t < t_frames; ++t) {
            for (int o = 0; o < kM; ++o) {
                double s = b[size_t(o)];
                for (int p = 0; p < 3; ++p) {
                    const auto& w = at(parts[p]);
                    for (int i = 0; i < kC; ++i) s += double(w[size_t(o * kC + i)]) * blocks[p][t][size_t(i)];
                }
                m[t][size_t(o)] = bn("mfa.", o, std::max(s, 0.0));
            }
        }
        const double eps = 1e-12;
        std::vector<double> mu(kM, 0.0), sigma(kM, 0.0);
        for (int c = 0; c < kM; ++c) {
            for (size_t t = 0; t < t_frames; ++t) mu[size_t(c)] += m[t][size_t(c)] / double(t_frames);
            // A second pass, because the deviations need the finished mean. The sum is divided by
            // the frame count itself, not by one less.
            for (size_t t = 0; t < t_frames; ++t) {
                const double dx = m[t][size_t(c)] - mu[size_t(c)];
                sigma[size_t(c)] += dx * dx / double(t_frames);
            }
            // The floor keeps a constant channel away from zero: its deviation comes out as 1e-6,
            // the root of 1e-12.
            sigma[size_t(c)] = std::sqrt(std::clamp(sigma[size_t(c)], eps, double(FLT_MAX)));
        }
        const auto& wx = at("asp.tdnn.x.weight");
        const auto& wm = at("asp.tdnn.mean.weight");
        const auto& ws = at("asp.tdnn.std.weight");
        const auto& tb = at("asp.tdnn.bias");
        const auto& wa = at("asp.attn.weight");
        const auto& ba = at("asp.attn.bias");
        Mat logits(t_frames, std::vector<double>(kM));
        for (size_t t = 0; t < t_frames; ++t) {
            std::vector<double> h(kA);
            for (int a = 0; a < kA; ++a) {
                double s = tb[size_t(a)];
                for (int c = 0; c < kM; ++c) {
                    // The mean and deviation are the same for each frame; only the first product
                    // varies with t.
                    s += double(wx[size_t(a * kM + c)]) * m[t][size_t(c)] +
                         double(wm[size_t(a * kM + c)]) * mu[size_t(c)] +
                         double(ws[size_t(a * kM + c)]) * sigma[size_t(c)];
                }
                h[size_t(a)] = std::tanh(bn("asp.tdnn.", a, std::max(s, 0.0)));
            }
            for (int c = 0; c < kM; ++c) {
                double s = ba[size_t(c)];
                for (int a = 0; a < kA; ++a) s += double(wa[size_t(c * kA + a)]) * h[size_t(a)];
                logits[t][size_t(c)] = s;
            }
        }
        std::vector<double> pooled(2 * kM);
        for (int c = 0; c < kM; ++c) {
            // Softmax over time, separately for each channel. Subtracting the largest logit leaves
            // the weights unchanged and avoids overflow: logits 1000 and 999 become exp(0) and
            // exp(-1), where exp(1000) would be infinite.
            double top = -1e300, sum = 0;
            for (size_t t = 0; t < t_frames; ++t) top = std::max(top, logits[t][size_t(c)]);
            for (size_t t = 0; t < t_frames; ++t) sum += std::exp(logits[t][size_t(c)] - top);
            double mean = 0, second = 0;
            for (size_t t = 0; t < t_frames; ++t) {
                const double w = std::exp(logits[t][size_t(c)] - top) / sum;
                mean += w * m[t][size_t(c)];
                second += w * m[t][size_t(c)] * m[t][size_t(c)];
            }
            pooled[size_t(c)] = mean;
            // The variance is the weighted mean of squares less the squared mean. Rounding can
            // push that slightly below zero when a channel hardly varies, and the clamp keeps the
            // root defined.
            pooled[size_t(kM + c)] = std::sqrt(std::clamp(second - mean * mean, eps, double(FLT_MAX)));
        }
        return pooled;
    }

    const Values& v_;
};

}  // namespace ecapa_fixture
