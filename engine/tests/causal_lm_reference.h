// A plain double-precision reference of one decoder block, written from the
// math with obvious loops: RMS norm, grouped-query attention in which query
// head j reads key/value head j / (n_head / n_head_kv), the rotation that
// turns dimension i with dimension i + head_dim / 2 (NEOX), and SwiGLU.
//
// Layouts follow ggml: T tokens of width D are stored token-major,
// x[t * D + i]; a weight [in, out] is w[o * in + i].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

#include "conformer_reference.h"
#include "runtime/tensor_binding.h"

namespace lmref {

using ref::Values;

// A tensor's values read back from its backend as doubles; empty for a null
// tensor or a type without a conversion.
inline Values tensor_values(const ggml_tensor* t) {
    std::vector<float> f;
    if (t == nullptr || !auralis::tensor_to_f32(t, f, "reference")) return {};
    return Values(f.begin(), f.end());
}

// GELU with the error function.
inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

struct Geometry {
    int64_t hidden = 32;
    int64_t n_head = 4;
    int64_t n_head_kv = 2;
    int64_t head_dim = 8;
    int64_t n_ff = 48;
    double eps = 1e-6;
    double theta = 10000.0;
    double attention_scale = 0.0;  // 0: 1 / sqrt(head_dim)
    double residual_scale = 1.0;   // multiplies both branches before their residuals
    int64_t q_width() const { return n_head * head_dim; }
    int64_t kv_width() const { return n_head_kv * head_dim; }
};

// One block's weights as the reference reads them; empty vectors are absent.
struct Block {
    Values attn_norm, ffn_norm, wq, wk, wv, wo, q_norm, k_norm, gate_up, down, ffn_scale;
};

// The rotated keys and the values of every position written so far.
struct Cache {
    std::map<int32_t, Values> k, v;
};

inline Values scaled(const Values& a, double factor) {
    Values y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] * factor;
    return y;
}

// RMS norm over each run of `width` values, times w.
inline Values rms_norm(const Values& x, const Values& w, int64_t width, double eps) {
    Values y(x.size());
    for (size_t start = 0; start < x.size(); start += size_t(width)) {
        double sum = 0.0;
        for (int64_t i = 0; i < width; ++i) sum += x[start + size_t(i)] * x[start + size_t(i)];
        const double inv = 1.0 / std::sqrt(sum / double(width) + eps);
        for (int64_t i = 0; i < width; ++i) y[start + size_t(i)] = x[start + size_t(i)] * inv * w[size_t(i)];
    }
    return y;
}

// Rotates every head of one token at `position`: dimension i (i < d / 2)
// with dimension i + d / 2, at angle position * theta^(-2i / d).
inline void rotate(double* heads, int64_t n_heads, int64_t d, int32_t position, double theta) {
    for (int64_t h = 0; h < n_heads; ++h) {
        double* head = heads + h * d;
        for (int64_t i = 0; i < d / 2; ++i) {
            const double angle = double(position) * std::pow(theta, -2.0 * double(i) / double(d));
            const double a = head[i], b = head[i + d / 2];
            head[i] = a * std::cos(angle) - b * std::sin(angle);
            head[i + d / 2] = a * std::sin(angle) + b * std::cos(angle);
        }
    }
}

// The block on T tokens at `positions`: each token's key and value go to the
// cache at its position, and it attends to every cached position up to its
// own. Returns [hidden, T].
inline Values block(const Block& b, const Geometry& g, const Values& x, const std::vector<int32_t>& positions,
                    Cache& cache) {
    const int64_t T = int64_t(positions.size()), hd = g.head_dim, group = g.n_head / g.n_head_kv;
    const Values h = rms_norm(x, b.attn_norm, g.hidden, g.eps);
    Values q = ref::linear(b.wq, nullptr, h, g.hidden, g.q_width());
    Values k = ref::linear(b.wk, nullptr, h, g.hidden, g.kv_width());
    const Values v = ref::linear(b.wv, nullptr, h, g.hidden, g.kv_width());
    if (!b.q_norm.empty()) q = rms_norm(q, b.q_norm, hd, g.eps);
    if (!b.k_norm.empty()) k = rms_norm(k, b.k_norm, hd, g.eps);
    for (int64_t t = 0; t < T; ++t) {
        rotate(q.data() + t * g.q_width(), g.n_head, hd, positions[size_t(t)], g.theta);
        rotate(k.data() + t * g.kv_width(), g.n_head_kv, hd, positions[size_t(t)], g.theta);
        cache.k[positions[size_t(t)]] = Values(k.begin() + t * g.kv_width(), k.begin() + (t + 1) * g.kv_width());
        cache.v[positions[size_t(t)]] = Values(v.begin() + t * g.kv_width(), v.begin() + (t + 1) * g.kv_width());
    }
    Values attn(size_t(T * g.q_width()), 0.0);
    const double scale = g.attention_scale != 0.0 ? g.attention_scale : 1.0 / std::sqrt(double(hd));
    for (int64_t t = 0; t < T; ++t) {
        const int32_t last = positions[size_t(t)];
        for (int64_t j = 0; j < g.n_head; ++j) {
            const int64_t kv_head = j / group;
            const double* query = q.data() + t * g.q_width() + j * hd;
            std::vector<double> scores;
            double top = -INFINITY;
            for (int32_t p = 0; p <= last; ++p) {
                const double* key = cache.k.at(p).data() + kv_head * hd;
                double dot = 0.0;
                for (int64_t i = 0; i < hd; ++i) dot += query[i] * key[i];
                scores.push_back(dot * scale);
                top = std::max(top, scores.back());
            }
            double total = 0.0;
            for (double& s : scores) total += (s = std::exp(s - top));
            double* out = attn.data() + t * g.q_width() + j * hd;
            for (int32_t p = 0; p <= last; ++p) {
                const double* value = cache.v.at(p).data() + kv_head * hd;
                for (int64_t i = 0; i < hd; ++i) out[i] += scores[size_t(p)] / total * value[i];
            }
        }
    }
    const Values x1 = ref::add(x, scaled(ref::linear(b.wo, nullptr, attn, g.q_width(), g.hidden), g.residual_scale));
    Values f = rms_norm(x1, b.ffn_norm, g.hidden, g.eps);
    if (!b.ffn_scale.empty()) {
        for (size_t i = 0; i < f.size(); ++i) f[i] *= b.ffn_scale[i % size_t(g.hidden)];
    }
    const Values gu = ref::linear(b.gate_up, nullptr, f, g.hidden, 2 * g.n_ff);
    Values act(size_t(T * g.n_ff));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t i = 0; i < g.n_ff; ++i) {
            act[size_t(t * g.n_ff + i)] =
                ref::silu(gu[size_t(t * 2 * g.n_ff + i)]) * gu[size_t(t * 2 * g.n_ff + g.n_ff + i)];
        }
    }
    return ref::add(x1, scaled(ref::linear(b.down, nullptr, act, g.n_ff, g.hidden), g.residual_scale));
}

// sqrt(sum (a - b)^2 / sum b^2): the error relative to the reference's size.
template <class A, class B>
double relative_rms(const A& got, const B& want) {
    if (got.size() != want.size() || want.empty()) return INFINITY;
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < got.size(); ++i) {
        const double d = double(got[i]) - double(want[i]);
        err += d * d;
        norm += double(want[i]) * double(want[i]);
    }
    const double r = std::sqrt(err / norm);
    return std::isnan(r) ? INFINITY : r;
}

}  // namespace lmref
