// A plain double-precision reference of the SAN-M block, one sequence at a
// time: layer norms with epsilon 1e-12, per-head softmax attention, and the
// memory block as an explicit per-channel correlation over the values with
// (K - 1) / 2 zero frames on each side, plus the values themselves.
#pragma once

#include <cmath>
#include <vector>

#include "attention_reference.h"

namespace ref {

struct SanmGeometry {
    int64_t d_in = 0;
    int64_t d_model = 0;
    int64_t heads = 0;
    int64_t kernel = 0;
    int64_t d_ff = 0;
};

// Host values of one block's weights (absent norm biases are empty).
struct SanmValues {
    Values norm_attn_w, norm_attn_b, qkv_w, qkv_b, out_w, out_b, fsmn, norm_ffn_w, norm_ffn_b, fc1_w, fc1_b, fc2_w,
        fc2_b;
};

// out[t][c] = sum_j kernel[c][j] * v[t + j - (K - 1) / 2][c], frames outside
// the sequence counting as 0; kernel [K, 1, D] stored as kernel[c * K + j].
inline Values channel_correlation(const Values& v, const Values& kernel, int64_t d, int64_t k) {
    const int64_t frames = int64_t(v.size()) / d, pad = (k - 1) / 2;
    Values out(v.size(), 0.0);
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t c = 0; c < d; ++c) {
            double sum = 0.0;
            for (int64_t j = 0; j < k; ++j) {
                const int64_t source = t + j - pad;
                if (source >= 0 && source < frames) sum += kernel[size_t(c * k + j)] * v[size_t(source * d + c)];
            }
            out[size_t(t * d + c)] = sum;
        }
    }
    return out;
}

// Rows [first, first + width) of every frame of x [stride, T].
inline Values columns(const Values& x, int64_t stride, int64_t first, int64_t width) {
    const int64_t frames = int64_t(x.size()) / stride;
    Values out(size_t(frames * width));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t i = 0; i < width; ++i) out[size_t(t * width + i)] = x[size_t(t * stride + first + i)];
    }
    return out;
}

// Attention plus memory of one sequence x [d_in, T] (already normalised).
inline Values sanm_attention(const SanmValues& w, const SanmGeometry& g, const Values& x) {
    const int64_t d = g.d_model;
    const Values qkv = linear(w.qkv_w, &w.qkv_b, x, g.d_in, 3 * d);
    const Values q = columns(qkv, 3 * d, 0, d), k = columns(qkv, 3 * d, d, d), v = columns(qkv, 3 * d, 2 * d, d);
    const Values memory = add(channel_correlation(v, w.fsmn, d, g.kernel), v);
    const Values attended = multi_head_attention(q, k, v, d, g.heads);
    return add(linear(w.out_w, &w.out_b, attended, d, d), memory);
}

// One block on x [d_in, T]; `residual` adds x around the attention.
inline Values sanm_block(const SanmValues& w, const SanmGeometry& g, const Values& x, bool residual) {
    constexpr double kEps = 1e-12;
    Values a = sanm_attention(w, g, layer_norm(x, w.norm_attn_w, maybe(w.norm_attn_b), g.d_in, kEps));
    if (residual) a = add(x, a);
    Values h =
        linear(w.fc1_w, &w.fc1_b, layer_norm(a, w.norm_ffn_w, maybe(w.norm_ffn_b), g.d_model, kEps), g.d_model, g.d_ff);
    for (double& value : h) value = std::max(value, 0.0);
    return add(a, linear(w.fc2_w, &w.fc2_b, h, g.d_ff, g.d_model));
}

}  // namespace ref
