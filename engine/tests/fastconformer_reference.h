// The plain double-precision reference of one FastConformer block as an
// encoder binds it: the block's tensors read back from the model, the
// relative-position table, and the block in full-context or banded form.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/conformer/conformer_records.h"
#include "conformer_reference.h"
#include "runtime/tensor_binding.h"

namespace ref {

// Computes one block in double precision from the weights the engine bound. Each tensor is copied
// to the host as doubles, and a null tensor becomes an empty list, which is how absent biases
// travel through the helpers. reference_layer then chains a half feed-forward step, attention,
// convolution, a second half step and a final norm over frames of d values stored back to back.
// The position table is built to fit the attention form in use.
inline Values host(const ggml_tensor* t) {
    if (t == nullptr) return {};
    std::vector<float> f;
    EXPECT_TRUE(auralis::tensor_to_f32(t, f, "test"));
    return Values(f.begin(), f.end());
}

// Sinusoids of relative distances first, first - 1, ..., in double precision.
inline Values position_table(int64_t d, int64_t first, int64_t count) {
    Values table(size_t(d * count));
    for (int64_t r = 0; r < count; ++r) {
        for (int64_t j = 0; j < d / 2; ++j) {
            // For d = 4 and first = 2, row 0 is distance 2 with frequencies 1 and exp(-ln(10000) /
            // 2) = 0.01, giving sin 2, cos 2, sin 0.02, cos 0.02. Sines and cosines come in pairs,
            // so d must be even.
            const double angle = double(first - r) * std::exp(double(2 * j) * (-std::log(10000.0) / double(d)));
            table[size_t(r * d + 2 * j)] = std::sin(angle);
            table[size_t(r * d + 2 * j + 1)] = std::cos(angle);
        }
    }
    return table;
}

inline Values reference_layer(const auralis::ConformerLayerWeights& w, const Values& x, int64_t d, int64_t heads,
                              int64_t d_ff, int64_t kernel, int64_t left, int64_t right) {
    const int64_t t = int64_t(x.size()) / d;
    const ref::AttentionValues a{host(w.linear_q_weight),   host(w.linear_q_bias),   host(w.linear_k_weight),
                                 host(w.linear_k_bias),     host(w.linear_v_weight), host(w.linear_v_bias),
                                 host(w.linear_out_weight), host(w.linear_out_bias), host(w.linear_pos_weight),
                                 host(w.pos_bias_u),        host(w.pos_bias_v)};
    ref::ConvValues c;
    c.pw1 = host(w.pointwise1_weight);
    c.pw1_b = host(w.pointwise1_bias);
    c.dw = host(w.depthwise_weight);
    c.dw_b = host(w.depthwise_bias);
    c.pw2 = host(w.pointwise2_weight);
    c.pw2_b = host(w.pointwise2_bias);
    c.bn_scale = host(w.batch_norm_scale);
    c.bn_shift = host(w.batch_norm_shift);
    // The presence of a layer-norm weight decides which norm the convolution module uses.
    c.layer_norm = w.conv_norm_weight != nullptr;
    c.ln_w = host(w.conv_norm_weight);
    c.ln_b = host(w.conv_norm_bias);
    ref::AttentionForm form;
    Values pos;
    // A non-negative left selects the banded form: left = 3 and right = 1 need the 5 distances 3
    // to -1. Otherwise right is ignored and the table covers all pairs of frames: t = 4 needs 7
    // rows, 3 to -3.
    if (left >= 0) {
        form.att_left = left;
        form.att_right = right;
        pos = position_table(d, left, left + right + 1);
    } else {
        pos = position_table(d, t - 1, 2 * t - 1);
    }
    Values x1 =
        ref::ff_half_step(x, host(w.norm_ff1_weight), host(w.norm_ff1_bias), host(w.ff1_linear1_weight),
                          host(w.ff1_linear1_bias), host(w.ff1_linear2_weight), host(w.ff1_linear2_bias), d, d_ff);
    // Attention reads the normalised frames, but its result is added to x1 itself; the convolution
    // below follows the same pattern.
    const Values n1 = ref::layer_norm(x1, host(w.norm_attn_weight), ref::maybe(host(w.norm_attn_bias)), d);
    Values x2 = ref::add(x1, ref::rel_pos_attention(a, d, heads, n1, n1, pos, form));
    const Values n2 = ref::layer_norm(x2, host(w.norm_conv_weight), ref::maybe(host(w.norm_conv_bias)), d);
    // The convolution's context is symmetric in both forms, 4 and 4 for a kernel of 9; left and
    // right limit the attention only.
    Values x3 = ref::add(x2, ref::conv_module(c, n2, d, kernel, (kernel - 1) / 2, (kernel - 1) / 2));
    Values x4 =
        ref::ff_half_step(x3, host(w.norm_ff2_weight), host(w.norm_ff2_bias), host(w.ff2_linear1_weight),
                          host(w.ff2_linear1_bias), host(w.ff2_linear2_weight), host(w.ff2_linear2_bias), d, d_ff);
    return ref::layer_norm(x4, host(w.norm_out_weight), ref::maybe(host(w.norm_out_bias)), d);
}

}  // namespace ref
