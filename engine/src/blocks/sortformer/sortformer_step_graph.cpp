/*
 * Builds the ggml graph that turns a sequence of subsampled frames into speaker probabilities,
 * along with the position table and convolution switches that go with it. Input rows are scaled,
 * pass the conformer blocks, are projected to the transformer width and end in the speaker head.
 * The functions here only describe the computation: the caller allocates the graph, then fills the
 * two inputs, computes, and reads the predictions. A null graph in the returned record is the sign
 * of failure.
 */
#include "blocks/sortformer/sortformer_step_graph.h"

#include <cmath>

#include "base/log.h"
#include "base/switches.h"
#include "blocks/conformer/conformer_block.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/norms.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, w, x), b);
}

// Multi-head self-attention over all T frames, no mask.
ggml_tensor* self_attention(ggml_context* ctx, ggml_tensor* x, const SortformerTfBlockWeights& w, int64_t heads) {
    // The head count must divide the width, or the reshapes below do not add up; check_sizes has
    // refused other files by then.
    const int64_t width = x->ne[0], t = x->ne[1], d = width / heads;
    auto split = [&](ggml_tensor* y) {
        // The reshape gives [d, h, T] and the permute [d, T, h], so that the matrix product runs
        // per head. The copy makes the permuted view contiguous.
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, y, d, heads, t), 0, 2, 1, 3));
    };
    ggml_tensor* q = split(linear(ctx, w.q_w, w.q_b, x));  // [d, T, h]
    ggml_tensor* k = split(linear(ctx, w.k_w, w.k_b, x));
    // Values are laid out with time first, unlike q and k, because ggml_mul_mat contracts the
    // first dimension and must sum over T_k here.
    ggml_tensor* v = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, linear(ctx, w.v_w, w.v_b, x), d, heads, t),
                                                 1, 2, 0, 3));  // [T, d, h]
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);              // [T_k, T_q, h]
    // Softmax works along the first dimension, the key frames, so the weights of one query frame
    // sum to 1. The scale is 1 / sqrt(d), about 0.204 for d = 24.
    ggml_tensor* attn = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(float(d)), 0.0f);
    ggml_tensor* o = ggml_mul_mat(ctx, v, attn);  // [d, T_q, h]
    // Back to [d, h, T] in contiguous memory, so that the reshape joins the heads of one frame
    // into one row.
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));
    return ggml_reshape_2d(ctx, o, width, t);
}

// Both residual sums are normalised after the addition, and the feed-forward part starts from the
// normalised x1, which also serves as its residual.
ggml_tensor* transformer_block(ggml_context* ctx, ggml_tensor* x, const SortformerTfBlockWeights& w, int64_t heads) {
    ggml_tensor* a = linear(ctx, w.out_w, w.out_b, self_attention(ctx, x, w, heads));
    ggml_tensor* x1 = layer_norm_affine(ctx, ggml_add(ctx, a, x), w.norm_1_w, w.norm_1_b);
    ggml_tensor* f = linear(ctx, w.ff_out_w, w.ff_out_b, ggml_relu(ctx, linear(ctx, w.ff_in_w, w.ff_in_b, x1)));
    return layer_norm_affine(ctx, ggml_add(ctx, f, x1), w.norm_2_w, w.norm_2_b);
}

ConformerBlockContext step_block_context(const FastConformerConfig& e, const char* backend_name) {
    ConformerBlockContext c;
    c.d_model = e.d_model;
    c.n_heads = e.n_heads;
    c.conv_kernel = e.conv_kernel;
    c.kv_type = kKvTypeF32;
    bool use_flash = true, forced = true;
    flash_attn_choice(&use_flash, &forced);
    c.flash = use_flash ? 1 : 0;
    c.flags = sortformer_conv_flags(backend_name);
    c.conv_norm = ConvNorm::kBatchNorm;
    return c;
}

}  // namespace

ConformerConvFlags sortformer_conv_flags(const char* backend_name) {
    ConformerConvFlags flags = conformer_conv_flags(backend_name, false, false, false);
    // Switched off whatever the backend, after the common flags have been worked out.
    flags.direct_first_conv = 0;
    return flags;
}

void sortformer_rel_pos_table(std::vector<float>& table, std::vector<float>& inv_freq, int64_t rows, int64_t e) {
    table.assign(size_t(rows * e), 0.0f);
    inv_freq.assign(size_t(e / 2), 0.0f);
    for (int64_t j = 0; j < e / 2; ++j) {
        inv_freq[size_t(j)] = std::exp(float(2 * j) * (-std::log(10000.0f) / float(e)));
    }
    for (int64_t r = 0; r < rows; ++r) {
        // The rows must be odd in number for position 0 to fall on the middle one: F = 3 gives 5
        // rows with positions 2, 1, 0, -1, -2.
        const float p = float((rows - 1) / 2 - r);
        for (int64_t j = 0; j < e / 2; ++j) {
            table[size_t(r * e + 2 * j)] = std::sin(p * inv_freq[size_t(j)]);
            table[size_t(r * e + 2 * j + 1)] = std::cos(p * inv_freq[size_t(j)]);
        }
    }
}

ggml_tensor* sortformer_transformer(ggml_context* ctx, ggml_tensor* x, const SortformerHparams& h,
                                    const SortformerHeadWeights& head) {
    for (const SortformerTfBlockWeights& block : head.blocks) x = transformer_block(ctx, x, block, h.tf_n_heads);
    return x;
}

ggml_tensor* sortformer_speaker_head(ggml_context* ctx, ggml_tensor* x, const SortformerHeadWeights& head) {
    ggml_tensor* y = ggml_relu(ctx, linear(ctx, head.fc1_w, head.fc1_b, ggml_relu(ctx, x)));
    // Sigmoid treats speakers independently, so several can be active in one frame and a column
    // need not sum to 1.
    return ggml_sigmoid(ctx, linear(ctx, head.single_spk_head_w, head.single_spk_head_b, y));
}

SortformerStepGraph sortformer_build_stream_graph(ggml_context* ctx, const SortformerHparams& h,
                                                  const FastConformerConfig& e, const FastConformerWeights& encoder,
                                                  const SortformerHeadWeights& head, const char* backend_name,
                                                  int64_t f) {
    SortformerStepGraph g;
    if (ctx == nullptr || f < 1) {
        engine_log(kLogError, "sortformer streaming: no step graph for %lld frames", static_cast<long long>(f));
        return g;
    }
    g.concat_in = named_input(ctx, "stream.concat.in", e.d_model, f, 1, 1);
    // Two frames out of f lie between -(f - 1) and f - 1 apart, which makes 2f - 1 offsets.
    g.pos_emb_in = named_input(ctx, "stream.pos_emb.in", e.d_model, 2 * f - 1, 1, 1);
    if (g.concat_in == nullptr || g.pos_emb_in == nullptr) return g;
    // The scaling is part of the graph, so the rows the caller concatenates must not carry it
    // already.
    ggml_tensor* x = ggml_scale(ctx, g.concat_in, std::sqrt(float(e.d_model)));
    const ConformerBlockContext c = step_block_context(e, backend_name);
    for (const ConformerLayerWeights& block : encoder.blocks) {
        x = conformer_block(ctx, x, g.pos_emb_in, block, c);
        if (x == nullptr) return g;
    }
    x = linear(ctx, head.encoder_proj_w, head.encoder_proj_b, x);
    x = sortformer_transformer(ctx, x, h, head);
    ggml_tensor* preds = name_tensor(sortformer_speaker_head(ctx, x, head), "stream.preds");
    // Marking the tensor as an output keeps the allocator from reusing its memory before the
    // caller has read it.
    ggml_set_output(preds);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kSortformerGraphNodes, false);
    if (graph == nullptr) return g;
    ggml_build_forward_expand(graph, preds);
    // Set last, so the early returns above leave graph null even where the input tensors already
    // exist.
    g.preds = preds;
    g.graph = graph;
    return g;
}

}  // namespace auralis
