// A plain double-precision Moonshine forward pass written from the
// equations with obvious loops, over weights read back from a loaded model:
// the stem, the encoder blocks and the decoder with its tied head. Tensors
// are column lists: x[t] holds the d values of frame or token t.
#pragma once

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arch/moonshine/moonshine_model.h"
#include "runtime/tensor_binding.h"

namespace moonshine_reference {

using Column = std::vector<double>;
using Columns = std::vector<Column>;

// A weight's values in ggml order (ne0 fastest).
inline std::vector<double> values(const ggml_tensor* t) {
    // Read as float and widened, which is exact. A null or unreadable tensor gives an empty list,
    // so callers that index the result need a tensor that is present; add_bias() tests for null
    // itself.
    std::vector<float> f;
    if (t == nullptr || !auralis::tensor_to_f32(t, f, "reference")) return {};
    return std::vector<double>(f.begin(), f.end());
}

// y = W x for W [in, out] in ggml order.
inline Column matvec(const std::vector<double>& w, const Column& x, size_t out) {
    Column y(out, 0.0);
    const size_t in = x.size();
    for (size_t o = 0; o < out; ++o) {
        // The weights of output o lie together, starting at o * in. The input length comes from x
        // and has to equal ne0 of the weight.
        for (size_t i = 0; i < in; ++i) y[o] += w[o * in + i] * x[i];
    }
    return y;
}

inline Columns project(const ggml_tensor* weight, const Columns& x) {
    const std::vector<double> w = values(weight);
    Columns y;
    // The number of outputs is ne1, so the same function serves square projections, the
    // feed-forward layers and the output head.
    for (const Column& c : x) y.push_back(matvec(w, c, size_t(weight->ne[1])));
    return y;
}

inline Columns add_bias(Columns x, const ggml_tensor* bias) {
    // A null bias means the layer has none, and x comes back unchanged.
    if (bias == nullptr) return x;
    const std::vector<double> b = values(bias);
    for (Column& c : x) {
        for (size_t i = 0; i < c.size(); ++i) c[i] += b[i];
    }
    return x;
}

inline Columns add(Columns a, const Columns& b) {
    for (size_t t = 0; t < a.size(); ++t) {
        for (size_t i = 0; i < a[t].size(); ++i) a[t][i] += b[t][i];
    }
    return a;
}

// The exact form with erf, not the tanh approximation, whose difference could exceed the tolerance
// of the tests: gelu(1) = 0.8413.
inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }
inline double silu(double x) { return x / (1.0 + std::exp(-x)); }

// Normalises each column by itself, with a scale but no bias. The variance is divided by n, not n
// - 1: {1, 3} has mean 2 and variance 1 and becomes about {-1, 1} before the scale.
inline Columns layer_norm(const Columns& x, const ggml_tensor* weight) {
    const std::vector<double> w = values(weight);
    Columns y;
    for (const Column& c : x) {
        double mean = 0.0, var = 0.0;
        for (double v : c) mean += v;
        mean /= double(c.size());
        for (double v : c) var += (v - mean) * (v - mean);
        var /= double(c.size());
        Column o(c.size());
        for (size_t i = 0; i < c.size(); ++i) o[i] = (c[i] - mean) / std::sqrt(var + 1e-5) * w[i];
        y.push_back(o);
    }
    return y;
}

// Kernel [K, C_in, C_out] over x (channel columns per time step), no padding.
inline Columns conv(const ggml_tensor* kernel, const Columns& x, int64_t stride) {
    const std::vector<double> w = values(kernel);
    const int64_t K = kernel->ne[0], c_in = kernel->ne[1], c_out = kernel->ne[2];
    // x needs at least K columns, as the count is not held at 0 for shorter input. 10 steps with K
    // = 3 and stride 2 give 7 / 2 + 1 = 4 frames.
    const int64_t frames = (int64_t(x.size()) - K) / stride + 1;
    Columns y(size_t(frames), Column(size_t(c_out), 0.0));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            double sum = 0.0;
            for (int64_t i = 0; i < c_in; ++i) {
                // The kernel is applied without flipping, as is usual for neural networks. In its
                // values k runs fastest, then the input channel, then the output channel.
                for (int64_t k = 0; k < K; ++k)
                    sum += w[size_t((o * c_in + i) * K + k)] * x[size_t(t * stride + k)][size_t(i)];
            }
            y[size_t(t)][size_t(o)] = sum;
        }
    }
    return y;
}

// Rotation of neighbouring pairs within the first n_rot values of each head.
inline void rotate(Column& x, int64_t heads, int64_t hd, int32_t n_rot, double theta, int64_t position) {
    for (int64_t h = 0; h < heads; ++h) {
        for (int32_t i = 0; i < n_rot / 2; ++i) {
            // The frequencies are spread over n_rot and not over the head size. Pair 0 turns by
            // the position itself and later pairs turn more slowly; values from n_rot on stay as
            // they are.
            const double angle = double(position) * std::pow(theta, -2.0 * i / n_rot);
            double& a = x[size_t(h * hd + 2 * i)];
            double& b = x[size_t(h * hd + 2 * i + 1)];
            // a and b are references into x, so the old values are kept for the second line, which
            // still needs the a from before the rotation.
            const double a0 = a, b0 = b;
            a = a0 * std::cos(angle) - b0 * std::sin(angle);
            b = a0 * std::sin(angle) + b0 * std::cos(angle);
        }
    }
}

// Query t attends to keys 0 .. visible(t) - 1.
template <class Visible>
Columns attention(const Columns& q, const Columns& k, const Columns& v, int64_t heads, Visible&& visible) {
    // The sizes come from the first query, so q must not be empty, and heads has to divide d.
    const int64_t d = int64_t(q[0].size()), hd = d / heads;
    Columns out(q.size(), Column(size_t(d), 0.0));
    for (size_t t = 0; t < q.size(); ++t) {
        // Must be at least 1, since the largest score is taken below, and at most the number of
        // keys.
        const size_t n = visible(t);
        for (int64_t h = 0; h < heads; ++h) {
            std::vector<double> s(n);
            for (size_t j = 0; j < n; ++j) {
                for (int64_t i = 0; i < hd; ++i) s[j] += q[t][size_t(h * hd + i)] * k[j][size_t(h * hd + i)];
                // Scaled by the real head size. Graphs with padded heads are compared with this
                // too, so padding must not change their scale.
                s[j] /= std::sqrt(double(hd));
            }
            // Subtracting the largest score keeps exp() from overflowing and leaves the weights
            // unchanged: {1000, 1001} becomes {exp(-1), 1}, that is 0.269 and 0.731 after the
            // division.
            const double top = *std::max_element(s.begin(), s.end());
            double total = 0.0;
            // Replaces each score with its exponential while summing. The division by the total
            // follows in the loop below.
            for (double& e : s) total += (e = std::exp(e - top));
            for (size_t j = 0; j < n; ++j) {
                for (int64_t i = 0; i < hd; ++i) out[t][size_t(h * hd + i)] += s[j] / total * v[j][size_t(h * hd + i)];
            }
        }
    }
    return out;
}

template <class Hparams>
Columns rotated(Columns x, const Hparams& hp, int64_t heads, int64_t first_position) {
    const int64_t hd = int64_t(x[0].size()) / heads;
    // & ~1 clears the lowest bit, so an odd size loses one value and only whole pairs rotate. With
    // a float factor the product is rounded in single precision: 40 * 0.9f gives 36, where double
    // would give just under 36 and end at 34.
    const int32_t n_rot = int32_t(std::floor(float(hd) * hp.partial_rotary_factor)) & ~1;
    for (size_t t = 0; t < x.size(); ++t) rotate(x[t], heads, hd, n_rot, hp.rope_theta, first_position + int64_t(t));
    return x;
}

inline Columns encoder(const auralis::MoonshineModel& m, const std::vector<float>& pcm) {
    const auto& w = m.weights;
    const auto& hp = m.hparams;
    Columns x;
    // Each sample becomes a column with one channel, the form conv() expects.
    for (float s : pcm) x.push_back({double(s)});
    x = conv(w.conv0_w, x, hp.conv_strides[0]);
    double mean = 0.0, var = 0.0, count = 0.0;
    for (Column& c : x) {
        // Writes the tanh back into x while summing, so the mean and the variance below are those
        // of the values after tanh.
        for (double& v : c) mean += (v = std::tanh(v)), count += 1.0;
    }
    mean /= count;
    for (const Column& c : x) {
        for (double v : c) var += (v - mean) * (v - mean);
    }
    var /= count;
    const std::vector<double> gw = values(w.conv_norm_w), gb = values(w.conv_norm_b);
    for (Column& c : x) {
        // One mean and one variance serve all frames and channels, so each output value depends on
        // the whole clip. Scale and shift are per channel.
        for (size_t i = 0; i < c.size(); ++i) c[i] = (c[i] - mean) / std::sqrt(var + hp.groupnorm_eps) * gw[i] + gb[i];
    }
    for (int layer = 1; layer <= 2; ++layer) {
        x = add_bias(conv(layer == 1 ? w.conv1_w : w.conv2_w, x, hp.conv_strides[size_t(layer)]),
                     layer == 1 ? w.conv1_b : w.conv2_b);
        for (Column& c : x) {
            for (double& v : c) v = gelu(v);
        }
    }
    const int64_t heads = hp.enc_n_heads;
    for (const auto& b : w.enc_blocks) {
        const Columns h = layer_norm(x, b.norm_attn_w);
        // Queries and keys are rotated, both from position 0, while the values below are not:
        // position affects the weights only.
        const Columns q = rotated(project(b.attn_q_w, h), hp, heads, 0);
        const Columns k = rotated(project(b.attn_k_w, h), hp, heads, 0);
        // No mask: each frame attends to all frames, later ones included.
        const Columns a = attention(q, k, project(b.attn_v_w, h), heads, [&](size_t) { return x.size(); });
        x = add(x, project(b.attn_out_w, a));
        Columns f = add_bias(project(b.ffn_fc1_w, layer_norm(x, b.norm_ffn_w)), b.ffn_fc1_b);
        for (Column& c : f) {
            for (double& v : c) v = gelu(v);
        }
        x = add(x, add_bias(project(b.ffn_fc2_w, f), b.ffn_fc2_b));
    }
    return layer_norm(x, w.enc_final_norm_w);
}

// Log-probabilities of the token after each of `tokens` (at positions 0, 1,
// ...) given the encoder frames, through the output head [D, V]; any model
// of the family whose decoder fields carry Moonshine's names.
template <class Model>
Columns decoder_with_head(const Model& m, const Columns& enc, const std::vector<int32_t>& tokens,
                          const ggml_tensor* head) {
    const auto& w = m.weights;
    const auto& hp = m.hparams;
    const int64_t heads = hp.dec_n_heads, d = hp.dec_d_model, f = hp.dec_ffn_dim;
    const std::vector<double> embd = values(w.token_embd);
    Columns x;
    // Token t owns the d values from t * d, so ids have to be below the vocabulary size.
    for (int32_t t : tokens) x.emplace_back(embd.begin() + t * d, embd.begin() + (t + 1) * d);
    for (const auto& b : w.dec_blocks) {
        Columns h = layer_norm(x, b.norm_self_w);
        const Columns q = rotated(project(b.self_q_w, h), hp, heads, 0);
        const Columns k = rotated(project(b.self_k_w, h), hp, heads, 0);
        // Token t sees itself and the tokens before it, t + 1 keys in all. This is why one pass
        // here can be compared with both the prompt pass and single steps.
        Columns a = attention(q, k, project(b.self_v_w, h), heads, [](size_t t) { return t + 1; });
        x = add(x, project(b.self_out_w, a));
        h = layer_norm(x, b.norm_cross_w);
        // Cross attention uses no rotation, and its keys and values come from the encoder frames,
        // so enc must not be empty.
        a = attention(project(b.cross_q_w, h), project(b.cross_k_w, enc), project(b.cross_v_w, enc), heads,
                      [&](size_t) { return enc.size(); });
        x = add(x, project(b.cross_out_w, a));
        const Columns u = add_bias(project(b.ffn_fc1_w, layer_norm(x, b.norm_ffn_w)), b.ffn_fc1_b);
        Columns g(u.size(), Column(size_t(f)));
        for (size_t t = 0; t < u.size(); ++t) {
            // fc1 gives 2 * f values: the second half goes through SiLU and gates the first,
            // leaving f values for fc2.
            for (int64_t i = 0; i < f; ++i) g[t][size_t(i)] = silu(u[t][size_t(f + i)]) * u[t][size_t(i)];
        }
        x = add(x, add_bias(project(b.ffn_fc2_w, g), b.ffn_fc2_b));
    }
    Columns logits = project(head, layer_norm(x, w.dec_final_norm_w));
    for (Column& c : logits) {
        const double top = *std::max_element(c.begin(), c.end());
        double total = 0.0;
        for (double v : c) total += std::exp(v - top);
        // Log-softmax with the largest logit taken out first, against overflow. Two equal logits
        // give a total of 2 and thus -log(2) = -0.693 each.
        for (double& v : c) v = v - top - std::log(total);
    }
    return logits;
}

inline Columns decoder(const auralis::MoonshineModel& m, const Columns& enc, const std::vector<int32_t>& tokens) {
    // The embedding [D, V] doubles as the head: project() multiplies each column with all V token
    // rows and gives one logit per token.
    return decoder_with_head(m, enc, tokens, m.weights.token_embd);
}

}  // namespace moonshine_reference
