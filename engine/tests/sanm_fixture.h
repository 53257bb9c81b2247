// Random weights of one SAN-M block, as tensors for the builders and as host
// values (after the round trip through the tensor types) for the reference.
#pragma once

#include <cmath>
#include <initializer_list>

#include "blocks/sanm/sanm_records.h"
#include "conformer_layer_fixture.h"
#include "fixture/gguf_fixture.h"
#include "graph_runner.h"
#include "sanm_reference.h"

// Builds one SAN-M block's weights twice from the same random draw, once as graph tensors and once
// as host vectors, so a graph and the reference can be compared on equal numbers. The constructor
// does all the drawing and registers the tensors as inputs of the given runner. A test then passes
// weights() and context() to the builder, and values() and geometry() to the reference.
struct SanmOptions {
    ggml_type matrix_type = GGML_TYPE_F32;  // qkv, out, fc1, fc2
    ggml_type kernel_type = GGML_TYPE_F32;  // the memory kernel
    bool norm_biases = true;
    uint32_t seed = 1;
};

class SanmFixture {
public:
    SanmFixture(GraphRunner& runner, const ref::SanmGeometry& g, const SanmOptions& o) : geometry_(g) {
        using W = auralis::SanmBlockWeights;
        using V = ref::SanmValues;
        const int64_t d = g.d_model;
        // Each tensor takes the next seed, so seed 1 starts at 1001 and two option seeds share no
        // draws. Leaving out the norm biases shifts the later ones: qkv_weight then gets 1002
        // instead of 1003.
        uint32_t seed = o.seed * 1000;
        auto add = [&](ggml_tensor* W::*field, ref::Values V::*host, ggml_type type,
                       std::initializer_list<int64_t> extents, float scale, float offset) {
            const std::vector<float> values = random_values(GraphRunner::count(extents), ++seed, scale, offset);
            weights_.*field = runner.input(type, extents, values);
            // The reference must see the rounded numbers the tensor holds; otherwise F16 rounding
            // of the weights would show up as an error of the graph.
            const std::vector<float> stored = fixture::round_trip(type, values);
            values_.*host = ref::Values(stored.begin(), stored.end());
        };
        auto matrix = [&](ggml_tensor* W::*field, ref::Values V::*host, int64_t in, int64_t out) {
            // The scale falls with the input width (64 inputs give 0.125), which keeps a sum over
            // that many products from growing with it.
            add(field, host, o.matrix_type, {in, out}, 1.0f / std::sqrt(float(in)), 0.0f);
        };
        add(&W::norm_attn_weight, &V::norm_attn_w, GGML_TYPE_F32, {g.d_in}, 0.2f, 1.0f);
        // When skipped, the host vector stays empty, and the reference passes it through maybe().
        if (o.norm_biases) add(&W::norm_attn_bias, &V::norm_attn_b, GGML_TYPE_F32, {g.d_in}, 0.2f, 0.0f);
        matrix(&W::qkv_weight, &V::qkv_w, g.d_in, 3 * d);
        add(&W::qkv_bias, &V::qkv_b, GGML_TYPE_F32, {3 * d}, 0.2f, 0.0f);
        matrix(&W::out_weight, &V::out_w, d, d);
        add(&W::out_bias, &V::out_b, GGML_TYPE_F32, {d}, 0.2f, 0.0f);
        add(&W::fsmn_weight, &V::fsmn, o.kernel_type, {g.kernel, 1, d}, 0.5f, 0.0f);
        add(&W::norm_ffn_weight, &V::norm_ffn_w, GGML_TYPE_F32, {d}, 0.2f, 1.0f);
        if (o.norm_biases) add(&W::norm_ffn_bias, &V::norm_ffn_b, GGML_TYPE_F32, {d}, 0.2f, 0.0f);
        matrix(&W::fc1_weight, &V::fc1_w, d, g.d_ff);
        add(&W::fc1_bias, &V::fc1_b, GGML_TYPE_F32, {g.d_ff}, 0.2f, 0.0f);
        matrix(&W::fc2_weight, &V::fc2_w, g.d_ff, d);
        add(&W::fc2_bias, &V::fc2_b, GGML_TYPE_F32, {d}, 0.2f, 0.0f);
    }

    const auralis::SanmBlockWeights& weights() const { return weights_; }
    // Changes made through this overload do not reach the host values.
    auralis::SanmBlockWeights& weights() { return weights_; }
    const ref::SanmValues& values() const { return values_; }
    const ref::SanmGeometry& geometry() const { return geometry_; }

    // The settings of a single clip (no masks).
    auralis::SanmBlockContext context(bool flash) const {
        auralis::SanmBlockContext c;
        c.n_heads = int32_t(geometry_.heads);
        c.d_model = int32_t(geometry_.d_model);
        c.kernel_size = int32_t(geometry_.kernel);
        c.use_flash = flash;
        return c;
    }

private:
    ref::SanmGeometry geometry_;
    auralis::SanmBlockWeights weights_;
    ref::SanmValues values_;
};
