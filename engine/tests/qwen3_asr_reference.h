// A plain double-precision reference of the Qwen3-ASR encoder and decoder,
// written from the math with obvious loops (the decoder blocks through the
// causal-LM reference), on the weights of a loaded model read back as
// doubles.
//
// Layouts follow ggml: T rows of width D are stored row-major, x[t * D + i];
// a weight [in, out] is w[o * in + i].
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "causal_lm_reference.h"
#include "conformer_reference.h"
#include "runtime/tensor_binding.h"

namespace qwen3_ref {

using ref::Values;

// Reads a weight through float and widens it, which is exact. A null tensor, or one that cannot be
// converted, gives an empty vector.
inline Values values(const ggml_tensor* t) {
    std::vector<float> f;
    if (t == nullptr || !auralis::tensor_to_f32(t, f, "reference")) return {};
    return Values(f.begin(), f.end());
}

// The exact form through the error function, not the tanh approximation; gelu(1) is about 0.8413.
inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

inline Values gelu_all(Values x) {
    for (double& v : x) v = gelu(v);
    return x;
}

// One chunk [mels][chunk_frames] through the three convolutions and the
// projection: chunk_tokens rows of d_model.
inline Values subsample_chunk(const auralis::qwen3_asr::QwenAsrModel& m, const float* chunk) {
    const auto& h = m.hparams;
    const auto& w = m.weights;
    // A chunk is always 2 * n_window frames long, so `chunk` must point at num_mel_bins times that
    // many floats, one mel band after the other.
    const int64_t c = h.encoder.downsample_hidden, cf = 2 * h.encoder.n_window;
    ref::Map x;
    x.w_len = cf;
    x.h_len = h.encoder.num_mel_bins;
    x.channels = 1;
    x.v.assign(chunk, chunk + cf * x.h_len);
    const ggml_tensor* kernels[3][2] = {{w.conv0_w, w.conv0_b}, {w.conv1_w, w.conv1_b}, {w.conv2_w, w.conv2_b}};
    // Each convolution is followed by GELU. Both lengths of `x` change on the way, so the code
    // below reads them from `x` and not from the parameters.
    for (const auto& [kernel, bias] : kernels) {
        x = ref::conv2d(x, values(kernel), values(bias), 3, 3, c, 2, 1, false);
        for (double& v : x.v) v = gelu(v);
    }
    // Flattens each time step to one row with the channel as the outer index and the mel band as
    // the inner one. With 2 channels of 3 bands, step 1, channel 1, band 2 lands at 6 + 3 + 2 =
    // 11. The other nesting would give rows of the same length and pair the projection's weights
    // with the wrong features.
    Values features(size_t(x.w_len * c * x.h_len));
    for (int64_t t = 0; t < x.w_len; ++t) {
        for (int64_t ch = 0; ch < c; ++ch) {
            for (int64_t f = 0; f < x.h_len; ++f) features[size_t(t * c * x.h_len + ch * x.h_len + f)] = x.at(ch, f, t);
        }
    }
    // This projection has no bias, unlike the linear layers of the blocks that follow it.
    return ref::linear(values(w.conv_out_w), nullptr, features, c * x.h_len, h.encoder.d_model);
}

// Multi-head attention of every row over every row, with biases.
inline Values self_attention(const auralis::qwen3_asr::EncoderLayerWeights& w, const Values& y, int64_t d,
                             int64_t heads) {
    // The number of rows follows from the size of `y`. `d` must be a multiple of `heads`, since
    // each head takes an equal slice of a row.
    const int64_t T = int64_t(y.size()) / d, hd = d / heads;
    const Values bq = values(w.attn_q_b), bk = values(w.attn_k_b), bv = values(w.attn_v_b);
    const Values q = ref::linear(values(w.attn_q_w), &bq, y, d, d);
    const Values k = ref::linear(values(w.attn_k_w), &bk, y, d, d);
    const Values v = ref::linear(values(w.attn_v_w), &bv, y, d, d);
    Values out(size_t(T * d), 0.0);
    const double scale = 1.0 / std::sqrt(double(hd));
    // Head `hh` reads and writes only the values from hh * hd on in each row. With d = 8 and 2
    // heads, head 1 of row 3 starts at 3 * 8 + 4 = 28.
    for (int64_t hh = 0; hh < heads; ++hh) {
        for (int64_t i = 0; i < T; ++i) {
            std::vector<double> s(static_cast<size_t>(T));
            double top = -INFINITY, total = 0.0;
            for (int64_t j = 0; j < T; ++j) {
                double dot = 0.0;
                for (int64_t e = 0; e < hd; ++e) dot += q[size_t(i * d + hh * hd + e)] * k[size_t(j * d + hh * hd + e)];
                s[size_t(j)] = dot * scale;
                top = std::max(top, s[size_t(j)]);
            }
            // Softmax in place: each score becomes its exponential while the same value is added
            // to the total. Taking off the largest score first keeps the exponentials at 1 or
            // below without changing their ratios, and the total is at least 1. Scores of 2 and 0
            // become 1 and 0.135, so the weights are 0.881 and 0.119.
            for (double& e : s) total += (e = std::exp(e - top));
            for (int64_t j = 0; j < T; ++j) {
                for (int64_t e = 0; e < hd; ++e) {
                    out[size_t(i * d + hh * hd + e)] += s[size_t(j)] / total * v[size_t(j * d + hh * hd + e)];
                }
            }
        }
    }
    const Values bo = values(w.attn_out_b);
    return ref::linear(values(w.attn_out_w), &bo, out, d, d);
}

// A pre-norm block: each half normalises its input, but adds its result to the input as it was
// before the norm. The second half starts from the sum of the first.
inline Values encoder_layer(const auralis::qwen3_asr::EncoderLayerWeights& w, const Values& x, int64_t d, int64_t heads,
                            int64_t ffn) {
    const Values n1w = values(w.norm_attn_w), n1b = values(w.norm_attn_b);
    const Values x1 = ref::add(x, self_attention(w, ref::layer_norm(x, n1w, &n1b, d), d, heads));
    const Values n2w = values(w.norm_ffn_w), n2b = values(w.norm_ffn_b), b1 = values(w.ffn_fc1_b),
                 b2 = values(w.ffn_fc2_b);
    const Values f = gelu_all(ref::linear(values(w.ffn_fc1_w), &b1, ref::layer_norm(x1, n2w, &n2b, d), d, ffn));
    return ref::add(x1, ref::linear(values(w.ffn_fc2_w), &b2, f, ffn, d));
}

// The audio embeddings of band-major features (mels rows of `frames`).
inline Values encoder(const auralis::qwen3_asr::QwenAsrModel& m, const std::vector<float>& mel, int32_t frames) {
    const auto& h = m.hparams;
    // The layout and the cutting into chunks come from the engine's own functions, so a comparison
    // with this reference covers the network from the chunks on, not the cutting itself.
    const auralis::qwen3_asr::ChunkLayout l = auralis::qwen3_asr::chunk_layout(frames, h);
    std::vector<float> chunks;
    auralis::qwen3_asr::chunk_mel(mel.data(), h.encoder.num_mel_bins, frames, l, chunks);
    const int64_t d = h.encoder.d_model, per_chunk = int64_t(h.encoder.num_mel_bins) * l.chunk_frames;
    const int32_t half = int32_t(d / 2);
    Values x;
    for (int32_t k = 0; k < l.n_chunks; ++k) {
        const Values s = subsample_chunk(m, chunks.data() + k * per_chunk);
        // `t` starts again at 0 in each chunk, so positions count within a chunk and not over the
        // clip. The first half of a row gets the sines and the second half the cosines, not
        // alternating.
        for (int32_t t = 0; t < l.chunk_tokens; ++t) {
            for (int32_t j = 0; j < half; ++j) {
                // The rate falls from 1 at j = 0 to 1/10000 at j = half - 1, so `half` must be at
                // least 2 for the division to be defined.
                const double rate = std::exp(-std::log(10000.0) * double(j) / double(half - 1));
                x.push_back(s[size_t(t * d + j)] + std::sin(double(t) * rate));
            }
            for (int32_t j = 0; j < half; ++j) {
                const double rate = std::exp(-std::log(10000.0) * double(j) / double(half - 1));
                x.push_back(s[size_t(t * d + half + j)] + std::cos(double(t) * rate));
            }
        }
    }
    // Drops the rows past the valid tokens, which stand at the end of the last chunk. This has to
    // come before the blocks: their attention has no mask, so rows of padding would change all the
    // others.
    x.resize(size_t(l.valid_tokens * d));
    for (const auto& layer : m.weights.encoder) x = encoder_layer(layer, x, d, h.encoder.n_heads, h.encoder.ffn_dim);
    const Values lw = values(m.weights.ln_post_w), lb = values(m.weights.ln_post_b);
    const Values b1 = values(m.weights.proj1_b), b2 = values(m.weights.proj2_b);
    x = gelu_all(ref::linear(values(m.weights.proj1_w), &b1, ref::layer_norm(x, lw, &lb, d), d, d));
    return ref::linear(values(m.weights.proj2_w), &b2, x, d, h.encoder.output_dim);
}

using Decoder = lmref::Decoder;
using lmref::prefill_logits;

// Hands the weights over as copies in double precision and computes nothing; the blocks are run by
// the causal-LM reference.
inline Decoder decoder(const auralis::qwen3_asr::QwenAsrModel& m) {
    const auto& d = m.hparams.decoder;
    Decoder r;
    // Filled by position, so this order has to follow the fields of the geometry type.
    r.geometry = {d.hidden_size,       d.n_heads,      d.n_kv_heads, d.head_dim,
                  d.intermediate_size, d.rms_norm_eps, d.rope_theta};
    for (const auto& w : m.weights.decoder) {
        // Also filled by position. All the entries have the same type, so two weights in the wrong
        // order would still compile and show only as wrong numbers. The last member is left empty.
        r.blocks.push_back({values(w.norm_attn_w),
                            values(w.norm_ffn_w),
                            values(w.attn_q_w),
                            values(w.attn_k_w),
                            values(w.attn_v_w),
                            values(w.attn_o_w),
                            values(w.attn_q_norm_w),
                            values(w.attn_k_norm_w),
                            values(w.ffn_gate_up_w),
                            values(w.ffn_down_w),
                            {}});
    }
    // The token embedding is the only vocabulary-sized matrix handed over; no output matrix of its
    // own is given.
    r.embedding = values(m.weights.token_embd_w);
    r.output_norm = values(m.weights.output_norm_w);
    return r;
}

}  // namespace qwen3_ref
