/*
 * Builds the decoder graphs by describing the model once, in lm_decoder, and handing that
 * description to the shared causal-LM builders. Only the chunk graph is put together here, from
 * its inputs through the layers to the optional logits. The functions only build: allocating,
 * filling the inputs and computing are left to the caller. A chunk that cannot be built comes back
 * as a record whose graph is null, so callers must test that field first.
 */
#include "arch/voxtral/voxtral_decoder.h"

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/causal_lm/lm_layer_binding.h"
#include "blocks/graph.h"

namespace auralis::voxtral {

namespace {

bool chunk_fits(ggml_context* ctx, const LmKvCache& kv, int32_t T_chunk, int32_t max_n_kv, int32_t n_prefix,
                int32_t n_audio, int32_t n_suffix) {
    // max_n_kv counts the cached positions plus this chunk, so it can never be smaller than the
    // chunk. With 512 positions cached and a chunk of 256 it is 768.
    if (ctx == nullptr || T_chunk <= 0 || max_n_kv < T_chunk) {
        engine_log(kLogError, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
        return false;
    }
    if (n_prefix < 0 || n_audio < 0 || n_suffix < 0 || n_prefix + n_audio + n_suffix != T_chunk) {
        engine_log(kLogError, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", n_prefix, n_audio, n_suffix,
                   T_chunk);
        return false;
    }
    if (kv.k == nullptr) {
        engine_log(kLogError, "voxtral decoder: kv_cache not initialized");
        return false;
    }
    if (kv.n_ctx < max_n_kv) {
        engine_log(kLogError, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, kv.n_ctx);
        return false;
    }
    return true;
}

// The chunk's rows: the prefix's token embeddings, the audio rows, then the
// suffix's token embeddings.
ggml_tensor* chunk_rows(ggml_context* ctx, const ChunkGraph& g, const LmDecoder& d, int32_t n_prefix, int32_t n_audio,
                        int32_t n_suffix) {
    // No ids input exists when the chunk has no text positions, so the audio rows are the whole
    // chunk.
    if (g.input_ids == nullptr) return g.enc_out;
    // The ids cover all T_chunk positions, audio ones included. The rows looked up for the audio
    // positions are not used, but their ids must still be valid indexes into the embedding table.
    ggml_tensor* embedded = ggml_get_rows(ctx, d.token_embd, g.input_ids);
    if (g.enc_out == nullptr) return embedded;
    const size_t row = embedded->nb[1];
    ggml_tensor* x = nullptr;
    if (n_prefix > 0) x = ggml_view_2d(ctx, embedded, embedded->ne[0], n_prefix, row, 0);
    x = x != nullptr ? ggml_concat(ctx, x, g.enc_out, 1) : g.enc_out;
    if (n_suffix > 0) {
        ggml_tensor* tail =
            ggml_view_2d(ctx, embedded, embedded->ne[0], n_suffix, row, row * size_t(n_prefix + n_audio));
        x = ggml_concat(ctx, x, tail, 1);
    }
    return x;
}

}  // namespace

// Gathers the decoder's weights and sizes in the form the shared builders read. Every graph
// function calls it again, so nothing has to be kept between builds.
LmDecoder lm_decoder(const Weights& w, const Hparams& h) {
    LmDecoder d;
    d.token_embd = w.dec_token_embd;
    d.output = w.dec_output;
    d.output_norm = w.dec_output_norm;
    d.hparams.n_head = h.dec_n_heads;
    d.hparams.n_head_kv = h.dec_n_kv_heads;
    d.hparams.head_dim = h.dec_head_dim;
    d.hparams.n_ctx_orig = h.max_position_embeddings;
    d.hparams.rms_norm_eps = h.rms_norm_eps;
    d.hparams.rope_theta = h.rope_theta;
    d.blocks.reserve(w.dec_blocks.size());
    for (const DecoderLayerWeights& layer : w.dec_blocks) d.blocks.push_back(lm_block_weights(layer));
    return d;
}

LmPrefillGraph prefill_graph(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv, int32_t T,
                             int32_t T_enc, int32_t n_prefix, int32_t n_suffix, bool flash, bool last_only) {
    // The labels and tensor names let the shared builder report and name things for this model.
    // The logits get the same name as in chunk_graph, so they are found under one name whichever
    // prefill ran.
    LmPrefillRequest r;
    r.T = T;
    r.T_audio = T_enc;
    r.prefix = n_prefix;
    r.suffix = n_suffix;
    r.audio_width = h.dec_hidden_size;
    r.flash = flash;
    r.last_only = last_only;
    r.who = "voxtral decoder";
    r.audio_label = "T_enc";
    r.audio_name = "dec.enc_out";
    r.spliced_name = "dec.audio_injected";
    r.logits_name = "dec.logits_raw";
    return lm_prefill_graph(ctx, lm_decoder(w, h), kv, r);
}

ChunkGraph chunk_graph(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv, int32_t T_chunk,
                       int32_t max_n_kv, int32_t n_prefix, int32_t n_audio, int32_t n_suffix, bool flash,
                       bool want_logits) {
    ChunkGraph g;
    // Checked before any tensor is created; g is still empty here, so the caller sees a null
    // graph.
    if (!chunk_fits(ctx, kv, T_chunk, max_n_kv, n_prefix, n_audio, n_suffix)) return g;
    if (n_prefix + n_suffix > 0) g.input_ids = typed_input(ctx, GGML_TYPE_I32, "dec.chunk.input_ids", T_chunk);
    if (n_audio > 0) g.enc_out = named_input(ctx, "dec.chunk.enc_out", h.dec_hidden_size, n_audio, 1, 1);
    g.positions = typed_input(ctx, GGML_TYPE_I32, "dec.chunk.positions", T_chunk);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", T_chunk);
    // One row per chunk position and one column per cache position, so the caller's mask decides
    // which cached and which new positions each one sees.
    g.attn_mask = typed_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", max_n_kv, T_chunk);
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "voxtral decoder: ggml_new_graph_custom failed");
        return ChunkGraph{};
    }
    const LmDecoder d = lm_decoder(w, h);
    ggml_tensor* x = chunk_rows(ctx, g, d, n_prefix, n_audio, n_suffix);
    const LmBlockInputs in{
        .mask = g.attn_mask, .positions = g.positions, .rows = g.kv_idx, .T = T_chunk, .n_kv = max_n_kv};
    // Each layer takes the previous layer's output and its own index i into the cache, so the
    // order of d.blocks must match the cache's layers. A null result ends the loop and the build.
    for (size_t i = 0; i < d.blocks.size() && x != nullptr; ++i) {
        x = block_prefill_chunk(ctx, graph, x, d.blocks[i], d.hparams, kv, int32_t(i), in, flash);
    }
    if (x == nullptr) return ChunkGraph{};
    // Only the last position predicts the next token, so the head runs on that row alone: for a
    // chunk of 512 it is row 511. Chunks before the end of the prompt can skip the head
    // altogether.
    if (want_logits) {
        ggml_tensor* last = ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], x->nb[1] * size_t(T_chunk - 1));
        // ggml_cont makes the single-row view a tensor of its own before the head, and the reshape
        // needs the head to give exactly vocab_size values.
        g.logits = name_tensor(ggml_reshape_1d(ctx, lm_tied_head(ctx, ggml_cont(ctx, last), d), h.vocab_size),
                               "dec.logits_raw");
        dump_mark_output(g.logits);
        // Without the output mark, the allocator could reuse the logits' memory before the caller
        // reads them.
        ggml_set_output(g.logits);
        x = g.logits;
    }
    // x is the logits when they were wanted and the last layer's output otherwise, so the layers
    // are part of the graph in both cases.
    ggml_build_forward_expand(graph, x);
    g.graph = graph;
    g.T_chunk = T_chunk;
    g.max_n_kv = max_n_kv;
    return g;
}

LmSingleStepGraph step_graph(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv,
                             int32_t max_n_kv, bool flash) {
    return lm_single_step_graph(ctx, lm_decoder(w, h), kv, max_n_kv, flash, "voxtral step");
}

// B must match the number of sequences the cache was made for, and max_audio must cover the clip
// with the most audio tokens.
LmBatchedPrefillGraph prefill_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv,
                                            int32_t T, int32_t max_audio, int32_t B, bool flash) {
    return lm_batched_prefill_graph(ctx, lm_decoder(w, h), kv, T, max_audio, B, flash, "voxtral");
}

LmBatchedStepGraph step_graph_batched(ggml_context* ctx, const Weights& w, const Hparams& h, const LmKvCache& kv,
                                      int32_t max_n_kv, int32_t B, bool flash) {
    return lm_batched_step_graph(ctx, lm_decoder(w, h), kv, max_n_kv, B, flash, "voxtral");
}

}  // namespace auralis::voxtral
