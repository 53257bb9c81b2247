/*
 * Transcribes one clip: the samples are encoded into a host buffer, the cache takes the cross keys
 * and values computed from it, and the decoder adds one token at a time until end-of-stream, the
 * position cap or the repetition guard. Each graph goes through the same sequence of renewed
 * context, build, allocation on the session's scheduler, input upload and compute, so its tensors
 * are gone once the next graph begins. Encoder output and cache are what lasts in the session. The
 * token loop receives its step as a function, so both decoder paths share it.
 */
#include "arch/moonshine/moonshine_run.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "arch/moonshine/moonshine_decoder.h"
#include "arch/moonshine/moonshine_encoder.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "runtime/clip_refusals.h"
#include "runtime/compute_pass.h"
#include "runtime/repetition_guard.h"

namespace auralis {

namespace {

constexpr const char* kRunPrefix = "moonshine run";
// Room for tensor and graph records, 8 MiB here; tensor data is placed by the scheduler.
constexpr size_t kEncoderContextBytes = 8u << 20;
constexpr size_t kRunStepContextBytes = 8u << 20;
constexpr size_t kPassContextBytes = 4u << 20;
// One scheduler serves all graphs of a session, so this must cover the largest; the encoder graph
// alone has room for 8192 nodes.
constexpr int32_t kSchedulerGraphSize = 16384;
// The host-stepped decode dumps the raw logits of this position.
constexpr int32_t kDumpedGenerationPosition = 20;

auralis_status out_of_memory(const char* op, const char* what) {
    engine_log(kLogError, "%s: %s — out of memory.", op, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// The tensors of the previous graph lived in the context replaced here, so results must be read
// out before this call.
auralis_status renew_context(MoonshineSession& session, size_t bytes, const char* op, const char* what) {
    if (new_compute_ctx(&session, bytes)) return AURALIS_STATUS_OK;
    return out_of_memory(op, what);
}

// The scheduler when the session has none, then a reset and the graph's
// allocation.
auralis_status allocate(MoonshineSession& session, const MoonshineModel& model, ggml_cgraph* graph, const char* op,
                        const char* what) {
    if (auto s = session_scheduler(&session, model.devices.backends, kSchedulerGraphSize, op); s) return s;
    // Drops the allocation of the previous graph, which ggml requires before a different graph is
    // allocated on the same scheduler.
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, op, 0, -1)) return out_of_memory(op, what);
    return AURALIS_STATUS_OK;
}

// Adds to *elapsed_us and does not overwrite it, so a caller can sum several passes. A failed pass
// adds nothing, and the caller does the logging.
auralis_status compute(MoonshineSession& session, ggml_cgraph* graph, int64_t* elapsed_us) {
    const int64_t start = ggml_time_us();
    default_thread_count(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, graph) != GGML_STATUS_SUCCESS) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    if (elapsed_us != nullptr) *elapsed_us += ggml_time_us() - start;
    return AURALIS_STATUS_OK;
}

// Every block output as "<name>.<i>.out" under the stage "<stage><i>.out".
void dump_blocks(const std::vector<ggml_tensor*>& outs, const char* name, const char* stage) {
    // Index 3 with "dec.block" and "decoder.block" gives the tensor name "dec.block.3.out" and the
    // stage name "decoder.block3.out".
    for (size_t i = 0; i < outs.size(); ++i) {
        char tensor_name[64], stage_name[64];
        std::snprintf(tensor_name, sizeof(tensor_name), "%s.%zu.out", name, i);
        std::snprintf(stage_name, sizeof(stage_name), "%s%zu.out", stage, i);
        dump_tensor(tensor_name, outs[i], stage_name);
    }
}

void dump_encoder(const MoonshineEncoderGraph& g) {
    // Has to run while the encoder graph is still allocated, since the next allocation reuses the
    // scheduler.
    if (!dump_enabled()) return;
    dump_tensor("enc.audio.in", g.audio_in, "encoder.audio.in");
    dump_tensor("enc.conv1.out", g.conv1_out, "encoder.conv1");
    dump_tensor("enc.groupnorm.out", g.groupnorm_out, "encoder.groupnorm");
    dump_tensor("enc.conv2.out", g.conv2_out, "encoder.conv2");
    dump_tensor("enc.conv3.out", g.conv3_out, "encoder.conv3");
    dump_blocks(g.block_outs, "enc.block", "encoder.block");
    dump_tensor("enc.final", g.output, "encoder.final");
}

void dump_decoder(const MoonshineDecoderGraph& g) {
    dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    dump_blocks(g.block_outs, "dec.block", "decoder.block");
    dump_tensor("dec.out_before_head", g.out_before_head, "decoder.output_before_head");
    dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
    if (g.logits != nullptr) dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// The first index of the largest value of the last of the result's rows.
int32_t last_row_argmax(const ggml_tensor* result) {
    const int64_t width = result->ne[0];
    std::vector<float> row(static_cast<size_t>(width));
    // Rows are nb[1] bytes apart, so with 3 rows the read starts at 2 * nb[1], and with one row at
    // 0. The values are taken as 32-bit floats.
    ggml_backend_tensor_get(result, row.data(), size_t(result->ne[1] - 1) * result->nb[1], row.size() * sizeof(float));
    return int32_t(std::max_element(row.begin(), row.end()) - row.begin());
}

// One pass of the full decoder graph over one token at n_past. With `dump`
// the pass reads the whole log-probability row and dumps its tensors.
auralis_status decoder_step(MoonshineSession& session, const MoonshineModel& model, int32_t n_past, int32_t token,
                            bool dump, const char* dump_name, int32_t& next) {
    const MoonshineHparams& hp = model.hparams;
    // The position is an argument of the graph builder, so each token on this path needs a new
    // context and a new graph.
    if (auto s = renew_context(session, kPassContextBytes, kRunPrefix, "compute context allocation failed (step)"); s) {
        return s;
    }
    // The argmax mode is the opposite of `dump`: an ordinary pass asks the graph for the token
    // index, while a dumping pass asks for the whole row.
    const MoonshineDecoderGraph g = moonshine_decoder_kv_graph(session.compute_ctx, model.weights, hp, session.kv, 1,
                                                               n_past, session.n_enc, !dump, session.flash_dec);
    if (g.result == nullptr || g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, kRunPrefix, "step graph allocation failed"); s) return s;
    // Inputs can be written only now, because the allocation above gave them their memory.
    ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof(token));
    ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof(n_past));
    if (compute(session, g.graph, nullptr) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    if (dump) {
        dump_decoder(g);
    } else if (dump_name != nullptr) {
        dump_tensor(dump_name, g.result, "decoder.logits_raw.gen");
    }
    // Takes the graph's own choice when there is one; otherwise the row is copied to the host and
    // searched there.
    if (g.argmax != nullptr) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof(next));
    } else {
        next = last_row_argmax(g.result);
    }
    // The pass wrote the keys and values of position n_past, so n_past + 1 rows are now filled. A
    // failed pass returns earlier and leaves the counts alone.
    session.kv.n_past = session.kv.n_used = n_past + 1;
    return AURALIS_STATUS_OK;
}

// The step-graph road: the graph is built once and each token uploads its
// id, position, cache row and the mask.
class StepGraphRoad {
public:
    // Keeps references only, so the session and the model must outlive this object.
    StepGraphRoad(MoonshineSession& session, const MoonshineModel& model) : session_(session), model_(model) {}

    // Must succeed before the first step. It expects the start token to have gone through
    // decoder_step already, which filled cache row 0.
    auralis_status build() {
        const MoonshineHparams& hp = model_.hparams;
        if (auto s =
                renew_context(session_, kRunStepContextBytes, kRunPrefix, "compute context allocation failed (step)");
            s) {
            return s;
        }
        // The length is limited to the cache's rows: for 194 positions the doubling gives 256, and
        // the graph must not address rows that the cache lacks.
        graph_ = moonshine_build_step_graph(session_.compute_ctx, model_.weights, hp, session_.kv,
                                            std::min(moonshine_step_kv_length(hp), session_.kv.n_ctx), session_.n_enc,
                                            session_.flash_dec);
        if (graph_.graph == nullptr || graph_.argmax == nullptr) {
            engine_log(kLogError, "moonshine run: build_step_graph failed");
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        if (auto s = allocate(session_, model_, graph_.graph, kRunPrefix, "step graph allocation failed"); s) return s;
        // A mask in half precision that is added to the attention scores: minus infinity shuts a
        // cache row out and 0 admits it. Rows start shut because they hold nothing of this clip
        // yet.
        mask_.assign(size_t(graph_.max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        mask_[0] = ggml_fp32_to_fp16(0.0f);  // the decoder start token's row
        return AURALIS_STATUS_OK;
    }

    auralis_status step(int32_t token, int32_t n_past, int32_t& next) {
        // Tested before the mask is written, since n_past is also the index into it.
        if (n_past >= graph_.max_n_kv) {
            engine_log(kLogError, "moonshine run: position %d is beyond the step graph's %d positions", n_past,
                       graph_.max_n_kv);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        // The cache row equals the position, but kv_idx is written as 8 bytes and pos_id as 4,
        // hence the second variable.
        const int64_t row = n_past;
        // Opens the token's own row and leaves the earlier ones open: at n_past 3, rows 0 to 3 are
        // visible. Rows are not closed again, so positions must come in order without gaps, and a
        // new clip needs a new object.
        mask_[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
        ggml_backend_tensor_set(graph_.token_id, &token, 0, sizeof(token));
        ggml_backend_tensor_set(graph_.pos_id, &n_past, 0, sizeof(n_past));
        ggml_backend_tensor_set(graph_.kv_idx, &row, 0, sizeof(row));
        ggml_backend_tensor_set(graph_.mask, mask_.data(), 0, mask_.size() * sizeof(ggml_fp16_t));
        if (compute(session_, graph_.graph, nullptr) != AURALIS_STATUS_OK) {
            engine_log(kLogError, "moonshine run: step compute failed (n_past=%d)", n_past);
            return AURALIS_STATUS_BACKEND_ERROR;
        }
        session_.kv.n_past = session_.kv.n_used = n_past + 1;
        ggml_backend_tensor_get(graph_.argmax, &next, 0, sizeof(next));
        return AURALIS_STATUS_OK;
    }

private:
    MoonshineSession& session_;
    const MoonshineModel& model_;
    MoonshineStepGraph graph_;
    std::vector<ggml_fp16_t> mask_;
};

// The session's cache for one clip of T_enc frames: kept when it was made
// for one sequence of as many frames, else made anew.
auralis_status prepare_cache(MoonshineSession& session, const MoonshineModel& model, int32_t T_enc) {
    MoonshineKvCache& kv = session.kv;
    // The cross part is sized by the frame count, and a cache for several sequences has another
    // layout, so neither can be reused. The next test depends on the free having cleared
    // kv.buffer.
    if (kv.buffer != nullptr && (kv.T_enc != T_enc || kv.n_seq != 1)) moonshine_kv_cache_free(kv);
    if (kv.buffer != nullptr) {
        // A clip with the same frame count keeps the allocation and starts again from the first
        // position.
        moonshine_kv_cache_rewind(kv);
        return AURALIS_STATUS_OK;
    }
    const MoonshineHparams& hp = model.hparams;
    if (!moonshine_kv_cache_init(kv, model.devices.primary, hp.dec_max_position_embeddings, T_enc, hp.dec_d_model,
                                 hp.dec_n_layers, moonshine_cache_type(session.kv_type), "moonshine")) {
        return out_of_memory(kRunPrefix, "KV cache allocation failed");
    }
    return AURALIS_STATUS_OK;
}

// Runs once per clip, after prepare_cache; the decoder passes then take the encoder's content from
// the cache and no longer from enc_out.
auralis_status fill_cross(MoonshineSession& session, const MoonshineModel& model) {
    if (auto s = renew_context(session, kPassContextBytes, kRunPrefix, "compute context allocation failed (cross_kv)");
        s) {
        return s;
    }
    const MoonshineCrossKvGraph g =
        moonshine_cross_kv_graph(session.compute_ctx, model.weights, model.hparams, session.kv, session.n_enc);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, kRunPrefix, "cross_kv graph allocation failed"); s) return s;
    // The byte count comes from the tensor, so enc_out must hold the full d_model * n_enc floats
    // that moonshine_encode stored for this same clip.
    ggml_backend_tensor_set(g.encoder_out, session.enc_out.data(), 0, ggml_nbytes(g.encoder_out));
    if (compute(session, g.graph, nullptr) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "moonshine run: cross_kv compute failed");
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Set only after the compute has succeeded, so a failed pass does not mark the cross part as
    // filled.
    session.kv.cross_ready = true;
    return AURALIS_STATUS_OK;
}

auralis_status decode(MoonshineSession& session, const MoonshineModel& model, std::vector<int32_t>& tokens) {
    const MoonshineHparams& hp = model.hparams;
    int32_t first = 0;
    // On both paths the start token takes position 0 through the full graph with `dump` on, and
    // its row yields the first generated token.
    if (auto s = decoder_step(session, model, 0, hp.decoder_start_token_id, true, nullptr, first); s) return s;
    if (moonshine_host_stepped(model)) {
        const MoonshineStep step = [&](int32_t token, int32_t n_past, int32_t& next) {
            char name[48];
            std::snprintf(name, sizeof(name), "dec.logits_raw.gen%d", kDumpedGenerationPosition);
            // A name is passed at this one position only, so the other passes of the loop dump
            // nothing.
            const bool named = n_past == kDumpedGenerationPosition;
            return decoder_step(session, model, n_past, token, false, named ? name : nullptr, next);
        };
        return moonshine_greedy_decode(session, hp, first, step, tokens);
    }
    StepGraphRoad road(session, model);
    // When the first token already ends the stream, the loop returns without calling the step, so
    // no graph is needed.
    if (first != hp.eos_token_id) {
        if (auto s = road.build(); s) return s;
    }
    const MoonshineStep step = [&](int32_t token, int32_t n_past, int32_t& next) {
        return road.step(token, n_past, next);
    };
    return moonshine_greedy_decode(session, hp, first, step, tokens);
}

}  // namespace

// Collects the generated ids, without the start token and without the end-of-stream id.
// End-of-stream, a repetition and the position cap all return OK; the session's flags tell them
// apart.
auralis_status moonshine_greedy_decode(auralis_session& session, const MoonshineHparams& hp, int32_t first,
                                       const MoonshineStep& step, std::vector<int32_t>& tokens) {
    tokens.clear();
    const int32_t eos = hp.eos_token_id, cap = hp.dec_max_position_embeddings;
    int32_t cur = first;
    if (cur == eos) return AURALIS_STATUS_OK;
    tokens.push_back(cur);
    const bool guard = repetition_guard_enabled();
    // The start token used position 0, so the first generated token is fed at 1. With a cap of 194
    // the last step is at 193, which makes at most 194 tokens: the first and 193 more.
    for (int32_t n_past = 1;; ++n_past) {
        if (n_past >= cap) break;
        // Asked before each step, so an abort takes effect after at most one more pass; the tokens
        // so far stay in the list.
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        // The same variable is input and output. This works because the step takes the token by
        // value before it writes the next one.
        if (auto s = step(cur, n_past, cur); s) return s;
        if (cur == eos) return AURALIS_STATUS_OK;
        tokens.push_back(cur);
        // The new token is already in the list when the guard looks at it. A hit ends the loop
        // with OK and both flags set, and what remains in the list is still stored as text.
        if (guard && repetition_guard(tokens, kRunPrefix, kLogWarning)) {
            session.truncated = session.repetition = true;
            return AURALIS_STATUS_OK;
        }
    }
    // Only the break at the position cap leads here.
    session.truncated = true;
    engine_log(kLogWarning,
               "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
               "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
               "auralis_capabilities.max_audio_ms.",
               int(tokens.size()), cap);
    // Comes after the warning, so the logged count is the one before trimming.
    trim_repeats_at_budget_stop(tokens, kRunPrefix);
    return AURALIS_STATUS_OK;
}

void moonshine_store_text(auralis_session& session, const Tokenizer& vocabulary, const std::vector<int32_t>& tokens) {
    session.timestamps = AURALIS_TIMESTAMPS_NONE;
    // A clip without tokens gets no segment and is not marked valid here.
    if (tokens.empty()) return;
    session.raw_text = vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    // Drops a single leading space: " hello" becomes "hello", while two spaces leave one. The raw
    // text keeps them.
    session.text =
        !session.raw_text.empty() && session.raw_text[0] == ' ' ? session.raw_text.substr(1) : session.raw_text;
    // The whole transcript is one segment, and only its text is filled in.
    auralis_segment segment;
    segment.text = session.text;
    session.segments.push_back(std::move(segment));
    session.valid = true;
}

// Writes enc_out and n_enc only after a successful compute, so on failure the caller's earlier
// values remain.
auralis_status moonshine_encode(MoonshineSession& session, const MoonshineModel& model, const float* pcm,
                                int32_t n_samples, const char* op, std::vector<float>& enc_out, int32_t& n_enc,
                                int64_t* compute_us) {
    if (pcm == nullptr || n_samples < 1) return AURALIS_STATUS_INVALID_ARGUMENT;
    const MoonshineHparams& hp = model.hparams;
    // The graph builder makes the same test but can only return an incomplete record; testing here
    // gives the caller a status of its own for short input.
    if (moonshine_encoder_frames(hp, n_samples) <= 0) {
        engine_log(kLogError, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return AURALIS_STATUS_INPUT_TOO_SHORT;
    }
    if (auto s = renew_context(session, kEncoderContextBytes, op, "compute context allocation failed (encoder)"); s) {
        return s;
    }
    const MoonshineEncoderGraph g =
        moonshine_encoder_graph(session.compute_ctx, model.weights, hp, n_samples, session.flash_enc);
    if (!g.complete()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto s = allocate(session, model, g.graph, op, "encoder graph allocation failed"); s) return s;
    ggml_backend_tensor_set(g.audio_in, pcm, 0, size_t(n_samples) * sizeof(float));
    std::vector<int32_t> positions(static_cast<size_t>(g.T_enc));
    // Frames are numbered from 0, one entry for each column the stem delivers.
    for (int32_t i = 0; i < g.T_enc; ++i) positions[size_t(i)] = i;
    ggml_backend_tensor_set(g.pos_ids, positions.data(), 0, positions.size() * sizeof(int32_t));
    if (compute(session, g.graph, compute_us) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "%s: encoder compute failed", op);
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    dump_encoder(g);
    // Frames lie one after another, frame i starting at i * d_model; 40 frames of 288 values take
    // 11520 floats. The decoder's width can stand for the encoder's because loading requires them
    // to be equal.
    enc_out.assign(size_t(hp.dec_d_model) * size_t(g.T_enc), 0.0f);
    ggml_backend_tensor_get(g.output, enc_out.data(), 0, enc_out.size() * sizeof(float));
    n_enc = g.T_enc;
    return AURALIS_STATUS_OK;
}

auralis_status moonshine_check_clip_length(const MoonshineModel& model, int32_t n_samples, const char* op,
                                           int32_t clip) {
    const int64_t max_ms = model.caps.max_audio_ms, rate = model.caps.sample_rate;
    // Compares products, so no division rounds the limit: at 48500 ms and 16000 Hz, 776000 samples
    // pass and 776001 do not. The widening matters from 2147484 samples on, where the product
    // leaves the 32-bit range. A limit or rate of 0 or less switches the check off.
    if (max_ms <= 0 || rate <= 0 || int64_t{n_samples} * 1000 <= max_ms * rate) return AURALIS_STATUS_OK;
    engine_log(kLogError,
               "%s: %s too long — %.1f s exceed the %.1f s the model supports. Shorten the audio or split it into "
               "segments; see auralis_capabilities.max_audio_ms.",
               op, refused_input(clip).c_str(), double(n_samples) / double(rate), double(max_ms) / 1000.0);
    return AURALIS_STATUS_INPUT_TOO_LONG;
}

auralis_status moonshine_run(auralis_session* base, const float* pcm, int32_t n_samples,
                             const auralis_run_params* /*params: language, task and vocabulary do not apply*/) {
    if (base == nullptr || pcm == nullptr || n_samples <= 0 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The casts assume a session made by moonshine_init_context, which accepts only Moonshine
    // models.
    auto& session = *static_cast<MoonshineSession*>(base);
    const auto& model = *static_cast<const MoonshineModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
    dump_init();
    // Cleared before the length check, so a refused clip does not leave the previous transcript in
    // the session.
    reset_result(&session);
    session.frontend_us = session.encode_us = session.decode_us = 0;
    if (auto s = moonshine_check_clip_length(model, n_samples, kRunPrefix); s) return s;
    const int64_t t0 = ggml_time_us();

    // The order of the next three calls is fixed: encoding sets n_enc, which sizes the cache, and
    // fill_cross then reads enc_out and writes into that cache.
    if (auto s = moonshine_encode(session, model, pcm, n_samples, kRunPrefix, session.enc_out, session.n_enc, nullptr);
        s) {
        return s;
    }
    if (auto s = prepare_cache(session, model, session.n_enc); s) return s;
    if (auto s = fill_cross(session, model); s) return s;
    // Covers the encoder, the cache preparation and the cross pass together, which is why no
    // counter is passed to moonshine_encode.
    session.encode_us = ggml_time_us() - t0;

    const int64_t t1 = ggml_time_us();
    std::vector<int32_t> tokens;
    // The status is held back so that the decode time is recorded for a failed or aborted decode
    // too.
    const auralis_status status = decode(session, model, tokens);
    session.decode_us = ggml_time_us() - t1;
    if (status != AURALIS_STATUS_OK) return status;
    moonshine_store_text(session, model.vocabulary, tokens);
    // The text is stored before this status is formed, so a truncated run still delivers its
    // transcript.
    return stop_status(session);
}

}  // namespace auralis
