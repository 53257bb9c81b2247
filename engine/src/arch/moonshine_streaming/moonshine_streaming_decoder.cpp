/*
 * Runs the decoder one token at a time. A step renews the session's compute context, builds a
 * graph over the cache in session.kv, uploads the token and its position, computes, and reads the
 * next token back before the context is renewed again. The step state carries that token and the
 * position reached, so a caller can feed them into the next step. The cross cache must be filled
 * before the first step, because the graph attends to state.frames cross frames.
 */
#include "arch/moonshine_streaming/moonshine_streaming_decoder.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"
#include "base/dump.h"
#include "base/log.h"

namespace auralis {

namespace {

constexpr size_t kDecoderStepContextBytes = 4u << 20;
constexpr int kDecoderStepSite = 1031;

void dump_decoder(const MoonshineDecoderGraph& g, int32_t layers) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    for (int32_t i = 0; i < int32_t(g.block_outs.size()); ++i) {
        // A deep decoder dumps a sample of its layers, chosen by the same rule as the encoder's.
        if (!moonshine_streaming_dump_block(i, layers)) continue;
        char name[48], stage[48];
        std::snprintf(name, sizeof(name), "dec.block.%d.out", i);
        std::snprintf(stage, sizeof(stage), "decoder.block%d.out", i);
        dump_tensor(name, g.block_outs[size_t(i)], stage);
    }
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// The first index of the largest value of the result's last row.
int32_t last_row_argmax(const ggml_tensor* result) {
    std::vector<float> row(static_cast<size_t>(result->ne[0]));
    // Reads one row instead of the whole tensor: the offset skips ne[1] - 1 rows and is 0 when
    // there is a single row. On a tie max_element keeps the first, so 0.1, 0.7, 0.7 gives index 1.
    ggml_backend_tensor_get(result, row.data(), size_t(result->ne[1] - 1) * result->nb[1], row.size() * sizeof(float));
    return int32_t(std::max_element(row.begin(), row.end()) - row.begin());
}

}  // namespace

// The view borrows the model's tensors and points at its block list, so the model must outlive it.
MoonshineDecoderView moonshine_streaming_decoder_view(const MoonshineStreamingModel& model) {
    const MoonshineStreamingHparams& hp = model.hparams;
    const MoonshineStreamingWeights& w = model.weights;
    MoonshineDecoderView v = moonshine_decoder_geometry(hp, "moonshine_streaming");
    v.token_embd = w.token_embd;
    v.final_norm_w = w.dec_final_norm_w;
    v.head = w.lm_head;
    v.blocks = &w.dec_blocks;
    return v;
}

auralis_status moonshine_streaming_decoder_step(MoonshineStreamingStepState& state, int32_t n, int32_t n_past,
                                                int32_t token, bool dump, const char* dump_name) {
    // One token and one position are uploaded below, so a larger n would leave graph inputs unset.
    if (n != 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    MoonshineStreamingSession& session = state.session;
    const MoonshineStreamingModel& model = state.model;
    const char* op = "moonshine_streaming decode";
    if (auto s = moonshine_streaming_renew(session, kDecoderStepContextBytes, op, " (step)"); s) return s;
    const MoonshineDecoderGraph g =
        moonshine_family_decoder_kv_graph(session.compute_ctx, moonshine_streaming_decoder_view(model), session.kv, n,
                                          n_past, state.frames, !dump, session.flash_dec);
    if (g.result == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s =
            moonshine_streaming_allocate(session, model, g.graph, kDecoderStepSite, op, "step graph allocation failed");
        s) {
        return s;
    }
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
    // The position equals the number of tokens already in the cache: the third token goes in with
    // n_past = 2.
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(n_past));
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) {
        engine_log(kLogError, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // A full dump takes precedence: with dump set, dump_name is ignored.
    if (state.dumps_allowed) {
        if (dump) {
            dump_decoder(g, model.hparams.dec_n_layers);
        } else if (dump_name != nullptr) {
            dump_tensor(dump_name, g.result, "decoder.logits_raw.gen");
        }
    }
    // A graph with an argmax node needs a read of just four bytes. Without that node the last row
    // of the result is fetched and searched on the host.
    state.token = g.argmax != nullptr ? [&] {
        int32_t next = 0;
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
        return next;
    }()
                                      : last_row_argmax(g.result);
    // Moved forward after the compute and the read, so an error return leaves both positions where
    // they were.
    session.kv.n_past = session.kv.n_used = n_past + n;
    state.n_pos = n_past + n;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
