// Random weights of one small conformer layer, as tensors for the graph
// builders and as host values (after the round trip through the tensor types)
// for the double-precision reference.
#pragma once

#include <map>
#include <string>

#include "blocks/conformer/conformer_records.h"
#include "conformer_reference.h"
#include "fixture/gguf_fixture.h"
#include "graph_runner.h"

// d_model must be a multiple of heads. The head size is d_model / heads, here 16 / 4 = 4, and the
// head biases fill a [head size, heads] tensor from exactly d_model values.
struct LayerGeometry {
    int64_t d_model = 16;
    int64_t heads = 4;
    int64_t d_ff = 32;
    int64_t kernel = 5;
};

// The two types reach only the linear, attention and conv kernels. Norm weights, biases and the
// attention position biases stay F32 whatever is chosen here.
struct LayerOptions {
    ggml_type matrix_type = GGML_TYPE_F32;  // linear and attention weights
    ggml_type kernel_type = GGML_TYPE_F32;  // conv module kernels
    // When false, the optional biases are skipped, but attn.pos_bias_u, attn.pos_bias_v and the
    // batch norm shift are still created.
    bool biases = true;
    bool layer_norm_conv = false;
    uint32_t seed = 1;
};

// Keeps each weight twice under one name: as a tensor for the graph and as doubles for the
// reference. Both come from the same random values, so a difference between the two results comes
// from the computation and not from the weights.
class LayerFixture {
public:
    LayerFixture(GraphRunner& runner, const LayerGeometry& g, const LayerOptions& o) : geometry_(g) {
        const int64_t d = g.d_model, hd = g.d_model / g.heads;
        // Each tensor takes the next seed, so with seed 1 the first gets 1001 and the second 1002.
        // The factor 1000 keeps the ranges of different fixture seeds apart.
        uint32_t seed = o.seed * 1000;
        // The scale 1 / sqrt(in) keeps output sizes comparable across input widths: 0.25 for 16
        // inputs, about 0.177 for 32.
        auto matrix = [&](ggml_tensor* auralis::ConformerLayerWeights::*field, const char* name, int64_t in,
                          int64_t out) {
            add(runner, field, name, o.matrix_type, {in, out},
                random_values(size_t(in * out), ++seed, 1.0f / std::sqrt(float(in))));
        };
        auto vec = [&](ggml_tensor* auralis::ConformerLayerWeights::*field, const char* name, int64_t n, float scale,
                       float offset, bool is_bias) {
            // Returns before the seed advances, so leaving out biases also shifts the seeds of
            // later tensors. ff1.linear1.weight gets 1003 with biases and 1002 without, so the two
            // variants do not share weights.
            if (is_bias && !o.biases) return;
            add(runner, field, name, GGML_TYPE_F32, {n}, random_values(size_t(n), ++seed, scale, offset));
        };
        using W = auralis::ConformerLayerWeights;
        vec(&W::norm_ff1_weight, "norm_ff1.weight", d, 0.2f, 1.0f, false);
        vec(&W::norm_ff1_bias, "norm_ff1.bias", d, 0.2f, 0.0f, true);
        matrix(&W::ff1_linear1_weight, "ff1.linear1.weight", d, g.d_ff);
        vec(&W::ff1_linear1_bias, "ff1.linear1.bias", g.d_ff, 0.2f, 0.0f, true);
        matrix(&W::ff1_linear2_weight, "ff1.linear2.weight", g.d_ff, d);
        vec(&W::ff1_linear2_bias, "ff1.linear2.bias", d, 0.2f, 0.0f, true);
        vec(&W::norm_attn_weight, "norm_attn.weight", d, 0.2f, 1.0f, false);
        vec(&W::norm_attn_bias, "norm_attn.bias", d, 0.2f, 0.0f, true);
        matrix(&W::linear_q_weight, "attn.linear_q.weight", d, d);
        vec(&W::linear_q_bias, "attn.linear_q.bias", d, 0.2f, 0.0f, true);
        matrix(&W::linear_k_weight, "attn.linear_k.weight", d, d);
        vec(&W::linear_k_bias, "attn.linear_k.bias", d, 0.2f, 0.0f, true);
        matrix(&W::linear_v_weight, "attn.linear_v.weight", d, d);
        vec(&W::linear_v_bias, "attn.linear_v.bias", d, 0.2f, 0.0f, true);
        matrix(&W::linear_out_weight, "attn.linear_out.weight", d, d);
        vec(&W::linear_out_bias, "attn.linear_out.bias", d, 0.2f, 0.0f, true);
        matrix(&W::linear_pos_weight, "attn.linear_pos.weight", d, d);
        // Row h holds the values of head h, which gives the flat index h * hd + e that
        // attention_core reads.
        add(runner, &W::pos_bias_u, "attn.pos_bias_u", GGML_TYPE_F32, {hd, g.heads},
            random_values(size_t(d), ++seed, 0.3f));
        add(runner, &W::pos_bias_v, "attn.pos_bias_v", GGML_TYPE_F32, {hd, g.heads},
            random_values(size_t(d), ++seed, 0.3f));
        vec(&W::norm_conv_weight, "norm_conv.weight", d, 0.2f, 1.0f, false);
        vec(&W::norm_conv_bias, "norm_conv.bias", d, 0.2f, 0.0f, true);
        // With a kernel width of 1 the flat order equals that of a linear weight [d, 2 * d], so
        // the reference can apply it with linear(). The 2 * d outputs are d values followed by
        // their d gates for the GLU.
        add(runner, &W::pointwise1_weight, "conv.pointwise1.weight", o.kernel_type, {1, d, 2 * d},
            random_values(size_t(2 * d * d), ++seed, 1.0f / std::sqrt(float(d))));
        vec(&W::pointwise1_bias, "conv.pointwise1.bias", 2 * d, 0.2f, 0.0f, true);
        // One row of kernel values per channel, read by the reference as c * kernel + j; the
        // defaults give 5 * 16 = 80 values.
        add(runner, &W::depthwise_weight, "conv.depthwise.weight", o.kernel_type, {g.kernel, 1, d},
            random_values(size_t(g.kernel * d), ++seed, 0.5f));
        vec(&W::depthwise_bias, "conv.depthwise.bias", d, 0.2f, 0.0f, true);
        add(runner, &W::pointwise2_weight, "conv.pointwise2.weight", o.kernel_type, {1, d, d},
            random_values(size_t(d * d), ++seed, 1.0f / std::sqrt(float(d))));
        vec(&W::pointwise2_bias, "conv.pointwise2.bias", d, 0.2f, 0.0f, true);
        // Only one norm pair exists per fixture, and the names of the other look up as empty.
        if (o.layer_norm_conv) {
            vec(&W::conv_norm_weight, "conv.norm.weight", d, 0.2f, 1.0f, false);
            vec(&W::conv_norm_bias, "conv.norm.bias", d, 0.2f, 0.0f, true);
        } else {
            vec(&W::batch_norm_scale, "conv.batch_norm.scale", d, 0.2f, 1.0f, false);
            // Passed as a non-bias so that it exists even without biases: conv_module reads the
            // shift with no check for an empty vector.
            vec(&W::batch_norm_shift, "conv.batch_norm.shift", d, 0.2f, 0.0f, false);
        }
        vec(&W::norm_ff2_weight, "norm_ff2.weight", d, 0.2f, 1.0f, false);
        vec(&W::norm_ff2_bias, "norm_ff2.bias", d, 0.2f, 0.0f, true);
        matrix(&W::ff2_linear1_weight, "ff2.linear1.weight", d, g.d_ff);
        vec(&W::ff2_linear1_bias, "ff2.linear1.bias", g.d_ff, 0.2f, 0.0f, true);
        matrix(&W::ff2_linear2_weight, "ff2.linear2.weight", g.d_ff, d);
        vec(&W::ff2_linear2_bias, "ff2.linear2.bias", d, 0.2f, 0.0f, true);
        vec(&W::norm_out_weight, "norm_out.weight", d, 0.2f, 1.0f, false);
        vec(&W::norm_out_bias, "norm_out.bias", d, 0.2f, 0.0f, true);
        conv_.layer_norm = o.layer_norm_conv;
    }

    const auralis::ConformerLayerWeights& weights() const { return weights_; }
    // Changing a tensor pointer through this overload does not update the host values, so the
    // reference would keep using the old weights.
    auralis::ConformerLayerWeights& weights() { return weights_; }

    // Host values of a field (empty when the tensor is absent).
    const ref::Values& operator[](const std::string& name) const {
        // Static, so the returned reference outlives the call. A misspelled name also ends up here
        // and looks like an absent tensor.
        static const ref::Values empty;
        auto it = values_.find(name);
        return it == values_.end() ? empty : it->second;
    }

    ref::AttentionValues attention() const {
        const auto& v = *this;
        // Filled by position, so the order must follow the field order of ref::AttentionValues.
        return {v["attn.linear_q.weight"],   v["attn.linear_q.bias"],   v["attn.linear_k.weight"],
                v["attn.linear_k.bias"],     v["attn.linear_v.weight"], v["attn.linear_v.bias"],
                v["attn.linear_out.weight"], v["attn.linear_out.bias"], v["attn.linear_pos.weight"],
                v["attn.pos_bias_u"],        v["attn.pos_bias_v"]};
    }

    ref::ConvValues conv() const {
        const auto& v = *this;
        // Also positional. The unused norm pair stays empty, and the last flag tells conv_module
        // which pair to read.
        ref::ConvValues c{v["conv.pointwise1.weight"],
                          v["conv.pointwise1.bias"],
                          v["conv.depthwise.weight"],
                          v["conv.depthwise.bias"],
                          v["conv.pointwise2.weight"],
                          v["conv.pointwise2.bias"],
                          v["conv.batch_norm.scale"],
                          v["conv.batch_norm.shift"],
                          v["conv.norm.weight"],
                          v["conv.norm.bias"],
                          conv_.layer_norm};
        return c;
    }

    const LayerGeometry& geometry() const { return geometry_; }

    // One whole layer on one sequence x [D, T]; `attend` computes the
    // attention of the normalised input (the form under test).
    ref::Values layer(const ref::Values& x, const std::function<ref::Values(const ref::Values&)>& attend,
                      const std::function<ref::Values(const ref::Values&)>& convolve) const {
        const auto& v = *this;
        const int64_t d = geometry_.d_model, f = geometry_.d_ff;
        // Takes the biases as they are, since ff_half_step turns an empty one into null itself;
        // layer_norm takes a pointer and needs maybe() at the call.
        ref::Values x1 = ref::ff_half_step(x, v["norm_ff1.weight"], v["norm_ff1.bias"], v["ff1.linear1.weight"],
                                           v["ff1.linear1.bias"], v["ff1.linear2.weight"], v["ff1.linear2.bias"], d, f);
        // The callback must return d values per frame, as many as x1 holds, without the residual,
        // which is added here. The same holds for convolve below.
        ref::Values x2 =
            ref::add(x1, attend(ref::layer_norm(x1, v["norm_attn.weight"], ref::maybe(v["norm_attn.bias"]), d)));
        ref::Values x3 =
            ref::add(x2, convolve(ref::layer_norm(x2, v["norm_conv.weight"], ref::maybe(v["norm_conv.bias"]), d)));
        ref::Values x4 = ref::ff_half_step(x3, v["norm_ff2.weight"], v["norm_ff2.bias"], v["ff2.linear1.weight"],
                                           v["ff2.linear1.bias"], v["ff2.linear2.weight"], v["ff2.linear2.bias"], d, f);
        return ref::layer_norm(x4, v["norm_out.weight"], ref::maybe(v["norm_out.bias"]), d);
    }

private:
    void add(GraphRunner& runner, ggml_tensor* auralis::ConformerLayerWeights::*field, const char* name, ggml_type type,
             std::initializer_list<int64_t> extents, const std::vector<float>& values) {
        weights_.*field = runner.input(type, extents, values, name);
        // A type narrower than F32 loses precision, so the reference must use the values as
        // stored, not the originals.
        const std::vector<float> stored = fixture::round_trip(type, values);
        values_[name] = ref::Values(stored.begin(), stored.end());
    }

    LayerGeometry geometry_;
    auralis::ConformerLayerWeights weights_;
    std::map<std::string, ref::Values> values_;
    // Only the layer_norm flag is set here; conv() collects the weights from values_ on each call.
    ref::ConvValues conv_;
};

// Position embeddings as a function of relative distance: row m of a table
// for distances from `first` down to `first - count + 1` holds the vector of
// that distance, so tables of different lengths agree where they overlap.
inline std::vector<float> distance_table(int64_t d, int64_t first, int64_t count, uint32_t seed) {
    std::vector<float> out;
    for (int64_t m = 0; m < count; ++m) {
        const int64_t distance = first - m;
        // The seed depends on the distance and not on the row. With seed 1, distance 2 gives 7919
        // + 100002 = 107921, whether it is row 2 of a table starting at 4 or row 0 of one starting
        // at 2.
        std::vector<float> row = random_values(size_t(d), seed * 7919u + uint32_t(distance + 100000), 1.0f);
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

inline ref::Values to_values(const std::vector<float>& v) { return ref::Values(v.begin(), v.end()); }
