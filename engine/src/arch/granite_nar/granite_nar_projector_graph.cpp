/*
 * Describes, without computing anything, how encoder frames shrink to a fixed number of query
 * vectors per window. The padded windows feed two branches: averaged, they start the queries; with
 * positions added, they are the keys and values that every block attends to. Each block replaces
 * the queries for the next, and the last result is normed, flattened across windows and projected.
 * The caller allocates the graph, then fills enc_in and, if present, t_pad_zero. An early exit
 * leaves the graph null, so usable() must be tested before anything else.
 */
#include "arch/granite_nar/granite_nar_projector_graph.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/norms.h"
#include "blocks/granite_conformer/window_cross_attention.h"
#include "blocks/graph.h"

namespace auralis::granite_nar {

namespace {

// ggml aborts when a graph outgrows its node limit. The loops here add nodes per captured layer
// and per projector block, so raising either count uses up this room.
constexpr int32_t kProjectorGraphNodes = 4096;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return ggml_add(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// The learned tables may be stored in another type, while the sums they enter are F32; a tensor
// that is F32 already adds no node.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// Every captured layer normed on its own, joined again in layer order, then
// projected: GELU(W · joined + b), [P, T].
ggml_tensor* project_layers(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                            ggml_tensor* enc_in) {
    const int64_t e = hp.prj_encoder_dim;
    ggml_tensor* joined = nullptr;
    for (int32_t i = 0; i < hp.prj_num_encoder_layers; ++i) {
        // Layer i starts i × E floats into each row: with E = 1024, layer 2 begins at byte 8192.
        // The view keeps the stride of the joined row, so ggml_cont packs it before the norm.
        ggml_tensor* layer = ggml_cont(
            ctx, ggml_view_2d(ctx, enc_in, e, enc_in->ne[1], enc_in->nb[1], size_t(i) * size_t(e) * sizeof(float)));
        layer = layer_norm_affine(ctx, layer, w.layer_norm_weights[size_t(i)], w.layer_norm_biases[size_t(i)],
                                  hp.prj_layernorm_eps);
        joined = joined == nullptr ? layer : ggml_concat(ctx, joined, layer, 0);
    }
    return ggml_gelu_erf(ctx, linear(ctx, w.layer_projector_weight, w.layer_projector_bias, joined));
}

// One pre-norm block: cross-attention of the queries over the window's
// frames, then the feed-forward, each with its residual.
ggml_tensor* projector_block(ggml_context* ctx, const GraniteNarProjectorBlock& b, const GraniteNarHparams& hp,
                             ggml_tensor* queries, ggml_tensor* frames) {
    // Only the queries are normed here; the frames go into the key and value projections as they
    // come. The residuals add to the queries as they were before each norm.
    const float eps = hp.prj_layernorm_eps;
    const int32_t heads = hp.prj_n_heads, head_dim = hp.prj_hidden / hp.prj_n_heads;
    ggml_tensor* a = layer_norm_affine(ctx, queries, b.norm_attn_weight, b.norm_attn_bias, eps);
    ggml_tensor* attended =
        window_cross_attention(ctx, linear(ctx, b.q_weight, b.q_bias, a), linear(ctx, b.k_weight, b.k_bias, frames),
                               linear(ctx, b.v_weight, b.v_bias, frames), heads, head_dim);
    queries = ggml_add(ctx, queries, linear(ctx, b.o_weight, b.o_bias, attended));
    ggml_tensor* f = layer_norm_affine(ctx, queries, b.norm_ffn_weight, b.norm_ffn_bias, eps);
    ggml_tensor* inner = ggml_silu(ctx, linear(ctx, b.fc1_weight, b.fc1_bias, f));
    return ggml_add(ctx, queries, linear(ctx, b.fc2_weight, b.fc2_bias, inner));
}

// The mean of every run of D frames of a window (the frames past Q × D are
// left out) plus the learned queries: [P, Q, nw].
ggml_tensor* initial_queries(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHparams& hp,
                             ggml_tensor* windows) {
    // Splits each window's time axis into Q runs of D frames without copying. With 15 frames and D
    // = 5, the runs start at frames 0, 5 and 10. The outer stride is still a whole window, so
    // frames past Q × D are stepped over.
    const int64_t p = hp.prj_hidden, d = hp.prj_downsample_rate, q = hp.queries_per_window(), nw = windows->ne[2];
    ggml_tensor* used =
        ggml_view_4d(ctx, windows, p, d, q, nw, windows->nb[1], windows->nb[1] * size_t(d), windows->nb[2], 0);
    // Put the D frames of each query innermost, average them, and restore.
    ggml_tensor* runs = ggml_cont(ctx, ggml_permute(ctx, used, 1, 0, 2, 3));          // [D, P, Q, nw]
    // ggml_sum_rows sums along the innermost axis, hence the permute. The divisor stays D even
    // where a run holds padding, so zero frames pull that mean towards zero.
    ggml_tensor* means = ggml_scale(ctx, ggml_sum_rows(ctx, runs), 1.0f / float(d));  // [1, P, Q, nw]
    means = ggml_reshape_3d(ctx, means, p, q, nw);
    return ggml_add(ctx, means, as_f32(ctx, w.query));
}

}  // namespace

GraniteNarProjectorGraph granite_nar_projector_graph(ggml_context* ctx, const GraniteNarWeights& w,
                                                     const GraniteNarHparams& hp, int32_t frames) {
    GraniteNarProjectorGraph g;
    // Tested first because projector_block divides by the head count and needs heads × head_dim to
    // give back the full width.
    if (hp.prj_n_heads < 1 || hp.prj_hidden % hp.prj_n_heads != 0) {
        engine_log(kLogError, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", hp.prj_hidden,
                   hp.prj_n_heads);
        return g;
    }
    if (ctx == nullptr || frames < 1) {
        engine_log(kLogError, "granite_nar projector: invalid arguments (T=%d)", frames);
        return g;
    }
    const int64_t block = hp.prj_block_size, p = hp.prj_hidden;
    // Rounds up, then pads to fill the last window: 32 frames in windows of 15 give 3 windows and
    // 13 padding frames.
    const int64_t nw = (frames + block - 1) / block;
    g.windows = int32_t(nw);
    g.pad = int32_t(block * nw - frames);
    g.embeddings = hp.queries_per_window() * g.windows;
    g.enc_in = named_input(ctx, "proj.enc_in", int64_t(hp.prj_encoder_dim) * hp.prj_num_encoder_layers, frames, 1, 1);
    ggml_tensor* h = project_layers(ctx, w, hp, g.enc_in);
    // The zeros join after the layer projection, so they reach the windows as true zeros. Without
    // padding the tensor stays null, which upload_zeros accepts.
    if (g.pad > 0) {
        g.t_pad_zero = named_input(ctx, "proj.t_pad_zero", p, g.pad, 1, 1);
        h = ggml_concat(ctx, h, g.t_pad_zero, 1);
    }
    ggml_tensor* windows = ggml_reshape_3d(ctx, h, p, block, nw);
    // Positions go only to the keys and values; the queries are pooled from the windows without
    // them.
    ggml_tensor* kv = ggml_add(ctx, windows, as_f32(ctx, w.window_positions));
    ggml_tensor* queries = initial_queries(ctx, w, hp, windows);
    for (const GraniteNarProjectorBlock& b : w.projector_blocks) queries = projector_block(ctx, b, hp, queries, kv);
    g.qformer_out = name_tensor(queries, "proj.qformer.out");
    dump_mark_output(g.qformer_out);
    ggml_tensor* normed = layer_norm_affine(ctx, queries, w.out_norm_weight, w.out_norm_bias, hp.prj_layernorm_eps);
    normed = ggml_reshape_2d(ctx, normed, p, int64_t(g.embeddings));
    g.out = name_tensor(linear(ctx, w.out_linear_weight, w.out_linear_bias, normed), "proj.out");
    // Marks the tensor so that the allocator does not reuse its memory and the result can still be
    // read after the compute.
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kProjectorGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "granite_nar projector: ggml_new_graph_custom failed");
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

}  // namespace auralis::granite_nar
