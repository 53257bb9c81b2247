/*
 * Lays out the compute graph for encoding one chunk of a stream and computes nothing itself. The
 * arguments are checked first, then the mel input is subsampled, scaled, shortened by the dropped
 * frames and passed through the speaker kernels. What remains goes through the conformer blocks,
 * where each layer gets its own cache tensors, and finally through the optional prompt step.
 * StreamCacheIO carries state both ways: the builder reads the cache inputs, decides the cache
 * mode and fills in the outputs. Shape and mode decisions come before the blocks, because the
 * mask, the position table and the cache outputs are sized from them.
 */
#include "arch/parakeet/stream_encoder.h"

#include <cmath>
#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/conformer/conformer_block.h"
#include "blocks/conformer/conv_switches.h"
#include "blocks/conformer/fastconformer_encoder.h"
#include "blocks/graph.h"

namespace auralis {

namespace {

// Node capacity for the whole graph, which has to hold all layers, the prompt step and the cache
// updates; ggml asserts when a graph runs full.
constexpr int32_t kGraphNodes = 8192;

bool arguments_ok(ggml_context* ctx, const ParakeetHparams& hp, int32_t n_chunk_frames, const StreamCacheIO& io,
                  size_t layers) {
    if (ctx == nullptr || n_chunk_frames < 1) {
        engine_log(kLogError, "parakeet streaming encoder: invalid arg (ctx=%p, n_mel_chunk_frames=%d)",
                   static_cast<void*>(ctx), n_chunk_frames);
        return false;
    }
    if (hp.subsampling_factor != 8) {
        engine_log(kLogError, "parakeet streaming encoder: unsupported subsampling_factor=%d (only 8 implemented)",
                   hp.subsampling_factor);
        return false;
    }
    if (hp.att_context_style != AttContextStyle::kChunkedLimited) {
        engine_log(kLogError, "parakeet streaming encoder: requires att_context_style=ChunkedLimited");
        return false;
    }
    // Both lists are needed even when the attention reads keys and values, since the cache sizes
    // come from their first entries. The key, value and memo lists are not checked here: a wrong
    // size there just switches that mode off.
    if (io.channel_in.size() != layers || io.time_in.size() != layers) {
        engine_log(kLogError,
                   "parakeet streaming encoder: cache_io.in vectors must be sized to n_layers=%d (got channel=%zu, "
                   "time=%zu)",
                   int(layers), io.channel_in.size(), io.time_in.size());
        return false;
    }
    return true;
}

// The convolution pads its left side from the time cache exactly when its
// context is causal-like (unequal sides with a left part); see conv_module.
bool convolution_reads_cache(const ParakeetHparams& hp) {
    // Left 8 and right 0 gives true; 4 and 4 is symmetric and gives false, and so does a negative
    // side, which counts as not set.
    const bool explicit_sides = hp.conv_context_left >= 0 && hp.conv_context_right >= 0;
    return explicit_sides && hp.conv_context_left != hp.conv_context_right && hp.conv_context_left > 0;
}

ConformerBlockContext chunk_context(const ParakeetHparams& hp, const ConformerConvFlags& flags, int32_t attention_type,
                                    ggml_tensor* mask, int32_t frames, ggml_cgraph* graph) {
    ConformerBlockContext c = layer_settings(hp, flags, attention_type);
    c.att_mode = AttentionMode::kChunked;
    c.chunked_mask = mask;
    c.chunk_frames = frames;
    c.graph = graph;
    return c;
}

// ggml copies the name into the tensor, so the local buffer may go out of scope. The output flag
// keeps the graph allocator from reusing the memory before the caller has copied the cache back.
ggml_tensor* cache_output(ggml_context* ctx, const char* stem, int32_t layer, int64_t ne0, int64_t ne1) {
    char name[64];
    std::snprintf(name, sizeof(name), "%s.%d", stem, layer);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name);
    ggml_set_output(t);
    return t;
}

// Runs the blocks on x [d_model, T] with the layers' caches; null when a
// block refuses.
ggml_tensor* cached_blocks(ggml_context* ctx, const ParakeetWeights& w, const ParakeetHparams& hp, ggml_tensor* x,
                           ggml_tensor* pos_emb, ConformerBlockContext c, StreamCacheIO& io) {
    const size_t layers = w.blocks.size();
    // The sizes are read from layer 0 and used for all layers, so the caches must share one shape,
    // and there must be at least one layer.
    const int64_t lc = io.channel_in[0]->ne[1], n_cache = io.time_in[0]->ne[0];
    // Pointers from an earlier chunk's graph are cleared, so an entry that is still null
    // afterwards means this graph has no such output.
    io.channel_out.assign(layers, nullptr);
    io.time_out.assign(layers, nullptr);
    io.key_out.assign(layers, nullptr);
    io.value_out.assign(layers, nullptr);
    // Without a position input the blocks take their position projection from the memo, one tensor
    // per layer.
    const bool memo = pos_emb == nullptr;
    for (size_t i = 0; i < layers; ++i) {
        const auto layer = static_cast<int32_t>(i);
        // When the convolution keeps no cache the entry stays null, and the block is given a null
        // output.
        if (io.time_cache) io.time_out[i] = cache_output(ctx, "stream.cache_tm_out", layer, n_cache, hp.d_model);
        c.attn_cache_in = io.channel_in[i];
        c.conv_cache_in = io.time_in[i];
        c.conv_cache_out = io.time_out[i];
        // One attention cache form is wired per graph. With keys and values channel_out stays
        // null, otherwise key_out and value_out do; channel_in is handed over in both cases.
        if (io.key_value) {
            io.key_out[i] = cache_output(ctx, "stream.cache_k_out", layer, hp.d_model, lc);
            io.value_out[i] = cache_output(ctx, "stream.cache_v_out", layer, hp.d_model, lc);
            c.k_cache_in = io.key_in[i];
            c.v_cache_in = io.value_in[i];
            c.k_cache_out = io.key_out[i];
            c.v_cache_out = io.value_out[i];
        } else {
            io.channel_out[i] = cache_output(ctx, "stream.cache_ch_out", layer, hp.d_model, lc);
            c.attn_cache_out = io.channel_out[i];
        }
        c.pos_proj = memo ? io.pos_memo[i] : nullptr;
        x = conformer_block(ctx, x, pos_emb, w.blocks[i], c);
        if (x == nullptr) return nullptr;
    }
    return x;
}

}  // namespace

StreamEncoderGraph build_fastconformer_stream_encoder(ggml_context* ctx, const ParakeetWeights& w,
                                                      const ParakeetHparams& hp, int32_t n_chunk_frames,
                                                      int32_t drop_extra, StreamCacheIO& io, int32_t attention_type,
                                                      const char* backend_name, bool speaker_masks) {
    StreamEncoderGraph result;
    EncoderGraph& g = result.encoder.encoder;
    const size_t layers = w.blocks.size();
    if (!arguments_ok(ctx, hp, n_chunk_frames, io, layers) || layers == 0) return result;

    g.mel_in = named_input(ctx, "stream.mel.in", n_chunk_frames, hp.num_mels, 1, 1);
    const ConformerConvFlags flags = conformer_conv_flags(backend_name, true, false, false);
    ggml_tensor* x =
        pre_encode(ctx, w.pre_encode, g.mel_in, flags, "stream.enc.pre_encode", "parakeet stream", nullptr);
    if (x == nullptr) return result;
    g.pre_encode_out = x;
    // Scales the features by the root of the model width, for example by 32 when d_model is 1024.
    if (hp.xscaling) x = ggml_scale(ctx, x, std::sqrt(float(hp.d_model)));
    const int64_t t_pre = x->ne[1];
    if (drop_extra > 0) {
        // At least one frame must survive the drop: with 5 subsampled frames, dropping 2 keeps
        // frames 2 to 4, while dropping 5 is refused.
        if (drop_extra >= t_pre) {
            engine_log(kLogError, "parakeet streaming encoder: drop_extra=%d >= T_pre_enc=%lld", drop_extra,
                       (long long)t_pre);
            return result;
        }
        x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], t_pre - drop_extra, x->nb[1], size_t(drop_extra) * x->nb[1]));
        // Restores the batch dimension of 1 that the two-dimensional view has lost.
        x = ggml_reshape_3d(ctx, x, x->ne[0], x->ne[1], 1);
    }
    // The masks are sized after the drop, so the caller supplies one value per remaining frame,
    // not per subsampled frame.
    if (speaker_masks && hp.has_speaker_kernels) {
        result.encoder.spk_mask_in = named_input(ctx, "stream.spk_mask.in", 1, x->ne[1], 1, 1);
        result.encoder.bg_mask_in = named_input(ctx, "stream.bg_mask.in", 1, x->ne[1], 1, 1);
    }
    x = inject_speaker_kernels(ctx, w, x, result.encoder.spk_mask_in, result.encoder.bg_mask_in);
    const int64_t t = x->ne[1];
    result.frames = static_cast<int32_t>(t);

    const int64_t lc = io.channel_in[0]->ne[1];
    // With dumping on, the graph falls back to the channel cache even when key and value caches
    // are supplied, so the caller has to look at this flag to know which outputs to copy back.
    io.key_value = !dump_enabled() && io.key_in.size() == layers && io.value_in.size() == layers;
    io.time_cache = convolution_reads_cache(hp);
    // Counts the relative positions between a chunk frame and anything it can attend to, from lc +
    // t - 1 back to -(t - 1). With lc = 70 and t = 2 that is 71 down to -1, so 73 positions.
    const int64_t p_len = lc + 2 * t - 1;
    // The memo fits one length. A chunk with another frame count gets a position input instead,
    // which the caller must then fill.
    const bool memo = io.memo_length == p_len && io.pos_memo.size() == layers;
    if (!memo) g.pos_emb_in = named_input(ctx, "stream.pos_emb.in", hp.d_model, p_len, 1, 1);
    g.chunked_mask_in = named_input(ctx, "stream.attn.chunked_mask.in", t + lc, t, 1, 1);
    // Created before the blocks because their shared context carries the graph pointer.
    g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
    if (g.graph == nullptr) {
        engine_log(kLogError, "parakeet streaming encoder: ggml_new_graph_custom failed");
        return result;
    }
    const ConformerBlockContext c =
        chunk_context(hp, flags, attention_type, g.chunked_mask_in, static_cast<int32_t>(t), g.graph);
    x = cached_blocks(ctx, w, hp, x, g.pos_emb_in, c, io);
    if (x == nullptr) {
        // The graph already exists here, so it is cleared to leave the record without one, just as
        // when its creation fails.
        g.graph = nullptr;
        return result;
    }
    g.enc_final = name_tensor(x, "enc.final");
    ggml_set_output(g.enc_final);
    ggml_tensor* output = g.enc_final;
    if (hp.has_prompt) {
        output = apply_prompt(ctx, w, hp, g.enc_final, "parakeet streaming encoder", result.encoder);
        if (output == nullptr) {
            g.graph = nullptr;
            return result;
        }
        ggml_set_output(output);
    }
    ggml_build_forward_expand(g.graph, output);
    // With a prompt the output is a different tensor, and the plain encoder result is kept in the
    // graph as well.
    if (output != g.enc_final) ggml_build_forward_expand(g.graph, g.enc_final);
    // The cache outputs are not inputs of the final output, so they are added to the graph
    // explicitly. Null entries belong to the cache form this chunk does not use.
    for (std::vector<ggml_tensor*>* outs : {&io.channel_out, &io.time_out, &io.key_out, &io.value_out}) {
        for (ggml_tensor* out : *outs) {
            if (out != nullptr) ggml_build_forward_expand(g.graph, out);
        }
    }
    g.output = output;
    return result;
}

}  // namespace auralis
