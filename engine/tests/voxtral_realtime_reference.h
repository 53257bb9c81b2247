// A plain double-precision reference of the Voxtral Realtime encoder, time
// conditioning and decoder, written from the math with obvious loops (the
// decoder blocks through the causal-LM reference), on the weights of a
// loaded model read back as doubles.
//
// Layouts follow ggml: T rows of width D are stored row-major, x[t * D + i];
// a weight [in, out] is w[o * in + i]; a kernel [k, C_in, C_out] is
// w[(o * C_in + c) * k + j].
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "arch/voxtral_realtime/voxtral_realtime_model.h"
#include "causal_lm_reference.h"
#include "conformer_reference.h"
#include "runtime/tensor_binding.h"

namespace voxtral_realtime_ref {

using ref::Values;

inline Values values(const ggml_tensor* t) { return lmref::tensor_values(t); }
using lmref::gelu;

// A causal convolution of x [T][C_in] padded by `left` zero frames.
inline Values causal_conv(const Values& x, int64_t T, int64_t c_in, const Values& w, const Values& b, int64_t c_out,
                          int64_t stride, int64_t left, int64_t& T_out) {
    T_out = (T + left - 3) / stride + 1;
    Values y(size_t(T_out * c_out));
    for (int64_t t = 0; t < T_out; ++t) {
        for (int64_t o = 0; o < c_out; ++o) {
            double sum = b[size_t(o)];
            for (int64_t c = 0; c < c_in; ++c) {
                for (int64_t j = 0; j < 3; ++j) {
                    const int64_t src = t * stride - left + j;
                    if (src >= 0 && src < T) sum += w[size_t((o * c_in + c) * 3 + j)] * x[size_t(src * c_in + c)];
                }
            }
            y[size_t(t * c_out + o)] = gelu(sum);
        }
    }
    return y;
}

// Attention of every position over itself and the window - 1 before it.
inline Values window_attention(const auralis::voxtral_realtime::EncoderLayerWeights& w,
                               const auralis::voxtral_realtime::Hparams& hp, const Values& a, int64_t T,
                               int32_t window) {
    const int64_t e = hp.encoder.d_model, nh = hp.encoder.n_heads, hd = hp.encoder.head_dim, width = nh * hd;
    const Values bq = values(w.attn_q_b), bv = values(w.attn_v_b), bo = values(w.attn_out_b);
    Values q = ref::linear(values(w.attn_q_w), &bq, a, e, width);
    Values k = ref::linear(values(w.attn_k_w), nullptr, a, e, width);
    const Values v = ref::linear(values(w.attn_v_w), &bv, a, e, width);
    for (int64_t t = 0; t < T; ++t) {
        lmref::rotate(q.data() + t * width, nh, hd, int32_t(t), hp.encoder.rope_theta);
        lmref::rotate(k.data() + t * width, nh, hd, int32_t(t), hp.encoder.rope_theta);
    }
    Values out(size_t(T * width), 0.0);
    const double scale = 1.0 / std::sqrt(double(hd));
    for (int64_t h = 0; h < nh; ++h) {
        for (int64_t i = 0; i < T; ++i) {
            const int64_t first = std::max<int64_t>(0, i - window + 1);
            std::vector<double> s;
            double top = -INFINITY, total = 0.0;
            for (int64_t j = first; j <= i; ++j) {
                double dot = 0.0;
                for (int64_t d = 0; d < hd; ++d)
                    dot += q[size_t(i * width + h * hd + d)] * k[size_t(j * width + h * hd + d)];
                s.push_back(dot * scale);
                top = std::max(top, s.back());
            }
            for (double& x : s) total += (x = std::exp(x - top));
            for (int64_t j = first; j <= i; ++j) {
                for (int64_t d = 0; d < hd; ++d) {
                    out[size_t(i * width + h * hd + d)] +=
                        s[size_t(j - first)] / total * v[size_t(j * width + h * hd + d)];
                }
            }
        }
    }
    return ref::linear(values(w.attn_out_w), &bo, out, width, e);
}

inline Values ffn(const auralis::voxtral_realtime::EncoderLayerWeights& w, const Values& f, int64_t e, int64_t n_ff) {
    const Values gate = ref::linear(values(w.ffn_gate_w), nullptr, f, e, n_ff);
    const Values up = ref::linear(values(w.ffn_up_w), nullptr, f, e, n_ff);
    Values act(gate.size());
    for (size_t i = 0; i < act.size(); ++i) act[i] = ref::silu(gate[i]) * up[i];
    const Values bias = values(w.ffn_down_b);
    return ref::linear(values(w.ffn_down_w), &bias, act, n_ff, e);
}

// The projector output [n_audio][hidden] of band-major features mel[b * N + t].
inline Values encoder(const auralis::voxtral_realtime::Model& m, const std::vector<float>& mel, int64_t N,
                      int32_t window) {
    const auto& hp = m.hparams;
    const auto& w = m.weights;
    const int64_t mels = hp.encoder.num_mel_bins, e = hp.encoder.d_model;
    Values x(size_t(N * mels));
    for (int64_t t = 0; t < N; ++t) {
        for (int64_t b = 0; b < mels; ++b) x[size_t(t * mels + b)] = mel[size_t(b * N + t)];
    }
    int64_t T1 = 0, T = 0;
    const Values h = causal_conv(x, N, mels, values(w.conv0_w), values(w.conv0_b), e, 1, 2, T1);
    Values y = causal_conv(h, T1, e, values(w.conv1_w), values(w.conv1_b), e, 2, 1, T);
    const double eps = hp.encoder.rms_norm_eps;
    for (const auto& layer : w.encoder) {
        const Values a = lmref::rms_norm(y, values(layer.norm_attn_w), e, eps);
        y = ref::add(y, window_attention(layer, hp, a, T, window));
        const Values f = lmref::rms_norm(y, values(layer.norm_ffn_w), e, eps);
        y = ref::add(y, ffn(layer, f, e, hp.encoder.ffn_dim));
    }
    y = lmref::rms_norm(y, values(w.final_norm_w), e, eps);
    const int64_t ds = hp.projector.downsample_factor, n_audio = T / ds, hidden = hp.decoder.hidden_size;
    y.resize(size_t(n_audio * ds * e));
    Values p = ref::linear(values(w.proj_linear_1_w), nullptr, y, e * ds, hidden);
    for (double& v : p) v = gelu(v);
    return ref::linear(values(w.proj_linear_2_w), nullptr, p, hidden, hidden);
}

}  // namespace voxtral_realtime_ref
