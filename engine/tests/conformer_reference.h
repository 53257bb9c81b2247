// A plain double-precision reference of the conformer layer, its
// relative-position attention and the convolutional subsampling, written from
// the math with obvious loops, one sequence at a time.
//
// Layouts follow ggml: a sequence of frames of width D is stored frame-major,
// x[t * D + i]; a weight [in, out] is w[o * in + i].
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

namespace ref {

using Values = std::vector<double>;

inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }
inline double silu(double x) { return x * sigmoid(x); }

// y = W x + b for every frame; W [in, out].
inline Values linear(const Values& w, const Values* b, const Values& x, int64_t in, int64_t out) {
    const int64_t frames = int64_t(x.size()) / in;
    Values y(size_t(frames * out));
    for (int64_t t = 0; t < frames; ++t) {
        for (int64_t o = 0; o < out; ++o) {
            double sum = b != nullptr ? (*b)[size_t(o)] : 0.0;
            for (int64_t i = 0; i < in; ++i) sum += w[size_t(o * in + i)] * x[size_t(t * in + i)];
            y[size_t(t * out + o)] = sum;
        }
    }
    return y;
}

// Layer norm over each frame (eps 1e-5 unless given), times w, plus b.
inline Values layer_norm(const Values& x, const Values& w, const Values* b, int64_t width, double eps = 1e-5) {
    const int64_t frames = int64_t(x.size()) / width;
    Values y(x.size());
    for (int64_t t = 0; t < frames; ++t) {
        double mean = 0.0, var = 0.0;
        for (int64_t i = 0; i < width; ++i) mean += x[size_t(t * width + i)];
        mean /= double(width);
        for (int64_t i = 0; i < width; ++i) {
            const double d = x[size_t(t * width + i)] - mean;
            var += d * d;
        }
        var /= double(width);
        const double inv = 1.0 / std::sqrt(var + eps);
        for (int64_t i = 0; i < width; ++i) {
            const size_t k = size_t(t * width + i);
            y[k] = (x[k] - mean) * inv * w[size_t(i)] + (b != nullptr ? (*b)[size_t(i)] : 0.0);
        }
    }
    return y;
}

inline Values add(const Values& a, const Values& b) {
    Values y(a.size());
    for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
    return y;
}

// Frames [first, first + count) of a sequence of width D.
inline Values frames_of(const Values& x, int64_t width, int64_t first, int64_t count) {
    return Values(x.begin() + first * width, x.begin() + (first + count) * width);
}

inline Values concat_frames(const Values& a, const Values& b) {
    Values y = a;
    y.insert(y.end(), b.begin(), b.end());
    return y;
}

// The attention core of one sequence. q [D, Tq] and k, v [D, Tkv] projected;
// p [D, P] projected positions; u, vb [hd, H] head biases. pos_index(i, k)
// gives the position row of query i and key k, or -1 for a masked pair;
// mask(i, k) is added to the scores before scaling. Returns [D, Tq] before
// the output projection.
inline Values attention_core(const Values& q, const Values& k, const Values& v, const Values& p, const Values& u,
                             const Values& vb, int64_t d, int64_t heads,
                             const std::function<int64_t(int64_t, int64_t)>& pos_index,
                             const std::function<double(int64_t, int64_t)>& mask) {
    const int64_t hd = d / heads, t_q = int64_t(q.size()) / d, t_kv = int64_t(k.size()) / d;
    const double scale = 1.0 / std::sqrt(double(hd));
    Values out(size_t(t_q * d), 0.0);
    std::vector<double> scores(static_cast<size_t>(t_kv));
    for (int64_t h = 0; h < heads; ++h) {
        for (int64_t i = 0; i < t_q; ++i) {
            double best = -std::numeric_limits<double>::infinity();
            for (int64_t j = 0; j < t_kv; ++j) {
                const int64_t row = pos_index(i, j);
                if (row < 0) {
                    scores[size_t(j)] = -std::numeric_limits<double>::infinity();
                    continue;
                }
                double ac = 0.0, bd = 0.0;
                for (int64_t e = 0; e < hd; ++e) {
                    const size_t c = size_t(h * hd + e);
                    const double qe = q[size_t(i * d) + c];
                    ac += (qe + u[c]) * k[size_t(j * d) + c];
                    bd += (qe + vb[c]) * p[size_t(row * d) + c];
                }
                scores[size_t(j)] = scale * (ac + bd + mask(i, j));
                best = std::max(best, scores[size_t(j)]);
            }
            double total = 0.0;
            for (double& s : scores) {
                s = std::exp(s - best);
                total += s;
            }
            for (int64_t e = 0; e < hd; ++e) {
                double sum = 0.0;
                for (int64_t j = 0; j < t_kv; ++j) sum += scores[size_t(j)] * v[size_t(j * d + h * hd + e)];
                out[size_t(i * d + h * hd + e)] = sum / total;
            }
        }
    }
    return out;
}

// Host copies of the attention weights (values after the round trip through
// their tensor types); absent biases are empty.
struct AttentionValues {
    Values wq, bq, wk, bk, wv, bv, wo, bo, wpos, u, vb;
};

inline const Values* maybe(const Values& v) { return v.empty() ? nullptr : &v; }

// Settings of the reference attention.
struct AttentionForm {
    int64_t att_left = -1, att_right = -1;  // a band when both >= 0
    // Windowed form when chunk > 0.
    int64_t chunk = 0, window = 0, left_pad = 0;
    // Additive mask (i, k) → value, or none; for the windowed form (chunk
    // index, i, slot) through window_mask.
    std::function<double(int64_t, int64_t)> mask;
    std::function<double(int64_t, int64_t, int64_t)> window_mask;
};

// Square or rectangular full attention of one sequence: queries from q_src
// [D, Tq], keys and values from kv_src [D, Tkv] (or given k, v), pos_emb [D, P].
inline Values rel_pos_attention(const AttentionValues& w, int64_t d, int64_t heads, const Values& q_src,
                                const Values& kv_src, const Values& pos_emb, const AttentionForm& form,
                                const Values* given_k = nullptr, const Values* given_v = nullptr) {
    const Values q = linear(w.wq, maybe(w.bq), q_src, d, d);
    const Values k = given_k ? *given_k : linear(w.wk, maybe(w.bk), kv_src, d, d);
    const Values v = given_v ? *given_v : linear(w.wv, maybe(w.bv), kv_src, d, d);
    const Values p = linear(w.wpos, nullptr, pos_emb, d, d);
    const int64_t t_q = int64_t(q.size()) / d;
    Values out;
    if (form.chunk <= 0) {
        const bool banded = form.att_left >= 0 && form.att_right >= 0;
        auto index = [&](int64_t i, int64_t j) -> int64_t {
            if (!banded) return t_q - 1 - i + j;
            const int64_t r = form.att_left - i + j;
            return (r < 0 || r > form.att_left + form.att_right) ? -1 : r;
        };
        auto mask = [&](int64_t i, int64_t j) { return form.mask ? form.mask(i, j) : 0.0; };
        out = attention_core(q, k, v, p, w.u, w.vb, d, heads, index, mask);
    } else {
        const int64_t c = form.chunk, width = form.window, t = t_q;
        const int64_t n = (t + c - 1) / c;
        out.assign(size_t(t * d), 0.0);
        for (int64_t chunk = 0; chunk < n; ++chunk) {
            Values qc(size_t(c * d), 0.0), kc(size_t(width * d), 0.0), vc(size_t(width * d), 0.0);
            for (int64_t i = 0; i < c; ++i) {
                const int64_t f = chunk * c + i;
                if (f < t) std::copy(q.begin() + f * d, q.begin() + (f + 1) * d, qc.begin() + i * d);
            }
            for (int64_t s = 0; s < width; ++s) {
                const int64_t f = chunk * c - form.left_pad + s;
                if (f < 0 || f >= t) continue;
                std::copy(k.begin() + f * d, k.begin() + (f + 1) * d, kc.begin() + s * d);
                std::copy(v.begin() + f * d, v.begin() + (f + 1) * d, vc.begin() + s * d);
            }
            auto index = [&](int64_t i, int64_t s) { return c - 1 - i + s; };
            auto mask = [&](int64_t i, int64_t s) { return form.window_mask(chunk, i, s); };
            const Values oc = attention_core(qc, kc, vc, p, w.u, w.vb, d, heads, index, mask);
            for (int64_t i = 0; i < c; ++i) {
                const int64_t f = chunk * c + i;
                if (f < t) std::copy(oc.begin() + i * d, oc.begin() + (i + 1) * d, out.begin() + f * d);
            }
        }
    }
    return linear(w.wo, maybe(w.bo), out, d, d);
}

// Host copies of the conv module's weights.
struct ConvValues {
    Values pw1, pw1_b, dw, dw_b, pw2, pw2_b, bn_scale, bn_shift, ln_w, ln_b;
    bool layer_norm = false;
};

// The conv module of one sequence on normalised x [C, T]. left/right padding
// frames; `cache` gives the left frames (else zeros); time_mask[t] multiplies
// the GLU output. Returns [C, T].
inline Values conv_module(const ConvValues& w, const Values& x, int64_t channels, int64_t kernel, int64_t left,
                          int64_t right, const Values* cache = nullptr, const Values* time_mask = nullptr) {
    const int64_t t_len = int64_t(x.size()) / channels;
    const Values y = linear(w.pw1, maybe(w.pw1_b), x, channels, 2 * channels);
    // GLU, stored channel-major g[c][t] over the padded time axis.
    const int64_t padded = left + t_len + right;
    Values g(size_t(channels * padded), 0.0);
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t l = 0; l < left && cache != nullptr; ++l)
            g[size_t(c * padded + l)] = (*cache)[size_t(c * left + l)];
        for (int64_t t = 0; t < t_len; ++t) {
            double value = y[size_t(t * 2 * channels + c)] * sigmoid(y[size_t(t * 2 * channels + channels + c)]);
            if (time_mask != nullptr) value *= (*time_mask)[size_t(t)];
            g[size_t(c * padded + left + t)] = value;
        }
    }
    Values s(size_t(t_len * channels));  // frame-major again
    for (int64_t c = 0; c < channels; ++c) {
        for (int64_t t = 0; t < t_len; ++t) {
            double sum = w.dw_b.empty() ? 0.0 : w.dw_b[size_t(c)];
            for (int64_t j = 0; j < kernel; ++j) sum += w.dw[size_t(c * kernel + j)] * g[size_t(c * padded + t + j)];
            s[size_t(t * channels + c)] = sum;
        }
    }
    if (w.layer_norm) {
        s = layer_norm(s, w.ln_w, maybe(w.ln_b), channels);
    } else {
        for (int64_t t = 0; t < t_len; ++t) {
            for (int64_t c = 0; c < channels; ++c) {
                double& e = s[size_t(t * channels + c)];
                e = e * w.bn_scale[size_t(c)] + w.bn_shift[size_t(c)];
            }
        }
    }
    for (double& e : s) e = silu(e);
    return linear(w.pw2, maybe(w.pw2_b), s, channels, channels);
}

// x + 0.5 · linear2(SiLU(linear1(LN(x)))).
inline Values ff_half_step(const Values& x, const Values& nw, const Values& nb, const Values& w1, const Values& b1,
                           const Values& w2, const Values& b2, int64_t d, int64_t d_ff) {
    Values h = linear(w1, maybe(b1), layer_norm(x, nw, maybe(nb), d), d, d_ff);
    for (double& e : h) e = silu(e);
    h = linear(w2, maybe(b2), h, d_ff, d);
    Values y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] + 0.5 * h[i];
    return y;
}

// ---- convolutional subsampling ----

// A feature map of one sequence: map[(c * h_len + y) * w_len + x].
struct Map {
    int64_t w_len = 0, h_len = 0, channels = 0;
    Values v;
    double at(int64_t c, int64_t y, int64_t x) const { return v[size_t((c * h_len + y) * w_len + x)]; }
    double& at(int64_t c, int64_t y, int64_t x) { return v[size_t((c * h_len + y) * w_len + x)]; }
};

inline int64_t out_len(int64_t n, int64_t k, int64_t stride, int64_t pad) { return (n + 2 * pad - k) / stride + 1; }

// Full convolution: kernel [KW, KH, IC, OC]; depthwise when `depthwise`
// (kernel [KW, KH, 1, C]).
inline Map conv2d(const Map& in, const Values& kernel, const Values& bias, int64_t kw, int64_t kh, int64_t oc,
                  int64_t stride, int64_t pad, bool depthwise) {
    Map out;
    out.w_len = out_len(in.w_len, kw, stride, pad);
    out.h_len = out_len(in.h_len, kh, stride, pad);
    out.channels = oc;
    out.v.assign(size_t(out.w_len * out.h_len * oc), 0.0);
    for (int64_t o = 0; o < oc; ++o) {
        for (int64_t y = 0; y < out.h_len; ++y) {
            for (int64_t x = 0; x < out.w_len; ++x) {
                double sum = bias.empty() ? 0.0 : bias[size_t(o)];
                const int64_t first_c = depthwise ? o : 0, last_c = depthwise ? o + 1 : in.channels;
                for (int64_t c = first_c; c < last_c; ++c) {
                    const int64_t kc = depthwise ? 0 : c;
                    const int64_t kic = depthwise ? 1 : in.channels;
                    for (int64_t j = 0; j < kh; ++j) {
                        for (int64_t i = 0; i < kw; ++i) {
                            const int64_t sy = y * stride - pad + j, sx = x * stride - pad + i;
                            if (sy < 0 || sy >= in.h_len || sx < 0 || sx >= in.w_len) continue;
                            sum += kernel[size_t(((o * kic + kc) * kh + j) * kw + i)] * in.at(c, sy, sx);
                        }
                    }
                }
                out.at(o, y, x) = sum;
            }
        }
    }
    return out;
}

inline void relu(Map& m) {
    for (double& e : m.v) e = std::max(0.0, e);
}

// Zeroes time frames at or past `valid` (a valid mask) and, in the causal
// form, columns and rows past the true extents.
inline void zero_outside(Map& m, int64_t valid_frames, int64_t true_w, int64_t true_h) {
    for (int64_t c = 0; c < m.channels; ++c) {
        for (int64_t y = 0; y < m.h_len; ++y) {
            for (int64_t x = 0; x < m.w_len; ++x) {
                if (y >= valid_frames || x >= true_w || y >= true_h) m.at(c, y, x) = 0.0;
            }
        }
    }
}

struct PreEncodeValues {
    Values k0, b0, k2, b2, k3, b3, k5, b5, k6, b6, out_w, out_b;
    int64_t channels = 0, d_model = 0;
};

// mel [T, F] (time fastest) of one sequence, `valid` frames of it real.
// Returns [d_model, T'] frame-major and the valid frame counts per stage.
inline Values pre_encode(const PreEncodeValues& w, const Values& mel, int64_t t_len, int64_t f_len, bool causal,
                         int64_t valid) {
    const int64_t pad = causal ? 2 : 1, c = w.channels;
    auto next = [&](int64_t n) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; };
    Map x;
    x.w_len = f_len;
    x.h_len = t_len;
    x.channels = 1;
    x.v.resize(size_t(t_len * f_len));
    for (int64_t t = 0; t < t_len; ++t) {
        for (int64_t f = 0; f < f_len; ++f) x.at(0, t, f) = mel[size_t(f * t_len + t)];
    }
    int64_t true_w = f_len, true_h = t_len;
    const int64_t big = std::numeric_limits<int64_t>::max();
    x = conv2d(x, w.k0, w.b0, 3, 3, c, 2, pad, false);
    relu(x);
    valid = next(valid);
    true_w = causal ? next(true_w) : big;
    true_h = causal ? next(true_h) : big;
    zero_outside(x, valid, true_w, true_h);
    for (int stage = 0; stage < 2; ++stage) {
        x = conv2d(x, stage == 0 ? w.k2 : w.k5, stage == 0 ? w.b2 : w.b5, 3, 3, c, 2, pad, true);
        x = conv2d(x, stage == 0 ? w.k3 : w.k6, stage == 0 ? w.b3 : w.b6, 1, 1, c, 1, 0, false);
        relu(x);
        valid = next(valid);
        true_w = causal ? next(true_w) : big;
        true_h = causal ? next(true_h) : big;
        zero_outside(x, valid, true_w, true_h);
    }
    const int64_t f_out = causal ? true_w : x.w_len, t_out = causal ? true_h : x.h_len;
    const int64_t flat = c * f_out;
    Values v(size_t(t_out * flat));
    for (int64_t t = 0; t < t_out; ++t) {
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t f = 0; f < f_out; ++f) v[size_t(t * flat + ch * f_out + f)] = x.at(ch, t, f);
        }
    }
    return linear(w.out_w, maybe(w.out_b), v, flat, w.d_model);
}

}  // namespace ref
