/*
 * Builds the decoder graphs of one clip. The prefill checks its lengths and the cache, embeds the
 * prompt, puts the audio rows in, runs the blocks against the cache and turns the last position
 * into logits through the embedding table. The step graph comes from the shared builder and must
 * be given the same cache to continue from that prompt. The prefill stores its graph pointer last,
 * so every early return leaves it null, which is how a caller recognises a failure.
 */
#include "arch/canary_qwen/canary_qwen_decoder.h"

#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/graph.h"
#include "family/audio_llm/audio_llm.h"

namespace auralis::canary_qwen {

namespace {

ggml_tensor* input(ggml_context* ctx, ggml_type type, const char* name, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ggml_new_tensor_2d(ctx, type, ne0, ne1);
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

// RMS norm times the output norm, then the tied head: [vocab] for one row.
ggml_tensor* normed(ggml_context* ctx, ggml_tensor* x, const Weights& w, const Hparams& hp) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.decoder.rms_norm_eps), w.output_norm);
}

// Takes a single row: ggml_reshape_1d asserts that the element count equals the vocabulary size,
// so two rows would abort the process.
ggml_tensor* tied_head(ggml_context* ctx, ggml_tensor* row, const Weights& w) {
    ggml_tensor* logits = mul_mat_f32(ctx, w.token_embd, row);
    return ggml_reshape_1d(ctx, logits, logits->ne[0]);
}

bool prefill_fits(ggml_context* ctx, const LmKvCache& kv, const PrefillGraph& g) {
    if (ctx == nullptr || g.T_prompt <= 0 || g.T_audio < 0) {
        engine_log(kLogError, "canary_qwen decoder: invalid arg (T_prompt=%d, T_audio=%d)", g.T_prompt, g.T_audio);
        return false;
    }
    // The sum is widened to 64 bits so that it cannot overflow before the comparison. A prefix of
    // 5, 100 audio rows and a suffix of 10 need T_prompt = 115.
    if (g.prefix_len < 0 || g.suffix_len < 0 || int64_t{g.prefix_len} + g.T_audio + g.suffix_len != g.T_prompt) {
        engine_log(kLogError, "canary_qwen decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)",
                   g.prefix_len, g.T_audio, g.suffix_len, g.T_prompt);
        return false;
    }
    if (kv.k == nullptr || kv.v == nullptr) {
        engine_log(kLogError, "canary_qwen decoder: kv_cache not initialized");
        return false;
    }
    // A prompt that exactly fills the cache passes; room for generated tokens is the caller's
    // concern.
    if (kv.n_ctx < g.T_prompt) {
        engine_log(kLogError, "canary_qwen decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", g.T_prompt, kv.n_ctx);
        return false;
    }
    return true;
}

// The embedding stream: the prompt's token embeddings with the audio rows
// in place of the placeholders.
ggml_tensor* embedded_prompt(ggml_context* ctx, const Weights& w, const Hparams& hp, PrefillGraph& g) {
    g.input_ids = input(ctx, GGML_TYPE_I32, "dec.input_ids", g.T_prompt);
    g.token_emb = name_tensor(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    ggml_tensor* x = g.token_emb;
    // Without audio, audio_in stays null, so there is nothing to upload for it and the stream is
    // the token embeddings themselves.
    if (g.T_audio > 0) {
        g.audio_in = input(ctx, GGML_TYPE_F32, "dec.audio_in", hp.decoder.hidden, g.T_audio);
        x = inject_audio_rows(ctx, g.token_emb, g.audio_in, g.prefix_len, g.suffix_len, "canary_qwen decoder");
    }
    return name_tensor(x, "dec.audio_injected");
}

ggml_tensor* name_block(ggml_tensor* x, int32_t layer) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "dec.block.%d.out", layer);
    return name_tensor(x, name);
}

}  // namespace

PrefillGraph canary_qwen_decoder_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                       int32_t T_prompt, int32_t T_audio, int32_t prefix_len, int32_t suffix_len,
                                       bool flash, bool last_row) {
    PrefillGraph g;
    g.T_prompt = T_prompt;
    g.T_audio = T_audio;
    g.prefix_len = prefix_len;
    g.suffix_len = suffix_len;
    if (!prefill_fits(ctx, kv, g)) return g;
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kPrefillGraphNodes, false);
    if (graph == nullptr) {
        engine_log(kLogError, "canary_qwen decoder: ggml_new_graph_custom failed");
        return g;
    }
    ggml_tensor* x = embedded_prompt(ctx, w, hp, g);
    if (x == nullptr) return g;
    g.audio_injected = x;
    g.positions = input(ctx, GGML_TYPE_I32, "dec.positions", T_prompt);
    g.attn_mask = input(ctx, GGML_TYPE_F16, "dec.attn_mask", T_prompt, T_prompt);
    const LmHparams lm = lm_hparams(hp);
    const int32_t layers = hp.decoder.n_layers;
    const LmBlockInputs in{.mask = g.attn_mask, .positions = g.positions, .T = T_prompt};
    for (int32_t i = 0; i < layers; ++i) {
        LmBlockOptions options;
        options.flash = flash ? 1 : 0;
        // Only the final layer may drop positions, because each earlier one must hand all rows to
        // the layer above, whose keys and values are needed for the whole prompt. The block_last
        // and out_before_head taps then hold one row.
        options.last_only = last_row && i == layers - 1 ? 1 : 0;
        x = block_prefill(ctx, graph, x, w.decoder[size_t(i)].lm, lm, kv, i, in, options);
        if (x == nullptr) return g;
        // With 28 layers the taps are blocks 0, 14 and 27. With two layers, block 1 is both the
        // middle and the last; with one layer only block0 is set.
        if (i == 0) g.block0 = name_block(x, i);
        if (i == layers / 2 && i > 0) g.block_mid = name_block(x, i);
        if (i == layers - 1 && i > 0) g.block_last = name_block(x, i);
    }
    g.out_before_head = name_tensor(normed(ctx, x, w, hp), "dec.out_before_head");
    ggml_tensor* last = g.out_before_head;
    // Skipped when last_row has already left one row. Otherwise the view starts at the final row,
    // for 115 rows at 114 times the row stride, and ggml_cont gives it storage of its own.
    if (last->ne[1] > 1) {
        last =
            ggml_cont(ctx, ggml_view_2d(ctx, last, last->ne[0], 1, last->nb[1], last->nb[1] * size_t(last->ne[1] - 1)));
    }
    g.logits = name_tensor(tied_head(ctx, last, w), "dec.logits_raw.gen0");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(graph, g.logits);
    // Null taps belong to blocks a shallow model does not have. The marking has to happen before
    // allocation, since ggml may reuse an intermediate tensor's memory once its consumers have
    // run.
    for (ggml_tensor* tap : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.out_before_head}) {
        if (tap == nullptr) continue;
        dump_mark_output(tap);
        ggml_build_forward_expand(graph, tap);
    }
    dump_mark_output(g.logits);
    g.graph = graph;
    return g;
}

// Captures the tensor pointers as they stand at the call, so a view taken before a weight
// conversion would still name the old tensors.
LmDecoder decoder_view(const Weights& w, const Hparams& hp) {
    LmDecoder decoder{w.token_embd, w.output_norm, {}, lm_hparams(hp)};
    for (const DecoderBlock& block : w.decoder) decoder.blocks.push_back(block.lm);
    return decoder;
}

StepGraph canary_qwen_step_graph(ggml_context* ctx, const Weights& w, const Hparams& hp, const LmKvCache& kv,
                                 int32_t n_kv, bool flash) {
    return lm_single_step_graph(ctx, decoder_view(w, hp), kv, n_kv, flash, "canary_qwen step");
}

}  // namespace auralis::canary_qwen
