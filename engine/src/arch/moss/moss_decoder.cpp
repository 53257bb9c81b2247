/*
 * Builds the ggml graphs that turn a prompt of token ids and audio rows into next-token logits,
 * and runs the prefill chunk by chunk. moss_lm_decoder maps weights and hyper-parameters to the
 * shared decoder record from which each graph here starts. moss_prefill is the driver: for every
 * chunk it renews the compute context, builds and allocates the graph, uploads the inputs and
 * computes. Only session.kv links the chunks, as later ones attend to the rows earlier ones wrote.
 * The whole-prompt, step and batched graphs are only built here, and their callers run them.
 */
#include "arch/moss/moss_decoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>

#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/lm_blocks.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "blocks/graph.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis::moss {

namespace {

constexpr size_t kPrefillContextBytes = size_t{16} << 20;
constexpr int32_t kChunkSite = 673;
constexpr int32_t kSchedulerGraphSize = 16384;

ggml_tensor* tap(ggml_tensor* t, const char* name) {
    name_tensor(t, name);
    dump_mark_output(t);
    return t;
}

// Ids, audio dense and keep mask of T tokens, injected.
ggml_tensor* injected_input(ggml_context* ctx, const MossWeights& w, const MossHparams& h, int32_t T,
                            const char* prefix, MossPrefillGraph& g) {
    char name[GGML_MAX_NAME];
    const auto input = [&](ggml_type type, const char* what, int64_t ne0, int64_t ne1) {
        std::snprintf(name, sizeof name, "%s%s", prefix, what);
        return typed_input(ctx, type, name, ne0, ne1);
    };
    g.input_ids = input(GGML_TYPE_I32, "input_ids", T, 1);
    g.audio_dense = input(GGML_TYPE_F32, "audio_dense", h.dec_hidden, T);
    // One value per token, spread across the hidden width. A mask of 0 wipes the token embedding
    // so the audio row stands alone; a mask of 1 with a zero audio row leaves the embedding as it
    // was.
    g.keep_mask = input(GGML_TYPE_F32, "keep_mask", 1, T);
    g.positions = input(GGML_TYPE_I32, "positions", T, 1);
    g.token_emb = tap(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
    g.injected = tap(inject_audio_dense(ctx, g.token_emb, g.keep_mask, g.audio_dense), "dec.audio_injected");
    return g.injected;
}

void name_block(MossPrefillGraph& g, ggml_tensor* x, int32_t i, int32_t layers) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, "dec.block.%d.out", i);
    if (i == 0) g.block0 = tap(x, name);
    // With a single layer, block 0 is also the last block, so the tensor already tapped above is
    // reused instead of being tapped twice.
    if (i == layers - 1) g.block_last = i == 0 ? x : tap(x, name);
}

// RMS norm times the output norm: what the tied head reads.
ggml_tensor* output_normed(ggml_context* ctx, ggml_tensor* x, const MossWeights& w, const MossHparams& h) {
    return ggml_mul(ctx, ggml_rms_norm(ctx, x, h.rms_norm_eps), w.output_norm);
}

// The tied head on the last column of the normed rows: logits [V] named
// "dec.logits_raw".
ggml_tensor* last_logits(ggml_context* ctx, ggml_tensor* normed, const MossWeights& w, MossPrefillGraph& g) {
    ggml_tensor* row = normed;
    // Only the last position predicts the next token, so the head runs on one row. With 5 rows the
    // view starts at 4 * nb[1], and ggml_cont copies it into storage of its own. A graph built
    // with last_only already has one row and skips this.
    if (row->ne[1] > 1) {
        row = ggml_cont(ctx, ggml_view_2d(ctx, row, row->ne[0], 1, row->nb[1], size_t(row->ne[1] - 1) * row->nb[1]));
    }
    ggml_tensor* logits = mul_mat_f32(ctx, w.token_embd, row);
    g.logits = name_tensor(ggml_reshape_1d(ctx, logits, logits->ne[0]), "dec.logits_raw");
    // Marking it as an output keeps the allocator from reusing its memory, so the logits can still
    // be read after the compute.
    ggml_set_output(g.logits);
    return g.logits;
}

// `what` names the count in the refusal: "T_prompt" or "max_n_kv".
bool cache_ready(const LmKvCache& kv, int32_t need, const char* what) {
    if (kv.k == nullptr || kv.v == nullptr) {
        engine_log(kLogError, "moss decoder: kv_cache not initialized");
        return false;
    }
    // The graphs address cache rows up to `need`, so a smaller cache is refused before a graph is
    // built on it.
    if (kv.n_ctx < need) {
        engine_log(kLogError, "moss decoder: %s=%d exceeds n_ctx=%d", what, need, kv.n_ctx);
        return false;
    }
    return true;
}

ggml_cgraph* new_graph(ggml_context* ctx) {
    ggml_cgraph* graph = ggml_new_graph_custom(ctx, kLmPrefillGraphNodes, false);
    if (graph == nullptr) engine_log(kLogError, "moss decoder: ggml_new_graph_custom failed");
    return graph;
}

void expand_taps(ggml_cgraph* graph, const MossPrefillGraph& g) {
    for (ggml_tensor* t : {g.token_emb, g.injected, g.block0, g.block_last, g.out_before_head}) {
        // Taps that a graph does not have stay null and are skipped. Expanding one that the logits
        // already reach adds nothing, as ggml visits each tensor once.
        if (t != nullptr) ggml_build_forward_expand(graph, t);
    }
}

// Copies this chunk's slice of the prompt-wide inputs, so it must run after the graph is
// allocated, when the tensors have memory. The byte counts come from the tensors, so the host
// arrays must cover n_past + T_chunk tokens. With n_past 512 and hidden 1024, the audio is read
// from float 524288 on.
void upload_chunk(const MossPrefillGraph& g, const std::vector<int32_t>& ids, const MossDecoderInputs& in,
                  int32_t n_past, int32_t T_chunk, int32_t hidden, std::vector<ggml_fp16_t>& mask) {
    std::vector<int32_t> positions(static_cast<size_t>(T_chunk));
    std::vector<int64_t> rows(static_cast<size_t>(T_chunk));
    for (int32_t j = 0; j < T_chunk; ++j) {
        positions[size_t(j)] = n_past + j;
        // The same numbers as the positions but in 64 bits, the type of kv_idx: a token's cache
        // row is its place in the prompt.
        rows[size_t(j)] = n_past + j;
    }
    ggml_backend_tensor_set(g.input_ids, ids.data() + n_past, 0, ggml_nbytes(g.input_ids));
    ggml_backend_tensor_set(g.audio_dense, in.audio_dense.data() + int64_t(n_past) * hidden, 0,
                            ggml_nbytes(g.audio_dense));
    ggml_backend_tensor_set(g.keep_mask, in.keep_mask.data() + n_past, 0, ggml_nbytes(g.keep_mask));
    ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
    ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
    ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
}

}  // namespace

LmDecoder moss_lm_decoder(const MossWeights& w, const MossHparams& h) {
    LmDecoder d;
    // No separate output head is recorded, because the head is tied to this embedding; last_logits
    // multiplies by the same tensor.
    d.token_embd = w.token_embd;
    d.output_norm = w.output_norm;
    d.hparams.n_head = h.dec_n_heads;
    d.hparams.n_head_kv = h.dec_n_kv_heads;
    d.hparams.head_dim = h.dec_head_dim;
    d.hparams.n_ctx_orig = h.max_position_embeddings;
    d.hparams.rms_norm_eps = h.rms_norm_eps;
    d.hparams.rope_theta = h.rope_theta;
    d.blocks.reserve(w.decoder.size());
    for (const LmLayerTensors& layer : w.decoder) d.blocks.push_back(lm_block_weights(layer));
    return d;
}

MossPrefillGraph moss_decoder_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, const LmKvCache& kv,
                                    int32_t T, bool flash, bool last_only) {
    MossPrefillGraph g;
    if (ctx == nullptr || T <= 0) {
        engine_log(kLogError, "moss decoder: invalid T_prompt=%d", T);
        return g;
    }
    if (!cache_ready(kv, T, "T_prompt")) return g;
    ggml_cgraph* graph = new_graph(ctx);
    if (graph == nullptr) return g;
    const LmDecoder d = moss_lm_decoder(w, h);
    ggml_tensor* x = injected_input(ctx, w, h, T, "dec.", g);
    g.attn_mask = typed_input(ctx, GGML_TYPE_F16, "dec.attn_mask", T, T);
    const int32_t layers = int32_t(d.blocks.size());
    const LmBlockInputs in{.mask = g.attn_mask, .positions = g.positions, .T = T};
    for (int32_t i = 0; i < layers; ++i) {
        LmBlockOptions options;
        options.flash = flash ? 1 : 0;
        // Only the final layer may drop the other positions. Earlier layers must pass on every
        // row, since the layers after them still need keys and values for the whole prompt in the
        // cache.
        options.last_only = last_only && i == layers - 1 ? 1 : 0;
        x = block_prefill(ctx, graph, x, d.blocks[size_t(i)], d.hparams, kv, i, in, options);
        // An empty record is returned instead of the half-filled one, so callers can tell failure
        // from a null graph alone.
        if (x == nullptr) return MossPrefillGraph{};
        name_block(g, x, i, layers);
    }
    g.out_before_head = tap(output_normed(ctx, x, w, h), "dec.out_before_head");
    last_logits(ctx, g.out_before_head, w, g);
    ggml_build_forward_expand(graph, g.logits);
    expand_taps(graph, g);
    g.graph = graph;
    return g;
}

MossPrefillGraph moss_decoder_chunk_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h,
                                          const LmKvCache& kv, int32_t T_chunk, int32_t n_kv, bool flash,
                                          bool want_logits) {
    MossPrefillGraph g;
    if (ctx == nullptr || T_chunk <= 0 || n_kv < T_chunk) {
        engine_log(kLogError, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, n_kv);
        return g;
    }
    if (!cache_ready(kv, n_kv, "max_n_kv")) return g;
    ggml_cgraph* graph = new_graph(ctx);
    if (graph == nullptr) return g;
    const LmDecoder d = moss_lm_decoder(w, h);
    ggml_tensor* x = injected_input(ctx, w, h, T_chunk, "dec.chunk.", g);
    g.kv_idx = typed_input(ctx, GGML_TYPE_I64, "dec.chunk.kv_idx", T_chunk, 1);
    // The mask is as wide as the cached rows plus this chunk. With 512 tokens cached and a chunk
    // of 100, n_kv is 612 and the mask is 612 by 100.
    g.attn_mask = typed_input(ctx, GGML_TYPE_F16, "dec.chunk.attn_mask", n_kv, T_chunk);
    const LmBlockInputs in{.mask = g.attn_mask, .positions = g.positions, .rows = g.kv_idx, .T = T_chunk, .n_kv = n_kv};
    for (int32_t i = 0; i < int32_t(d.blocks.size()); ++i) {
        x = block_prefill_chunk(ctx, graph, x, d.blocks[size_t(i)], d.hparams, kv, i, in, flash);
        if (x == nullptr) return MossPrefillGraph{};
    }
    // Chunks before the last skip the norm and head, and g.logits stays null. Expanding x still
    // pulls the blocks into the graph, so they run and later chunks find their cache rows.
    ggml_build_forward_expand(graph, want_logits ? last_logits(ctx, output_normed(ctx, x, w, h), w, g) : x);
    g.graph = graph;
    return g;
}

LmSingleStepGraph moss_step_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h, const LmKvCache& kv,
                                  int32_t n_kv, bool flash) {
    return lm_single_step_graph(ctx, moss_lm_decoder(w, h), kv, n_kv, flash, "moss step");
}

auralis_status moss_prefill(MossSession& session, const MossModel& model, const std::vector<int32_t>& ids,
                            const MossDecoderInputs& inputs, int32_t chunk, std::vector<float>& logits) {
    const int32_t T = int32_t(ids.size());
    const int32_t C = std::max(1, chunk);
    // Rounds up. With 1100 tokens and C 512 there are 3 chunks of 512, 512 and 76 tokens, and n_kv
    // grows from 512 to 1024 to 1100. An empty prompt gives no chunks and leaves logits untouched.
    const int32_t n_chunks = (T + C - 1) / C;
    engine_log(kLogDebug, "moss prefill: %d tokens in %d chunks of %d", T, n_chunks, C);
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, "moss prefill"); s) return s;
    std::vector<ggml_fp16_t> mask;
    for (int32_t i = 0; i < n_chunks; ++i) {
        const int32_t n_past = i * C, T_chunk = std::min(T - n_past, C), n_kv = n_past + T_chunk;
        const bool last = i == n_chunks - 1;
        // The previous chunk's graph lived in the old context, so none of its tensors may be used
        // from here on.
        if (auto s = fresh_compute_context(&session, "moss prefill", kPrefillContextBytes); s) return s;
        const MossPrefillGraph g = moss_decoder_chunk_graph(session.compute_ctx, model.weights, model.hparams,
                                                            session.kv, T_chunk, n_kv, session.flash_dec, last);
        if (g.graph == nullptr || (last && g.logits == nullptr)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        // The scheduler has to let go of the previous chunk's allocation before it can take a new
        // graph.
        ggml_backend_sched_reset(session.sched);
        if (!sched_alloc_logged(session.sched, g.graph, kLogPrefix, kChunkSite, n_kv)) {
            engine_log(kLogError, "moss prefill: chunk %d/%d graph alloc failed", i + 1, n_chunks);
            return AURALIS_STATUS_OUT_OF_MEMORY;
        }
        // The vector is reused between chunks whose sizes differ, so it is resized and zeroed
        // before build_prefill_mask writes the pattern for this n_past.
        mask.assign(size_t(n_kv) * size_t(T_chunk), ggml_fp32_to_fp16(0.0f));
        build_prefill_mask(mask.data(), n_kv, T_chunk, n_past);
        upload_chunk(g, ids, inputs, n_past, T_chunk, model.hparams.dec_hidden, mask);
        char step[64];
        std::snprintf(step, sizeof step, "chunk %d/%d compute", i + 1, n_chunks);
        if (auto s = compute_graph(&session, g.graph, "moss prefill", step, nullptr); s) return s;
        if (!last) continue;
        if (dump_enabled()) dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
        logits.resize(size_t(ggml_nelements(g.logits)));
        ggml_backend_tensor_get(g.logits, logits.data(), 0, ggml_nbytes(g.logits));
    }
    // Set only after the last chunk has run, so a prefill that fails or is aborted midway does not
    // report the prompt as cached.
    session.kv.n_used = session.kv.n_valid = T;
    return AURALIS_STATUS_OK;
}

// Handed to lm_batched_builders as a function in the batched run, so its parameter list has to
// keep the form expected there.
LmBatchedPrefillGraph moss_prefill_batched_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h,
                                                 const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S,
                                                 bool flash) {
    return lm_batched_prefill_graph(ctx, moss_lm_decoder(w, h), kv, T, T_audio, S, flash, kLogPrefix);
}

LmBatchedStepGraph moss_step_batched_graph(ggml_context* ctx, const MossWeights& w, const MossHparams& h,
                                           const LmKvCache& kv, int32_t n_kv, int32_t S, bool flash) {
    return lm_batched_step_graph(ctx, moss_lm_decoder(w, h), kv, n_kv, S, flash, kLogPrefix);
}

}  // namespace auralis::moss
