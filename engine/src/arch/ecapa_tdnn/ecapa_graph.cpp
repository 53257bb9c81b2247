/*
 * Builds the compute graph that turns a clip's mel windows into classifier logits; it creates
 * tensors and operations but computes nothing. The first layer feeds three residual blocks in a
 * chain, and their outputs meet again in the pooling, which leads to the embedding and the
 * classifier. EcapaGraph gathers the inputs, whose data has to be filled in before the graph runs,
 * and the intermediates kept for dumps. The shape rules checked with the hyper-parameters are
 * relied on here without further tests.
 */
#include "arch/ecapa_tdnn/ecapa_graph.h"

#include <cfloat>
#include <string>

#include "base/dump.h"
#include "blocks/graph.h"

namespace auralis::ecapa_tdnn {

namespace {

// Slots of EcapaGraph::named.
enum Named {
    // The order is the dump order and the last slot is 12, matching the 13 entries of the array.
    // The three block outputs must stay adjacent, because se_res2_block computes their slot as
    // kBlkOut1 + n - 1.
    kBlk0Out,
    kBlk1Tdnn1,
    kBlk1Res2,
    kBlk1Se,
    kBlkOut1,
    kBlkOut2,
    kBlkOut3,
    kMfaOut,
    kAttnLogits,
    kAspOut,
    kEmbedding,
    kClsHidden,
    kClsLogits,
};

ggml_tensor* marked(ggml_tensor* t, const std::string& name) {
    name_tensor(t, name.c_str());
    dump_mark_output(t);
    // A view has no memory of its own, so its source must be marked as well, or the allocator
    // could reuse that memory before the dump reads it.
    if (t->view_src != nullptr) dump_mark_output(t->view_src);
    return t;
}

ggml_tensor* dense(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, ggml_tensor* bias) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// relu(W x + b) * bn_scale + bn_shift, per channel.
ggml_tensor* tdnn_unit(ggml_context* ctx, const ConvBnWeights& w, ggml_tensor* x) {
    // The batch normalisation comes after the ReLU and is already reduced to one scale and one
    // shift per channel, so swapping the two steps would change the result.
    ggml_tensor* y = ggml_relu(ctx, dense(ctx, w.weight, x, w.bias));
    return ggml_add(ctx, ggml_mul(ctx, y, w.bn_scale), w.bn_shift);
}

// The mean over time of [channels, T] as [channels].
ggml_tensor* time_mean(ggml_context* ctx, ggml_tensor* x) {
    // ggml_mean averages along the first dimension, so time is moved there, and ggml_cont gives
    // the transposed view a contiguous layout.
    ggml_tensor* mean = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));  // [1, channels]
    return ggml_reshape_1d(ctx, mean, x->ne[0]);
}

ggml_tensor* clamp_min(ggml_context* ctx, ggml_tensor* x, float eps) { return ggml_clamp(ctx, x, eps, FLT_MAX); }

struct Res2Context {
    ggml_tensor* reflect_idx;
    ggml_tensor* chunk_ids;
    int32_t kernel, dilation, frames;
};

// The Res2 convolutions: chunk 0 passes; chunk c (1..7) adds the previous
// chunk's output, is reflection-padded by a row gather, convolved one tap at
// a time, and written back into its place of `base` (the block input, or a
// copy of it).
ggml_tensor* ecapa_tdnn_res2_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* base,
                                   const ConvBnWeights (&groups)[kRes2Scale - 1], const Res2Context& r) {
    // With 1024 channels each of the 8 chunks is 128 wide, and chunk 3 starts at channel 384. The
    // division is exact because the hyper-parameter check demands it.
    const int64_t c = x->ne[0], w = c / kRes2Scale, t = r.frames;
    ggml_tensor* chunks = ggml_reshape_3d(ctx, base, w, kRes2Scale, t);
    ggml_tensor* previous = nullptr;
    for (int ci = 1; ci < kRes2Scale; ++ci) {
        const ConvBnWeights& g = groups[ci - 1];
        // The view keeps the full row stride of x and shifts the start by ci chunks. Even when
        // base shares memory with x this reads the right values: a chunk is overwritten only after
        // its own convolution, and the write leaves the later chunks' channels alone.
        ggml_tensor* u = ggml_view_2d(ctx, x, w, t, x->nb[1], size_t(ci) * size_t(w) * ggml_element_size(x));
        if (previous != nullptr) u = ggml_add(ctx, u, previous);
        ggml_tensor* padded = ggml_get_rows(ctx, u, r.reflect_idx);  // [W, T + 2 pad]
        ggml_tensor* acc = nullptr;
        // Each tap multiplies its w by w kernel slice with the padded rows shifted by tap *
        // dilation, and the sum is the dilated convolution. For kernel 3 and dilation 2 the
        // padding is 2 per side: the taps start at rows 0, 2 and 4, and the last one ends at row T
        // + 3, the final row of T + 4.
        for (int tap = 0; tap < r.kernel; ++tap) {
            ggml_tensor* kernel = ggml_view_2d(ctx, g.weight, w, w, g.weight->nb[1], size_t(tap) * g.weight->nb[2]);
            ggml_tensor* rows =
                ggml_view_2d(ctx, padded, w, t, padded->nb[1], size_t(tap) * size_t(r.dilation) * padded->nb[1]);
            ggml_tensor* product = mul_mat_f32(ctx, kernel, rows);
            acc = acc == nullptr ? product : ggml_add(ctx, acc, product);
        }
        ggml_tensor* y =
            ggml_add(ctx, ggml_mul(ctx, ggml_relu(ctx, ggml_add(ctx, acc, g.bias)), g.bn_scale), g.bn_shift);
        // The result is shaped as one row per frame, and the single index picks row ci in all
        // frames. The index is a view into chunk_ids, which must hold 0 to 7 for the rows to land
        // in place.
        ggml_tensor* id = ggml_view_1d(ctx, r.chunk_ids, 1, size_t(ci) * ggml_element_size(r.chunk_ids));
        chunks = ggml_set_rows(ctx, chunks, ggml_reshape_3d(ctx, y, w, 1, t), ggml_reshape_2d(ctx, id, 1, 1));
        previous = y;
    }
    return ggml_reshape_2d(ctx, chunks, c, t);
}

ggml_tensor* se_res2_block(ggml_context* ctx, EcapaGraph* g, ggml_tensor* x, const EcapaBlockWeights& w,
                           const Res2Context& r, int n) {
    const bool first = n == 1;
    ggml_tensor* x1 = tdnn_unit(ctx, w.tdnn1, x);
    // The Res2 write-back overwrites its base: a dumped input keeps a copy.
    ggml_tensor* base = x1;
    if (first) {
        g->named[kBlk1Tdnn1] = marked(x1, "enc.blk.1.tdnn1.out");
        if (dump_enabled()) base = ggml_cont(ctx, x1);
    }
    ggml_tensor* x2 = ecapa_tdnn_res2_block(ctx, x1, base, w.res2, r);
    if (first) g->named[kBlk1Res2] = marked(x2, "enc.blk.1.res2.out");
    ggml_tensor* x3 = tdnn_unit(ctx, w.tdnn2, x2);
    // Squeeze and excitation: the mean over time passes two dense layers and a sigmoid, giving one
    // factor between 0 and 1 per channel, which is broadcast over the frames.
    ggml_tensor* z = ggml_relu(ctx, dense(ctx, w.se.c1_w, time_mean(ctx, x3), w.se.c1_b));
    ggml_tensor* gate = ggml_sigmoid(ctx, dense(ctx, w.se.c2_w, z, w.se.c2_b));
    ggml_tensor* x4 = ggml_mul(ctx, x3, gate);
    if (first) g->named[kBlk1Se] = marked(x4, "enc.blk.1.se.out");
    // The residual sum needs equal channel counts on both sides, which check_network guarantees
    // for the block stages.
    ggml_tensor* out = ggml_add(ctx, x4, x);
    g->named[kBlkOut1 + n - 1] = marked(out, "enc.blk." + std::to_string(n) + ".out");
    return out;
}

// Aggregation of the three block outputs, attentive statistics pooling,
// then [mean | std] of the weighted frames.
ggml_tensor* ecapa_tdnn_build_pooling(ggml_context* ctx, ggml_cgraph* graph, EcapaGraph* g, const Model& model,
                                      ggml_tensor* const (&blocks)[3]) {
    const EcapaWeights& w = model.weights;
    const float eps = model.hparams.asp_eps;
    // A kernel-1 convolution over the joined block outputs equals the sum of three products with
    // the weight split by block, so no concatenation is needed. Expanding the graph after each
    // product fixes their order as third, first, second.
    ggml_tensor* p3 = mul_mat_f32(ctx, w.mfa_w[2], blocks[2]);
    ggml_build_forward_expand(graph, p3);
    ggml_tensor* p1 = mul_mat_f32(ctx, w.mfa_w[0], blocks[0]);
    ggml_build_forward_expand(graph, p1);
    ggml_tensor* p2 = mul_mat_f32(ctx, w.mfa_w[1], blocks[1]);
    ggml_build_forward_expand(graph, p2);
    ggml_tensor* m = ggml_relu(ctx, ggml_add(ctx, ggml_add(ctx, ggml_add(ctx, p3, p1), p2), w.mfa_b));
    m = marked(ggml_add(ctx, ggml_mul(ctx, m, w.mfa_bn_scale), w.mfa_bn_shift), "enc.mfa.out");
    g->named[kMfaOut] = m;

    const int64_t channels = m->ne[0];
    ggml_tensor* xt = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, M]
    ggml_tensor* mu = ggml_mean(ctx, xt);                      // [1, M]
    ggml_tensor* dx = ggml_sub(ctx, xt, mu);
    ggml_tensor* dx2 = ggml_sqr(ctx, dx);
    // The floor of eps keeps the root away from zero for a channel that hardly varies over time.
    ggml_tensor* sigma = ggml_sqrt(ctx, clamp_min(ctx, ggml_mean(ctx, dx2), eps));
    // The global mean and deviation are projected once into a vector without a time axis, which
    // the next addition broadcasts to all frames.
    ggml_tensor* context =
        ggml_add(ctx,
                 ggml_add(ctx, mul_mat_f32(ctx, w.asp_tdnn_mean_w, ggml_reshape_1d(ctx, mu, channels)),
                          mul_mat_f32(ctx, w.asp_tdnn_std_w, ggml_reshape_1d(ctx, sigma, channels))),
                 w.asp_tdnn_b);
    ggml_tensor* h = ggml_relu(ctx, ggml_add(ctx, mul_mat_f32(ctx, w.asp_tdnn_x_w, m), context));
    h = ggml_tanh(ctx, ggml_add(ctx, ggml_mul(ctx, h, w.asp_tdnn_bn_scale), w.asp_tdnn_bn_shift));
    // The attention bias is a per-channel constant: the softmax over time
    // does not see it, so only the dump adds it.
    ggml_tensor* logits = mul_mat_f32(ctx, w.asp_attn_w, h);  // [M, T]
    if (dump_enabled()) {
        g->named[kAttnLogits] = marked(ggml_add(ctx, logits, w.asp_attn_b), "enc.asp.attn_logits");
        // No later step uses this tensor, so it must be added to the graph explicitly or it would
        // never be computed.
        ggml_build_forward_expand(graph, g->named[kAttnLogits]);
    }
    // ggml_soft_max normalises along the first dimension, hence the transpose: the weights of a
    // channel sum to 1 over time.
    ggml_tensor* weights = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, logits)));  // [T, M]
    // The statistics are taken around the plain mean, reusing dx and dx2. For frames 1 and 3 with
    // weights 0.25 and 0.75, mu is 2, a is 0.5 and b is 1, so the weighted mean is 2.5 and the
    // variance 1 - 0.25 = 0.75.
    ggml_tensor* a = ggml_sum_rows(ctx, ggml_mul(ctx, weights, dx));                         // [1, M]
    ggml_tensor* b = ggml_sum_rows(ctx, ggml_mul(ctx, weights, dx2));
    ggml_tensor* mean_w = ggml_add(ctx, mu, a);
    ggml_tensor* std_w = ggml_sqrt(ctx, clamp_min(ctx, ggml_sub(ctx, b, ggml_sqr(ctx, a)), eps));
    ggml_tensor* pooled =
        ggml_concat(ctx, ggml_reshape_1d(ctx, mean_w, channels), ggml_reshape_1d(ctx, std_w, channels), 0);
    g->named[kAspOut] = marked(pooled, "enc.asp.out");
    return pooled;
}

}  // namespace

// The output record is reset first, so pointers from an earlier build do not survive. The graph is
// tied to this frame count, because the input shapes and views contain it.
void ecapa_tdnn_build_graph(EcapaGraph* out, ggml_context* ctx, const Model& model, int32_t frames) {
    const EcapaHparams& h = model.hparams;
    const EcapaWeights& w = model.weights;
    EcapaGraph& g = *out;
    g = EcapaGraph{};
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    g.mel_im2col = named_input(ctx, "fe.mel.im2col", h.im2col_row(), frames, 1, 1);
    for (int b = 0; b < 3; ++b) {
        // Blocks count from 0 here but stages from the first layer, hence b + 1. Blocks may differ
        // in kernel and dilation, so each has its own index list.
        g.reflect_idx[b] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, frames + 2 * h.padding(b + 1));
        ggml_set_input(g.reflect_idx[b]);
        name_tensor(g.reflect_idx[b], ("reflect.idx." + std::to_string(b)).c_str());
    }
    g.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kRes2Scale);
    ggml_set_input(g.chunk_ids);
    name_tensor(g.chunk_ids, "res2.chunk_ids");

    // Each input column already holds a frame's whole kernel window, so the first convolution
    // becomes a single matrix product and fits tdnn_unit.
    const ConvBnWeights first{w.blk0_w_im2col, w.blk0_b, w.blk0_bn_scale, w.blk0_bn_shift};
    ggml_tensor* x = marked(tdnn_unit(ctx, first, g.mel_im2col), "enc.blk.0.out");
    g.named[kBlk0Out] = x;
    ggml_tensor* blocks[3] = {};
    for (int n = 1; n <= 3; ++n) {
        const Res2Context r{g.reflect_idx[n - 1], g.chunk_ids, h.kernel_sizes[size_t(n)], h.dilations[size_t(n)],
                            frames};
        x = blocks[n - 1] = se_res2_block(ctx, &g, x, w.blocks[n - 1], r, n);
    }
    ggml_tensor* pooled = ecapa_tdnn_build_pooling(ctx, g.graph, &g, model, blocks);
    ggml_tensor* embedding = marked(dense(ctx, w.fc_w, pooled, w.fc_b), "enc.emb");
    g.named[kEmbedding] = embedding;
    const float slope = h.classifier_leaky_slope;
    // The false argument asks for a new tensor instead of an in-place result, which keeps the
    // embedding's own values intact for its dump.
    ggml_tensor* hidden = ggml_leaky_relu(
        ctx, dense(ctx, w.cls_l1_w, ggml_leaky_relu(ctx, embedding, slope, false), w.cls_l1_b), slope, false);
    g.named[kClsHidden] = marked(hidden, "cls.hidden");
    g.logits = marked(dense(ctx, w.cls_out_w, hidden, w.cls_out_b), "cls.logits_raw");
    g.named[kClsLogits] = g.logits;
    // Marked as an output so that its memory is not reused and the logits can be read after the
    // run, also when dumping is off.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
}

}  // namespace auralis::ecapa_tdnn
