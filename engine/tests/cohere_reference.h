// A plain double-precision reference of the Cohere network, written from the
// math with obvious loops and read straight from a model description's tensor
// values: the encoder with its raw query bias and unfolded batch norm, and
// the decoder over a whole token sequence without a cache.
//
// Layouts follow conformer_reference.h: frames of width D frame-major, a
// weight [in, out] as w[o * in + i].
#pragma once

#include <cmath>
#include <string>

#include "attention_reference.h"
#include "conformer_reference.h"
#include "fixture/model_spec.h"

namespace cohere_reference {

using ref::Values;

// The values a reader of the file gets back for a tensor.
inline Values tensor_values(const fixture::ModelSpec& description, const std::string& name) {
    const std::vector<float> v = description.stored_values(name);
    // Widened here so that everything computed from these values runs in double; the values
    // themselves keep only the precision they were stored with.
    return Values(v.begin(), v.end());
}

// d, heads, d_ff and kernel shape the encoder blocks, and channels goes to the subsampling in
// front of them. hidden, dec_heads and inner shape the decoder. d and hidden may differ only when
// the model has a projection: without one the encoder's frames reach cross-attention at width d
// and are read there as width hidden.
struct Geometry {
    int64_t d, heads, d_ff, kernel, channels, hidden, dec_heads, inner;
    // Chooses the activation of the decoder's feed-forward alone: true for ReLU, false for SiLU.
    // The encoder blocks never look at it.
    bool relu;
};

// Sinusoids of relative distances t - 1 down to 1 - t.
inline Values position_table(int64_t d, int64_t t) {
    // For t = 3 there are 5 rows, for the distances 2, 1, 0, -1, -2, so distance zero sits in row
    // t - 1. t must be at least 1, or the size turns negative before the cast.
    Values table(size_t(d * (2 * t - 1)));
    for (int64_t r = 0; r < 2 * t - 1; ++r) {
        for (int64_t j = 0; j < d / 2; ++j) {
            // The exponential is 10000^(-2j / d). With d = 4 the two rates are 1 and 0.01, so
            // distance 2 gives the angles 2 and 0.02, and each angle fills one sine and one cosine
            // column.
            const double angle = double(t - 1 - r) * std::exp(double(2 * j) * (-std::log(10000.0) / double(d)));
            table[size_t(r * d + 2 * j)] = std::sin(angle);
            table[size_t(r * d + 2 * j + 1)] = std::cos(angle);
        }
    }
    return table;
}

// One block: half-step feed-forward, self-attention, convolution, second half-step feed-forward,
// closing norm. Attention and convolution each read a normalised copy and add their result to the
// unnormalised input, so the frame count has to stay the same all the way through.
inline Values encoder_block(const fixture::ModelSpec& s, int64_t i, const Values& x, const Geometry& g) {
    const std::string p = "enc.blocks." + std::to_string(i) + ".";
    auto w = [&](const std::string& name) { return tensor_values(s, p + name); };
    const int64_t d = g.d, t = int64_t(x.size()) / d;
    // Filled by position, not by name: the order has to follow the fields of AttentionValues, and
    // a swapped pair of tensors would only show up as wrong numbers.
    const ref::AttentionValues a{w("attn.linear_q.weight"),   w("attn.linear_q.bias"),   w("attn.linear_k.weight"),
                                 w("attn.linear_k.bias"),     w("attn.linear_v.weight"), w("attn.linear_v.bias"),
                                 w("attn.linear_out.weight"), w("attn.linear_out.bias"), w("attn.linear_pos.weight"),
                                 w("attn.pos_bias_u"),        w("attn.pos_bias_v")};
    ref::ConvValues c;
    c.pw1 = w("conv.pointwise1.weight");
    c.pw1_b = w("conv.pointwise1.bias");
    c.dw = w("conv.depthwise.weight");
    c.dw_b = w("conv.depthwise.bias");
    c.pw2 = w("conv.pointwise2.weight");
    c.pw2_b = w("conv.pointwise2.bias");
    const Values gamma = w("conv.bn.weight"), beta = w("conv.bn.bias"), mean = w("conv.bn.running_mean"),
                 var = w("conv.bn.running_var");
    for (int64_t j = 0; j < d; ++j) {
        // Batch norm at inference, gamma * (x - mean) / sqrt(var + eps) + beta, is rewritten as x
        // * scale + shift. With gamma 2, var 4, mean 3 and beta 1, scale is about 1 and shift
        // about -2, so x = 5 gives 3 by either form. The 1e-5 keeps a channel of zero variance
        // from dividing by zero.
        const double scale = gamma[size_t(j)] / std::sqrt(var[size_t(j)] + 1e-5);
        c.bn_scale.push_back(scale);
        c.bn_shift.push_back(beta[size_t(j)] - mean[size_t(j)] * scale);
    }
    Values x1 = ref::ff_half_step(x, w("norm_ff1.weight"), w("norm_ff1.bias"), w("ff1.linear1.weight"),
                                  w("ff1.linear1.bias"), w("ff1.linear2.weight"), w("ff1.linear2.bias"), d, g.d_ff);
    const Values n1 = ref::layer_norm(x1, w("norm_attn.weight"), ref::maybe(w("norm_attn.bias")), d);
    Values x2 = ref::add(x1, ref::rel_pos_attention(a, d, g.heads, n1, n1, position_table(d, t), {}));
    const Values n2 = ref::layer_norm(x2, w("norm_conv.weight"), ref::maybe(w("norm_conv.bias")), d);
    // Padding of (kernel - 1) / 2 on both sides keeps the frame count, which the addition to x2
    // relies on: kernel 9 pads 4 and 4. An even kernel would come out one frame short, so the
    // kernel must be odd.
    Values x3 = ref::add(x2, ref::conv_module(c, n2, d, g.kernel, (g.kernel - 1) / 2, (g.kernel - 1) / 2));
    Values x4 = ref::ff_half_step(x3, w("norm_ff2.weight"), w("norm_ff2.bias"), w("ff2.linear1.weight"),
                                  w("ff2.linear1.bias"), w("ff2.linear2.weight"), w("ff2.linear2.bias"), d, g.d_ff);
    return ref::layer_norm(x4, w("norm_out.weight"), ref::maybe(w("norm_out.bias")), d);
}

// The names of the tensors that differ between the family's files.
struct Names {
    std::string projection;  // "enc_dec_proj"; empty: none
    // layer_prefix ends in a dot and is followed by the layer number and another dot. The norm and
    // feed-forward names are relative to that layer, and out is looked up below both self_attn and
    // cross_attn. final_norm is a full tensor name.
    std::string layer_prefix, norm_self, norm_cross, norm_ff, out, ff_in, ff_out, final_norm;
    std::string head_weight;  // empty: the token embedding
    std::string head_bias;
};

// Both tables are filled by position in the field order of Names. All fields are strings, so one
// inserted in the middle would shift the later names without a compile error.
inline const Names kCohere{"enc_dec_proj", "dec.blocks.",  "norm_self",      "norm_cross", "norm_ff",  "out",
                           "ff.dense_in",  "ff.dense_out", "dec.final_norm", "",           "head.bias"};
inline const Names kCanary{"enc.proj", "dec.layer.", "norm1",    "norm2",           "norm3",        "o",
                           "ffn.up",   "ffn.down",   "dec.norm", "dec.head.weight", "dec.head.bias"};

// mel [frames, 128] (time fastest) → the encoder output [H, T], projected
// when the model has a projection.
inline Values encoder(const fixture::ModelSpec& s, int64_t blocks, const Geometry& g, const std::vector<float>& mel,
                      int64_t frames, const Names& names = kCohere) {
    auto w = [&](const std::string& name) { return tensor_values(s, name); };
    const std::string pe = "enc.pre_encode.";
    const ref::PreEncodeValues pv{w(pe + "conv.0.weight"),
                                  w(pe + "conv.0.bias"),
                                  w(pe + "conv.2.weight"),
                                  w(pe + "conv.2.bias"),
                                  w(pe + "conv.3.weight"),
                                  w(pe + "conv.3.bias"),
                                  w(pe + "conv.5.weight"),
                                  w(pe + "conv.5.bias"),
                                  w(pe + "conv.6.weight"),
                                  w(pe + "conv.6.bias"),
                                  w(pe + "out.weight"),
                                  w(pe + "out.bias"),
                                  g.channels,
                                  g.d};
    Values x = ref::pre_encode(pv, Values(mel.begin(), mel.end()), frames, 128, false, frames);
    // Each block works out its frame count from the size of x, so the shortened length that
    // subsampling produces needs no separate bookkeeping.
    for (int64_t i = 0; i < blocks; ++i) x = encoder_block(s, i, x, g);
    // Two cases skip the projection: a name table without one, and a file that lacks the tensor.
    // The frames then keep width d, which must equal hidden for decoder_logits to read them
    // properly.
    if (names.projection.empty() || s.tensor(names.projection + ".weight") == nullptr) return x;
    return ref::linear(w(names.projection + ".weight"), ref::maybe(w(names.projection + ".bias")), x, g.d, g.hidden);
}

// The decoder over tokens at positions 0 .. n - 1 attending over enc [H, T]
// → logits [V, n] (frame-major rows of V), before any log-softmax.
inline Values decoder_logits(const fixture::ModelSpec& s, int64_t layers, const Geometry& g, const Values& enc,
                             const std::vector<int32_t>& tokens, const Names& names = kCohere) {
    auto w = [&](const std::string& name) { return tensor_values(s, name); };
    const int64_t h = g.hidden, n = int64_t(tokens.size());
    const Values emb = w("dec.embed.token.weight"), pos = w("dec.embed.pos_enc");
    // The vocabulary size comes from the embedding table, which holds one row of h values per
    // token. Each entry of tokens must lie in 0 .. v - 1, and n must not exceed the rows of the
    // position table, because the loop below indexes both directly.
    const int64_t v = int64_t(emb.size()) / h;
    Values x(size_t(n * h));
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < h; ++j)
            x[size_t(i * h + j)] = emb[size_t(tokens[size_t(i)] * h + j)] + pos[size_t(i * h + j)];
    }
    x = ref::layer_norm(x, w("dec.embed.norm.weight"), ref::maybe(w("dec.embed.norm.bias")), h);
    // Added to the attention scores: 0 leaves a score as it is, and minus infinity gives a softmax
    // weight of zero. Position i therefore sees only positions up to and including itself.
    auto causal = [](int64_t i, int64_t j) { return j <= i ? 0.0 : -std::numeric_limits<double>::infinity(); };
    for (int64_t l = 0; l < layers; ++l) {
        const std::string p = names.layer_prefix + std::to_string(l) + ".";
        auto lin = [&](const std::string& name, const Values& in, int64_t from, int64_t to) {
            return ref::linear(w(p + name + ".weight"), ref::maybe(w(p + name + ".bias")), in, from, to);
        };
        const Values a =
            ref::layer_norm(x, w(p + names.norm_self + ".weight"), ref::maybe(w(p + names.norm_self + ".bias")), h);
        // Queries, keys and values are computed anew for all n tokens. The causal mask keeps row i
        // independent of later tokens, so its logits are those of a step-by-step decode that has
        // reached position i.
        const Values self = ref::multi_head_attention(lin("self_attn.q", a, h, h), lin("self_attn.k", a, h, h),
                                                      lin("self_attn.v", a, h, h), h, g.dec_heads, causal);
        x = ref::add(x, lin("self_attn." + names.out, self, h, h));
        const Values c =
            ref::layer_norm(x, w(p + names.norm_cross + ".weight"), ref::maybe(w(p + names.norm_cross + ".bias")), h);
        // Queries come from the tokens, keys and values from the encoder frames. No mask is
        // passed, so each token attends over the whole clip, whose length need not match n.
        const Values cross = ref::multi_head_attention(lin("cross_attn.q", c, h, h), lin("cross_attn.k", enc, h, h),
                                                       lin("cross_attn.v", enc, h, h), h, g.dec_heads);
        x = ref::add(x, lin("cross_attn." + names.out, cross, h, h));
        Values f =
            lin(names.ff_in,
                ref::layer_norm(x, w(p + names.norm_ff + ".weight"), ref::maybe(w(p + names.norm_ff + ".bias")), h), h,
                g.inner);
        for (double& e : f) e = g.relu ? std::max(e, 0.0) : ref::silu(e);
        x = ref::add(x, lin(names.ff_out, f, g.inner, h));
    }
    x = ref::layer_norm(x, w(names.final_norm + ".weight"), ref::maybe(w(names.final_norm + ".bias")), h);
    // With no head weight of its own the model reuses the token embedding. No transpose is needed:
    // emb[token * h + j] already is the [in, out] layout with h inputs and v outputs, so a token's
    // logit is the dot product of x with its embedding row, plus the bias if there is one.
    return ref::linear(names.head_weight.empty() ? emb : w(names.head_weight), ref::maybe(w(names.head_bias)), x, h, v);
}

// Row-wise log-softmax of rows of `width`.
inline Values log_softmax(const Values& x, int64_t width) {
    Values y(x.size());
    for (size_t r = 0; r < x.size() / size_t(width); ++r) {
        // Taking the row's maximum off first makes the largest exponential exactly 1, so nothing
        // overflows. A row of 1000, 1000 has best 1000 and total 2, and both entries become -log
        // 2, about -0.693, where exp(1000) would be infinite.
        double best = -std::numeric_limits<double>::infinity(), total = 0.0;
        for (int64_t i = 0; i < width; ++i) best = std::max(best, x[r * size_t(width) + size_t(i)]);
        for (int64_t i = 0; i < width; ++i) total += std::exp(x[r * size_t(width) + size_t(i)] - best);
        for (int64_t i = 0; i < width; ++i)
            y[r * size_t(width) + size_t(i)] = x[r * size_t(width) + size_t(i)] - best - std::log(total);
    }
    return y;
}

}  // namespace cohere_reference
