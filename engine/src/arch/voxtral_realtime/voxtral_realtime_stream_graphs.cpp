/*
 * Builds the two ggml graphs of a streamed encoder pass and computes neither. The conv front puts
 * cached frames before the new ones and gives out the row that the next pass must feed back as its
 * conv1 cache. The chunk graph checks its window, then runs the layers, whose attention first
 * stores the chunk's keys and values in the shared cache and then reads the window's slots. A
 * caller must test the returned record's `graph` before filling the inputs, since it stays null on
 * failure.
 */
#include "arch/voxtral_realtime/voxtral_realtime_stream_graphs.h"

#include <cmath>

#include "arch/voxtral_realtime/voxtral_realtime_encoder.h"
#include "base/log.h"
#include "blocks/conformer/convolutions.h"
#include "blocks/graph.h"

namespace auralis::voxtral_realtime {

namespace {

// The slots written and the slots read must each be one unbroken run inside the cache; nothing
// here wraps. With n_ctx 1024, writing 32 positions from slot 1000 would end at 1032 and is
// refused. ds > 0 is tested before the remainder, and the sums are 64-bit so they cannot overflow.
bool window_fits(ggml_context* ctx, const Hparams& hp, const LmKvCache& cache, const EncoderChunkWindow& win) {
    const int32_t ds = hp.projector.downsample_factor;
    const bool fits = ctx != nullptr && win.n_new > 0 && ds > 0 && win.n_new % ds == 0 && win.write_slot >= 0 &&
                      win.read_start >= 0 && win.read_len > 0 && cache.k != nullptr &&
                      int64_t{win.read_start} + win.read_len <= cache.n_ctx &&
                      int64_t{win.write_slot} + win.n_new <= cache.n_ctx;
    if (!fits) {
        engine_log(kLogError,
                   "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d "
                   "n_ctx=%d)",
                   win.n_new, win.write_slot, win.read_start, win.read_len, cache.n_ctx);
    }
    return fits;
}

// Writes the chunk's rows x [hd, nh, n_new] to the layer's slots from the
// window's write slot on.
void write_slots(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* cache_tensor, int64_t slot_values,
                 int64_t first_slot) {
    // A slot is head_dim * n_heads values in a row, so a run of slots is one flat range. With 64
    // values, 32 heads and 1024 slots per layer, slot 5 of layer 1 is slot 1029 overall and starts
    // at value 2107392.
    ggml_tensor* dst = ggml_view_1d(ctx, cache_tensor, ggml_nelements(x),
                                    size_t(first_slot) * size_t(slot_values) * ggml_element_size(cache_tensor));
    // The copy is put into the graph at once. The later reads view the cache tensor and not this
    // copy, so no dependency would otherwise pull it in or place it ahead of them.
    ggml_build_forward_expand(graph, ggml_cpy(ctx, x, dst));
}

// The layer's slots from the window's read start: [hd, read_len, nh].
ggml_tensor* read_slots(ggml_context* ctx, ggml_tensor* cache_tensor, const EncoderAttentionShape& s,
                        int64_t first_slot, int32_t read_len) {
    const size_t element = ggml_element_size(cache_tensor);
    const size_t slot_bytes = size_t(s.head_dim) * size_t(s.n_heads) * element;
    // The cache is laid out [head_dim, n_heads, slot]. Swapping the two strides, a whole slot from
    // position to position and head_dim values from head to head, gives the per-head order without
    // moving data.
    return ggml_view_3d(ctx, cache_tensor, s.head_dim, read_len, s.n_heads, slot_bytes, size_t(s.head_dim) * element,
                        size_t(first_slot) * slot_bytes);
}

}  // namespace

EmbedderChunkGraph embedder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, int32_t n_new_mel) {
    EmbedderChunkGraph g;
    // The second convolution has stride 2, so only an even count ends on a whole output and lets
    // the next pass start in the same phase.
    if (ctx == nullptr || n_new_mel < 2 || n_new_mel % 2 != 0) {
        engine_log(kLogError, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new_mel);
        return g;
    }
    const int64_t mels = hp.encoder.num_mel_bins, width = hp.encoder.d_model;
    ggml_tensor* mel_in = typed_input(ctx, GGML_TYPE_F32, "enc.mel.chunk.in", mels, n_new_mel);
    ggml_tensor* conv0_cache = typed_input(ctx, GGML_TYPE_F32, "enc.conv0.cache", mels, 2);
    ggml_tensor* conv1_cache = typed_input(ctx, GGML_TYPE_F32, "enc.conv1.cache", width, 1);
    // The two cached frames stand where padding would, so the convolution with padding 0 gives one
    // output for each new frame. The transpose puts time first, the axis the convolution runs
    // along.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, ggml_concat(ctx, conv0_cache, mel_in, 1)));  // [2 + n, mels]
    ggml_tensor* h = conv_activation(ctx, conv1d_im2col(ctx, w.conv0_w, x, 1, 0, 1), w.conv0_b);     // [n, width]
    // The newest row of the first convolution becomes the left neighbour of the next pass's first
    // row; the caller has to keep it.
    ggml_tensor* last = ggml_view_2d(ctx, h, 1, width, h->nb[1], size_t(n_new_mel - 1) * h->nb[0]);
    ggml_tensor* next = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, last)), "enc.conv1.cache.next");
    ggml_set_output(next);
    ggml_tensor* joined = ggml_concat(ctx, ggml_cont(ctx, ggml_transpose(ctx, conv1_cache)), h, 0);  // [1 + n, width]
    // One cached row and n new ones give n / 2 outputs: 8 new frames make 9 rows and, at stride 2,
    // 4 positions.
    ggml_tensor* y = conv_activation(ctx, conv1d_im2col(ctx, w.conv1_w, joined, 2, 0, 1), w.conv1_b);
    ggml_tensor* out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, y)), "enc.embedder.chunk.out");
    ggml_set_output(out);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEmbedderChunkNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral_realtime embedder chunk: graph alloc failed");
        return g;
    }
    ggml_build_forward_expand(graph, out);
    // Nothing on the way to `out` uses `next`, so it has to be added itself or it would not be
    // computed.
    ggml_build_forward_expand(graph, next);
    g = {mel_in, conv0_cache, conv1_cache, out, next, graph, n_new_mel / 2};
    return g;
}

ggml_tensor* encoder_chunk_attention(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* a,
                                     const EncoderLayerWeights& w, ggml_tensor* positions, ggml_tensor* mask,
                                     const LmKvCache& cache, int32_t layer, const EncoderChunkWindow& window,
                                     const Hparams& hp, bool flash) {
    const EncoderAttentionShape s = encoder_attention_shape(hp, flash);
    const int64_t slot_values = int64_t{s.head_dim} * s.n_heads;
    // The layers lie one after another in the cache, n_ctx slots each, so both slot numbers of the
    // window are shifted by this.
    const int64_t layer_slot = int64_t{layer} * cache.n_ctx;
    ggml_tensor* q = by_head(ctx, heads(ctx, a, w.attn_q_w, w.attn_q_b, s, positions));  // [hd, n_new, nh, 1]
    // Positions are applied before the keys are stored, so cached keys can be reused by later
    // chunks as they are. Values take no positions.
    ggml_tensor* k = heads(ctx, a, w.attn_k_w, nullptr, s, positions);                   // [hd, nh, n_new, 1]
    ggml_tensor* v = heads(ctx, a, w.attn_v_w, w.attn_v_b, s, nullptr);
    // Both writes must come before the reads below, or a window that covers the chunk's own slots
    // would see their old contents.
    write_slots(ctx, graph, k, cache.k, slot_values, layer_slot + window.write_slot);
    write_slots(ctx, graph, v, cache.v, slot_values, layer_slot + window.write_slot);
    ggml_tensor* keys = read_slots(ctx, cache.k, s, layer_slot + window.read_start, window.read_len);
    ggml_tensor* values = read_slots(ctx, cache.v, s, layer_slot + window.read_start, window.read_len);
    // The view's strides are not contiguous; the path without flash attention gets a packed copy
    // of the keys.
    if (!flash) keys = ggml_cont(ctx, keys);
    const float scale = 1.0f / std::sqrt(float(s.head_dim));
    ggml_tensor* out = attend(ctx, q, keys, values, mask, scale, flash);  // [hd, nh, n_new]
    out = ggml_reshape_2d(ctx, out, slot_values, window.n_new);
    return ggml_add(ctx, mul_mat_f32(ctx, w.attn_out_w, out), w.attn_out_b);
}

EncoderChunkGraph encoder_chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& cache,
                                      const EncoderChunkWindow& window, bool flash) {
    EncoderChunkGraph g;
    if (!window_fits(ctx, hp, cache, window)) return g;
    g.embed_in = typed_input(ctx, GGML_TYPE_F32, "enc.chunk.embed_in", hp.encoder.d_model, window.n_new);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "enc.chunk.positions", window.n_new, 1);
    g.mask = typed_input(ctx, GGML_TYPE_F16, "enc.chunk.mask", window.read_len, window.n_new);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
    // The inputs are already set in `g` here, but its graph is still null, which is what tells the
    // caller of the failure.
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral_realtime enc-chunk: graph alloc failed");
        return g;
    }
    const float eps = hp.encoder.rms_norm_eps;
    ggml_tensor* x = g.embed_in;
    for (size_t i = 0; i < w.encoder.size(); ++i) {
        const EncoderLayerWeights& lw = w.encoder[i];
        ggml_tensor* a = rms_normed(ctx, x, lw.norm_attn_w, eps);
        x = ggml_add(
            ctx, x,
            encoder_chunk_attention(ctx, graph, a, lw, g.positions, g.mask, cache, int32_t(i), window, hp, flash));
        x = ggml_add(ctx, x, encoder_ffn(ctx, rms_normed(ctx, x, lw.norm_ffn_w, eps), lw));
    }
    // window_fits has made sure this divides evenly: 32 positions at a factor of 4 give 8 audio
    // embeddings.
    g.n_proj = window.n_new / hp.projector.downsample_factor;
    g.enc_out = name_tensor(rms_normed(ctx, x, w.final_norm_w, eps), "enc.chunk.enc_out");
    ggml_set_output(g.enc_out);
    g.proj_out = name_tensor(project(ctx, g.enc_out, w, hp, g.n_proj), "enc.chunk.proj_out");
    ggml_set_output(g.proj_out);
    ggml_build_forward_expand(graph, g.proj_out);
    ggml_build_forward_expand(graph, g.enc_out);
    g.graph = graph;
    g.n_new = window.n_new;
    g.read_len = window.read_len;
    return g;
}

}  // namespace auralis::voxtral_realtime
