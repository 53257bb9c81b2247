/*
 * Builds the ggml graph that turns encoder frames into audio embeddings for the language model.
 * The frames, padded to whole windows, are reshaped so that the window index is the outermost
 * dimension; the learned queries are copied once per window and pass through the blocks in turn,
 * reading the same frames each time. The last step flattens the windows into one row of embeddings
 * per query. Nothing is computed here: the caller fills the named inputs and runs the graph, after
 * checking usable().
 */
#include "arch/granite_speech/granite_speech_projector.h"

#include <cstdint>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/norms.h"
#include "blocks/granite_conformer/window_cross_attention.h"
#include "blocks/graph.h"

namespace auralis::granite {

namespace {

constexpr int32_t kProjectorGraphNodes = 4096;

// The bias may be null, in which case only the matrix product remains.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* bias, ggml_tensor* x) {
    return add_if_present(ctx, mul_mat_f32(ctx, weight, x), bias);
}

// The window frames [W, window_size, n_win] of the encoder output and its
// zero padding.
ggml_tensor* window_frames(ggml_context* ctx, const ProjectorGraph& g, int32_t window) {
    // Padding is appended along dimension 1, the time axis. Without it the frame count is already
    // a multiple of the window, which the reshape below requires.
    ggml_tensor* frames = g.enc_pad != nullptr ? ggml_concat(ctx, g.enc_in, g.enc_pad, 1) : g.enc_in;
    return ggml_reshape_3d(ctx, frames, frames->ne[0], window, g.n_windows);
}

// The learned queries, layer-normed once, one copy per window.
ggml_tensor* initial_queries(ggml_context* ctx, const GraniteWeights& w, float eps, int32_t windows) {
    // The norm below works on F32 data, so a query tensor stored in another type is cast first.
    ggml_tensor* query = w.query->type == GGML_TYPE_F32 ? w.query : ggml_cast(ctx, w.query, GGML_TYPE_F32);
    query = ggml_reshape_2d(ctx, query, query->ne[0], kQueriesPerWindow);
    ggml_tensor* normed = layer_norm_affine(ctx, query, w.qformer_norm_weight, w.qformer_norm_bias, eps);
    // Normalising before the repeat does the work once instead of once per window; all windows
    // start from identical queries and differ only after cross-attention.
    return ggml_repeat_4d(ctx, normed, normed->ne[0], kQueriesPerWindow, windows, 1);
}

}  // namespace

// Every sub-layer adds its input back and then normalises the sum, so x, x1 and x2 are each both
// the input of a step and its residual. Moving a norm ahead of its attention would no longer match
// post-norm weights.
ggml_tensor* granite_qformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* frames, const DecoderBlockWeights& b,
                                   int32_t heads, int32_t head_dim, float eps) {
    const AttentionProjections& sa = b.self_attention;
    ggml_tensor* self = window_cross_attention(ctx, linear(ctx, sa.q_w, sa.q_b, x), linear(ctx, sa.k_w, sa.k_b, x),
                                               linear(ctx, sa.v_w, sa.v_b, x), heads, head_dim);
    ggml_tensor* x1 = layer_norm_affine(ctx, ggml_add(ctx, linear(ctx, sa.out_w, sa.out_b, self), x),
                                        b.norm_self_weight, b.norm_self_bias, eps);
    const AttentionProjections& ca = b.cross_attention;
    // Queries come from the self-attended x1, keys and values from the encoder frames. Both sides
    // share the window dimension, so a window's queries see only that window's frames.
    ggml_tensor* cross =
        window_cross_attention(ctx, linear(ctx, ca.q_w, ca.q_b, x1), linear(ctx, ca.k_w, ca.k_b, frames),
                               linear(ctx, ca.v_w, ca.v_b, frames), heads, head_dim);
    ggml_tensor* x2 = layer_norm_affine(ctx, ggml_add(ctx, linear(ctx, ca.out_w, ca.out_b, cross), x1),
                                        b.norm_cross_weight, b.norm_cross_bias, eps);
    ggml_tensor* inner = ggml_gelu_erf(ctx, linear(ctx, b.ff_in_weight, b.ff_in_bias, x2));
    ggml_tensor* ff = linear(ctx, b.ff_out_weight, b.ff_out_bias, inner);
    return layer_norm_affine(ctx, ggml_add(ctx, ff, x2), b.norm_ff_weight, b.norm_ff_bias, eps);
}

ProjectorGraph granite_projector_graph(ggml_context* ctx, const GraniteWeights& w, const GraniteHparams& hp,
                                       int32_t frames) {
    ProjectorGraph g;
    const ProjectorHparams& p = hp.projector;
    // The head count is tested first, which keeps the remainder from dividing by zero.
    if (p.n_heads < 1 || p.hidden % p.n_heads != 0) {
        engine_log(kLogError, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", p.hidden, p.n_heads);
        return g;
    }
    if (ctx == nullptr || frames < 1 || hp.window_size < 1) {
        engine_log(kLogError, "granite projector: invalid arguments (T=%d)", frames);
        return g;
    }
    const int32_t window = hp.window_size;
    // Rounds up in 64 bits, as the sum can pass the int32 range. For 41 frames and a window of 15:
    // (41 + 14) / 15 = 3 windows, and 3 × 15 − 41 = 4 padding frames.
    const int64_t n_windows = (int64_t(frames) + window - 1) / window, pad = n_windows * window - frames;
    if (pad > INT32_MAX) {
        engine_log(kLogError, "granite projector: window_size %d leaves %lld padded frames", window, (long long)pad);
        return g;
    }
    g.n_windows = int32_t(n_windows);
    g.pad = int32_t(pad);
    g.n_audio = hp.queries_per_window() * g.n_windows;
    g.enc_in = named_input(ctx, "proj.enc_in", p.encoder_hidden_size, frames, 1, 1);
    // The graph only declares this input; its zeros have to be written before computing. It stays
    // null when the frames fill their windows exactly, so callers must test it.
    if (g.pad > 0) g.enc_pad = named_input(ctx, "proj.enc_pad", p.encoder_hidden_size, g.pad, 1, 1);
    ggml_tensor* windows = window_frames(ctx, g, window);
    ggml_tensor* x = initial_queries(ctx, w, p.layer_norm_eps, g.n_windows);
    const int32_t head_dim = p.hidden / p.n_heads;
    for (const DecoderBlockWeights& block : w.qformer_blocks) {
        x = granite_qformer_block(ctx, x, windows, block, p.n_heads, head_dim, p.layer_norm_eps);
    }
    g.qformer_out = name_tensor(x, "proj.qformer.out");
    dump_mark_output(g.qformer_out);
    // Memory order puts a window's queries side by side, so flattening keeps window 0's rows
    // first, then window 1's, which is the time order of the audio.
    ggml_tensor* rows = ggml_reshape_2d(ctx, x, p.hidden, int64_t(kQueriesPerWindow) * g.n_windows);
    g.out = name_tensor(linear(ctx, w.proj_linear_weight, w.proj_linear_bias, rows), "proj.out");
    // Marked as an output so that the graph allocator does not reuse its memory before the caller
    // reads it.
    ggml_set_output(g.out);
    g.graph = ggml_new_graph_custom(ctx, kProjectorGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "granite projector: ggml_new_graph_custom failed");
        g.out = nullptr;
        return g;
    }
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

}  // namespace auralis::granite
