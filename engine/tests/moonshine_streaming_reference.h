// A plain double-precision Moonshine Streaming encoder and adapter written
// from the equations with obvious loops, over weights read back from a
// loaded model (the decoder is the family's, moonshine_reference.h). Tensors
// are column lists: x[t] holds the values of frame t.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "moonshine_reference.h"

namespace moonshine_streaming_reference {

using moonshine_reference::Column;
using moonshine_reference::Columns;
namespace mr = moonshine_reference;

// Computes the encoder output from raw samples and then the adapter output from that, as expected
// values for comparison. Samples are cut into frames, normalised one by one, projected, shortened
// by two convolutions and passed through attention layers with limited windows. The adapter takes
// those frames together with the position of the first one, so a later chunk can be placed
// correctly. Activations are applied in place, while the other steps return new columns.
inline void apply(Columns& x, double (*f)(double)) {
    for (Column& c : x) {
        for (double& v : c) v = f(v);
    }
}

// Frame q attends to k when 0 <= q - k < left or 0 < k - q < right.
inline Columns windowed_attention(const Columns& q, const Columns& k, const Columns& v, int64_t heads, int64_t hd,
                                  int32_t left, int32_t right) {
    const int64_t T = int64_t(q.size());
    Columns out(q.size(), Column(size_t(heads * hd), 0.0));
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t h = 0; h < heads; ++h) {
            std::vector<double> s;
            std::vector<int64_t> keys;
            for (int64_t j = 0; j < T; ++j) {
                // The left count includes the frame itself and the right count doesn't: with left
                // 4 and right 2, frame 5 sees frames 2 to 6. A right window of 0 or 1 therefore
                // sees nothing ahead. Left must be at least 1, or the list of scores could be
                // empty and max_element would have nothing to return.
                if (!((t - j >= 0 && t - j < left) || (j - t > 0 && j - t < right))) continue;
                double dot = 0.0;
                for (int64_t i = 0; i < hd; ++i)
                    dot += q[size_t(t)][size_t(h * hd + i)] * k[size_t(j)][size_t(h * hd + i)];
                s.push_back(dot / std::sqrt(double(hd)));
                keys.push_back(j);
            }
            // Subtracting the largest score makes the largest exponential 1, so exp can't
            // overflow, and the ratios stay the same.
            const double top = *std::max_element(s.begin(), s.end());
            double total = 0.0;
            // Replaces each score by its exponential while summing, so s holds unnormalised
            // weights afterwards.
            for (double& e : s) total += (e = std::exp(e - top));
            for (size_t n = 0; n < keys.size(); ++n) {
                for (int64_t i = 0; i < hd; ++i) {
                    out[size_t(t)][size_t(h * hd + i)] += s[n] / total * v[size_t(keys[n])][size_t(h * hd + i)];
                }
            }
        }
    }
    return out;
}

// Four zero frames before x, then the stride-2 kernel-5 convolution.
inline Columns causal_conv(const ggml_tensor* kernel, const ggml_tensor* bias, const Columns& x) {
    // Four zeros and a kernel of 5 make the first output depend on x[0] alone. x must not be
    // empty.
    Columns padded(4, Column(x[0].size(), 0.0));
    padded.insert(padded.end(), x.begin(), x.end());
    return mr::add_bias(mr::conv(kernel, padded, 2), bias);
}

inline Columns encoder(const auralis::MoonshineStreamingModel& m, const std::vector<float>& pcm) {
    const auto& w = m.weights;
    const auto& hp = m.hparams;
    const size_t fl = size_t(hp.frame_len);
    const double gain = std::exp(mr::values(w.comp_log_k)[0]);
    Columns x;
    // Only whole frames count: 200 samples at a frame length of 80 give two frames, and the last
    // 40 are dropped. At least one whole frame is needed, because causal_conv reads x[0].
    for (size_t f = 0; (f + 1) * fl <= pcm.size(); ++f) {
        Column frame(pcm.begin() + ptrdiff_t(f * fl), pcm.begin() + ptrdiff_t((f + 1) * fl));
        double mean = 0.0, var = 0.0;
        for (double v : frame) mean += v;
        mean /= double(fl);
        for (double v : frame) var += (v - mean) * (v - mean);
        var /= double(fl);
        // The epsilon sits inside the root, so a constant frame with variance 0 becomes zeros
        // instead of 0 / 0.
        for (double& v : frame) v = std::asinh((v - mean) / std::sqrt(var + double(hp.cmvn_eps)) * gain);
        x.push_back(frame);
    }
    x = mr::project(w.linear_w, x);
    apply(x, mr::silu);
    x = causal_conv(w.conv1_w, w.conv1_b, x);
    apply(x, mr::silu);
    // No activation follows this second convolution, unlike the first.
    x = causal_conv(w.conv2_w, w.conv2_b, x);
    const int64_t heads = hp.enc_n_heads, hd = hp.enc_head_dim;
    for (int32_t layer = 0; layer < hp.enc_n_layers; ++layer) {
        const auto& b = w.enc_blocks[size_t(layer)];
        const Columns h = mr::layer_norm(x, b.norm_attn_w);
        const Columns a =
            windowed_attention(mr::project(b.attn_q_w, h), mr::project(b.attn_k_w, h), mr::project(b.attn_v_w, h),
                               heads, hd, hp.left_window(layer), hp.right_window(layer));
        // The projection brings heads * hd channels back to the encoder width, without which the
        // residual sum wouldn't fit.
        x = mr::add(x, mr::project(b.attn_out_w, a));
        Columns f = mr::add_bias(mr::project(b.ffn_fc1_w, mr::layer_norm(x, b.norm_ffn_w)), b.ffn_fc1_b);
        apply(f, mr::gelu);
        x = mr::add(x, mr::add_bias(mr::project(b.ffn_fc2_w, f), b.ffn_fc2_b));
    }
    return mr::layer_norm(x, w.enc_final_norm_w);
}

// Positions first, first + 1, ... added, then the projection when the model has one.
inline Columns adapter(const auralis::MoonshineStreamingModel& m, Columns x, int64_t first) {
    const std::vector<double> table = mr::values(m.weights.adapter_pos_emb);
    const size_t e = x[0].size();
    for (size_t t = 0; t < x.size(); ++t) {
        // The table is flat with e values per position: with first 10, t 2 and e 16, the row
        // starts at 192. The caller must keep first + x.size() within the table, as nothing checks
        // it here.
        for (size_t i = 0; i < e; ++i) x[t][i] += table[(size_t(first) + t) * e + i];
    }
    return m.hparams.adapter_has_proj ? mr::project(m.weights.adapter_proj, x) : x;
}

}  // namespace moonshine_streaming_reference
