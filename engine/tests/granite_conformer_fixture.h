// Random Granite conformer blocks for the graph tests: the block's tensors
// as inputs of a GraphRunner and the same values, as stored in their types,
// for the double-precision reference.
//
// Header-only: every test program is a single source file.
#pragma once

#include <ggml.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "blocks/granite_conformer/granite_block_weights.h"
#include "fixture/gguf_fixture.h"
#include "granite_conformer_reference.h"
#include "graph_runner.h"

namespace granite_fixture {

struct BlockOptions {
    ggml_type matrix_type = GGML_TYPE_F32;
    ggml_type kernel_type = GGML_TYPE_F32;  // depthwise kernel; F16 also stores the pointwise weights as kernels
    bool attention_biases = true;           // norm_attn.bias and attn.out.bias
    uint32_t seed = 1;
};

struct RandomBlock {
    granite_ref::BlockValues values;
    auralis::GraniteBlockWeights weights;
};

class BlockMaker {
public:
    BlockMaker(GraphRunner& runner, const BlockOptions& o) : runner_(runner), o_(o), seed_(o.seed * 100) {}

    ggml_tensor* vector(int64_t n, float offset, granite_ref::Values& out) {
        return add(GGML_TYPE_F32, {n}, random_values(size_t(n), ++seed_, 0.2f, offset), out);
    }
    ggml_tensor* matrix(int64_t in, int64_t out_width, granite_ref::Values& out) {
        const size_t n = size_t(in * out_width);
        return add(o_.matrix_type, {in, out_width}, random_values(n, ++seed_, 1.0f / std::sqrt(float(in))), out);
    }
    // A pointwise convolution: a matrix, or a one-wide F16 kernel.
    ggml_tensor* pointwise(int64_t in, int64_t out_width, granite_ref::Values& out) {
        if (o_.kernel_type == GGML_TYPE_F32) return matrix(in, out_width, out);
        const size_t n = size_t(in * out_width);
        return add(o_.kernel_type, {1, in, out_width}, random_values(n, ++seed_, 1.0f / std::sqrt(float(in))), out);
    }
    ggml_tensor* kernel(int64_t k, int64_t channels, granite_ref::Values& out) {
        return add(o_.kernel_type, {k, 1, channels}, random_values(size_t(k * channels), ++seed_, 0.5f), out);
    }

private:
    ggml_tensor* add(ggml_type type, std::initializer_list<int64_t> extents, const std::vector<float>& values,
                     granite_ref::Values& out) {
        const std::vector<float> stored = fixture::round_trip(type, values);
        out.assign(stored.begin(), stored.end());
        return runner_.input(type, extents, values);
    }
    GraphRunner& runner_;
    BlockOptions o_;
    uint32_t seed_;
};

inline RandomBlock random_block(GraphRunner& runner, const granite_ref::Geometry& g, const BlockOptions& o = {}) {
    BlockMaker m(runner, o);
    RandomBlock b;
    granite_ref::BlockValues& v = b.values;
    auralis::GraniteBlockWeights& w = b.weights;
    const int64_t h = g.hidden, a = g.attention_width(), c = g.inner;
    w.norm_ff1_weight = m.vector(h, 1.0f, v.norm_ff1_w);
    w.norm_ff1_bias = m.vector(h, 0.0f, v.norm_ff1_b);
    w.ff1_up_weight = m.matrix(h, g.ff, v.ff1_up_w);
    w.ff1_up_bias = m.vector(g.ff, 0.0f, v.ff1_up_b);
    w.ff1_down_weight = m.matrix(g.ff, h, v.ff1_down_w);
    w.ff1_down_bias = m.vector(h, 0.0f, v.ff1_down_b);
    w.norm_attn_weight = m.vector(h, 1.0f, v.norm_attn_w);
    w.attn_q_weight = m.matrix(h, a, v.q);
    w.attn_kv_weight = m.matrix(h, 2 * a, v.kv);
    w.attn_out_weight = m.matrix(a, h, v.out_w);
    w.attn_rel_pos_emb = m.matrix(g.head_dim, 2 * g.max_pos + 1, v.rel);
    if (o.attention_biases) {
        w.norm_attn_bias = m.vector(h, 0.0f, v.norm_attn_b);
        w.attn_out_bias = m.vector(h, 0.0f, v.out_b);
    }
    w.norm_conv_weight = m.vector(h, 1.0f, v.norm_conv_w);
    w.norm_conv_bias = m.vector(h, 0.0f, v.norm_conv_b);
    w.conv_pointwise1_weight = m.pointwise(h, 2 * c, v.pw1_w);
    w.conv_pointwise1_bias = m.vector(2 * c, 0.0f, v.pw1_b);
    w.conv_depthwise_weight = m.kernel(g.kernel, c, v.dw);
    w.bn_scale = m.vector(c, 1.0f, v.bn_scale);
    w.bn_shift = m.vector(c, 0.0f, v.bn_shift);
    w.conv_pointwise2_weight = m.pointwise(c, h, v.pw2_w);
    w.conv_pointwise2_bias = m.vector(h, 0.0f, v.pw2_b);
    w.norm_ff2_weight = m.vector(h, 1.0f, v.norm_ff2_w);
    w.norm_ff2_bias = m.vector(h, 0.0f, v.norm_ff2_b);
    w.ff2_up_weight = m.matrix(h, g.ff, v.ff2_up_w);
    w.ff2_up_bias = m.vector(g.ff, 0.0f, v.ff2_up_b);
    w.ff2_down_weight = m.matrix(g.ff, h, v.ff2_down_w);
    w.ff2_down_bias = m.vector(h, 0.0f, v.ff2_down_b);
    w.norm_post_weight = m.vector(h, 1.0f, v.norm_post_w);
    w.norm_post_bias = m.vector(h, 0.0f, v.norm_post_b);
    return b;
}

// A graph input of the runner's compute context, filled after allocation.
inline ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2) {
    ggml_tensor* t = ggml_new_tensor_3d(ctx, type, ne0, ne1, ne2);
    ggml_set_input(t);
    return t;
}

// The key mask of B clips of `frames` frames whose first lengths[b] are
// real: [context, context, blocks × B], −1e30 for every key past a clip's
// real frames.
inline std::vector<float> clip_masks(int64_t context, int64_t frames, const std::vector<int64_t>& lengths) {
    const int64_t blocks = (frames + context - 1) / context;
    std::vector<float> mask;
    for (int64_t length : lengths) {
        for (int64_t b = 0; b < blocks; ++b) {
            for (int64_t query = 0; query < context; ++query) {
                for (int64_t key = 0; key < context; ++key) mask.push_back(b * context + key < length ? 0.0f : -1e30f);
            }
        }
    }
    return mask;
}

// Frames [0, count) of clip `clip` of a [width, frames, B] result.
inline std::vector<float> clip_frames(const std::vector<float>& all, int64_t width, int64_t frames, int64_t clip,
                                      int64_t count) {
    const auto first = all.begin() + std::ptrdiff_t(clip * frames * width);
    return std::vector<float>(first, first + std::ptrdiff_t(count * width));
}

}  // namespace granite_fixture
