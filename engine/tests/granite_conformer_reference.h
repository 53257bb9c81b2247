// A plain double-precision reference of the Granite conformer block, one clip
// at a time, written from the math with obvious loops: block-local attention
// whose score of query i and key j (same block of `context` frames) is
// (K_j · Q_i + E[P + i − j] · Q_i) / sqrt(head width), the convolution branch
// with stride 1 or 2, and the whole block with its residuals.
//
// Layouts follow conformer_reference.h: frames of width D are stored
// frame-major, x[t * D + i]; a weight [in, out] is w[o * in + i].
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "conformer_reference.h"

namespace granite_ref {

using ref::Values;

struct Geometry {
    int64_t hidden = 16, heads = 2, head_dim = 8, context = 4, max_pos = 8, kernel = 3, inner = 32, ff = 32;
    int64_t attention_width() const { return heads * head_dim; }
};

// Host values of one block's weights; the attention's absent biases are empty.
struct BlockValues {
    Values norm_ff1_w, norm_ff1_b, ff1_up_w, ff1_up_b, ff1_down_w, ff1_down_b;
    Values norm_attn_w, norm_attn_b, q, kv, out_w, out_b, rel;
    Values norm_conv_w, norm_conv_b, pw1_w, pw1_b, dw, bn_scale, bn_shift, pw2_w, pw2_b;
    Values norm_ff2_w, norm_ff2_b, ff2_up_w, ff2_up_b, ff2_down_w, ff2_down_b, norm_post_w, norm_post_b;
};

// The attention of one clip x [H, T] after the output projection, no residual.
inline Values shaw_attention(const BlockValues& w, const Geometry& g, const Values& x) {
    const int64_t h = g.hidden, a = g.attention_width(), c = g.context, hd = g.head_dim;
    const Values y = ref::layer_norm(x, w.norm_attn_w, ref::maybe(w.norm_attn_b), h);
    const Values q = ref::linear(w.q, nullptr, y, h, a), kv = ref::linear(w.kv, nullptr, y, h, 2 * a);
    const int64_t frames = int64_t(x.size()) / h, rows = int64_t(w.rel.size()) / hd;
    Values k, v;
    for (int64_t t = 0; t < frames; ++t) {
        k.insert(k.end(), kv.begin() + t * 2 * a, kv.begin() + t * 2 * a + a);
        v.insert(v.end(), kv.begin() + t * 2 * a + a, kv.begin() + (t + 1) * 2 * a);
    }
    // Every head reads the same table row.
    Values table(size_t(rows * a));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t e = 0; e < a; ++e) table[size_t(r * a + e)] = w.rel[size_t(r * hd + e % hd)];
    }
    auto row = [&](int64_t i, int64_t j) -> int64_t { return i / c == j / c ? g.max_pos + i % c - j % c : -1; };
    const Values zeros(size_t(a), 0.0);
    const Values out =
        ref::attention_core(q, k, v, table, zeros, zeros, a, g.heads, row, [](int64_t, int64_t) { return 0.0; });
    return ref::linear(w.out_w, ref::maybe(w.out_b), out, a, h);
}

// The convolution branch of x [H, T]: (T − 1) / stride + 1 frames out.
// mask[t], when given, multiplies the gated frames before the depthwise
// convolution.
inline Values conv_module(const BlockValues& w, const Geometry& g, const Values& x, int64_t stride,
                          const Values* mask = nullptr) {
    const int64_t h = g.hidden, c = g.inner, k = g.kernel, pad = (k - 1) / 2;
    const int64_t frames = int64_t(x.size()) / h, out_frames = (frames - 1) / stride + 1;
    const Values z = ref::linear(w.pw1_w, &w.pw1_b, ref::layer_norm(x, w.norm_conv_w, &w.norm_conv_b, h), h, 2 * c);
    Values gated(size_t(frames * c));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t ch = 0; ch < c; ++ch) {
            const double value = z[size_t(t * 2 * c + ch)] * ref::sigmoid(z[size_t(t * 2 * c + c + ch)]);
            gated[size_t(t * c + ch)] = value * (mask != nullptr ? (*mask)[size_t(t)] : 1.0);
        }
    }
    Values s(size_t(out_frames * c));
    for (int64_t o = 0; o < out_frames; ++o) {
        for (int64_t ch = 0; ch < c; ++ch) {
            double sum = 0.0;
            for (int64_t j = 0; j < k; ++j) {
                const int64_t t = o * stride + j - pad;
                if (t >= 0 && t < frames) sum += w.dw[size_t(ch * k + j)] * gated[size_t(t * c + ch)];
            }
            s[size_t(o * c + ch)] = ref::silu(sum * w.bn_scale[size_t(ch)] + w.bn_shift[size_t(ch)]);
        }
    }
    return ref::linear(w.pw2_w, &w.pw2_b, s, c, h);
}

// 0.5 × (x[2j] + x[2j + 1]) for j < floor(T / 2).
inline Values pair_average(const Values& x, int64_t width) {
    const int64_t pairs = int64_t(x.size()) / width / 2;
    Values y(size_t(pairs * width));
    for (int64_t j = 0; j < pairs; ++j) {
        for (int64_t i = 0; i < width; ++i) {
            y[size_t(j * width + i)] = 0.5 * (x[size_t(2 * j * width + i)] + x[size_t((2 * j + 1) * width + i)]);
        }
    }
    return y;
}

// One block over x [H, T]; stride 2 gives floor(T / 2) frames.
inline Values block(const BlockValues& w, const Geometry& g, const Values& x, int64_t stride,
                    const Values* mask = nullptr) {
    const int64_t h = g.hidden;
    const Values x1 =
        ref::ff_half_step(x, w.norm_ff1_w, w.norm_ff1_b, w.ff1_up_w, w.ff1_up_b, w.ff1_down_w, w.ff1_down_b, h, g.ff);
    const Values x2 = ref::add(x1, shaw_attention(w, g, x1));
    const Values y = conv_module(w, g, x2, stride, mask);
    const Values residual = stride == 2 ? pair_average(x2, h) : x2;
    const Values x3 = ref::add(residual, Values(y.begin(), y.begin() + std::ptrdiff_t(residual.size())));
    const Values x4 =
        ref::ff_half_step(x3, w.norm_ff2_w, w.norm_ff2_b, w.ff2_up_w, w.ff2_up_b, w.ff2_down_w, w.ff2_down_b, h, g.ff);
    return ref::layer_norm(x4, w.norm_post_w, &w.norm_post_b, h);
}

// How one encoder's block tensors are named after "<prefix><block>.": the
// feed-forward matrices and the final norm differ between the Granite files.
struct BlockNames {
    std::string prefix;      // "enc.blocks."
    std::string ff_up;       // "up" or "linear1"
    std::string ff_down;     // "down" or "linear2"
    std::string final_norm;  // "norm_post" or "norm_out"
};

// Block `i`'s values through `read` (a tensor's values by name), the batch
// norm folded as the loaders fold it.
inline BlockValues block_values(const std::function<Values(const std::string&)>& read, const BlockNames& n, int64_t i) {
    const std::string p = n.prefix + std::to_string(i) + ".";
    auto v = [&](const std::string& name) { return read(p + name); };
    auto ff = [&](int which, const std::string& matrix, const std::string& part) {
        return v("ff" + std::to_string(which) + "." + matrix + "." + part);
    };
    BlockValues b{v("norm_ff1.weight"),
                  v("norm_ff1.bias"),
                  ff(1, n.ff_up, "weight"),
                  ff(1, n.ff_up, "bias"),
                  ff(1, n.ff_down, "weight"),
                  ff(1, n.ff_down, "bias"),
                  v("norm_attn.weight"),
                  v("norm_attn.bias"),
                  v("attn.q.weight"),
                  v("attn.kv.weight"),
                  v("attn.out.weight"),
                  v("attn.out.bias"),
                  v("attn.rel_pos_emb.weight"),
                  v("norm_conv.weight"),
                  v("norm_conv.bias"),
                  v("conv.pointwise1.weight"),
                  v("conv.pointwise1.bias"),
                  v("conv.depthwise.weight"),
                  {},
                  {},
                  v("conv.pointwise2.weight"),
                  v("conv.pointwise2.bias"),
                  v("norm_ff2.weight"),
                  v("norm_ff2.bias"),
                  ff(2, n.ff_up, "weight"),
                  ff(2, n.ff_up, "bias"),
                  ff(2, n.ff_down, "weight"),
                  ff(2, n.ff_down, "bias"),
                  v(n.final_norm + ".weight"),
                  v(n.final_norm + ".bias")};
    const Values gamma = v("conv.bn.weight"), beta = v("conv.bn.bias"), mean = v("conv.bn.running_mean"),
                 var = v("conv.bn.running_var");
    for (size_t c = 0; c < gamma.size(); ++c) {
        b.bn_scale.push_back(gamma[c] / std::sqrt(var[c] + 1e-5));
        b.bn_shift.push_back(beta[c] - mean[c] * b.bn_scale.back());
    }
    return b;
}

// The CTC self-conditioning's addition to x [H, T]: bypass · softmax(head ·
// x + head bias) + bypass bias, the softmax over the classes of each frame.
inline Values ctc_injection(const Values& x, const Values& head_w, const Values& head_b, const Values& bypass_w,
                            const Values& bypass_b, int64_t hidden, int64_t classes) {
    Values p = ref::linear(head_w, &head_b, x, hidden, classes);
    for (size_t t = 0; t < p.size() / size_t(classes); ++t) {
        double* row = p.data() + t * size_t(classes);
        const double top = *std::max_element(row, row + classes);
        double sum = 0.0;
        for (int64_t j = 0; j < classes; ++j) sum += std::exp(row[j] - top);
        for (int64_t j = 0; j < classes; ++j) row[j] = std::exp(row[j] - top) / sum;
    }
    return ref::linear(bypass_w, &bypass_b, p, classes, hidden);
}

}  // namespace granite_ref
