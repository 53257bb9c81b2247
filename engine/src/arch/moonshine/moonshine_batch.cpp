/*
 * Transcribes several clips in one call, either by handing them one after another to the
 * single-clip run or by decoding them together. The joint path encodes each clip separately, pads
 * the results to the longest, computes the cross-attention cache for all of them in one graph, and
 * then steps the decoder over the whole batch. A clip keeps its index throughout, in the encoder
 * outputs, cache, mask, tokens and results, even when it could not be encoded. The session's
 * compute context and scheduler are reused from stage to stage, so each graph must be finished
 * with before the next is built.
 */
#include "arch/moonshine/moonshine_batch.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/moonshine/moonshine_decoder.h"
#include "arch/moonshine/moonshine_model.h"
#include "arch/moonshine/moonshine_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/decoding/encdec_loop.h"
#include "family/moonshine/moonshine_batch_parts.h"
#include "runtime/batch_runners.h"
#include "runtime/compute_pass.h"
#include "runtime/devices.h"

namespace auralis {

namespace {

constexpr const char* kBatchPrefix = "moonshine run_batch";
// Context sizes in bytes: 8 MiB for the cross graph and 16 MiB for a step graph.
constexpr size_t kCrossContextBytes = 8u << 20;
constexpr size_t kStepContextBytes = 16u << 20;

auralis_status out_of_memory(const char* what) {
    engine_log(kLogError, "%s: %s — out of memory.", kBatchPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// What the batched road keeps for one batch.
struct EncodedBatch {
    // One flat buffer per clip, frame after frame; it stays empty for a clip that was skipped
    // before encoding.
    std::vector<std::vector<float>> enc_outs;
    std::vector<int32_t> n_encs;
    std::vector<bool> encoded;
    std::vector<int32_t> statuses;  // the record's status of a clip not encoded
    // The longest encoded clip, in encoder frames; it sets the padded length for the cache, the
    // cross graph and the mask.
    int32_t T_max = 0;
    int32_t n_encoded = 0;
    int64_t encode_us = 0;
};

// Encodes every usable clip; a clip too long for the model gets 17 from its
// count, before its encoder reads it. 13 when the abort callback stops it.
auralis_status encode_clips(MoonshineSession& session, const MoonshineModel& model, const float* const* pcm,
                            const int32_t* n_samples, int32_t n, EncodedBatch& batch) {
    // Every list gets one entry per clip up front, so a `continue` below leaves a complete record
    // behind: no frames, not encoded, and a status to report.
    batch.enc_outs.assign(size_t(n), {});
    batch.n_encs.assign(size_t(n), 0);
    batch.encoded.assign(size_t(n), false);
    batch.statuses.assign(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT);
    for (int32_t i = 0; i < n; ++i) {
        // Checked before each clip, so an abort takes effect between encodes. It ends the whole
        // batch, unlike an unusable clip, which is only passed over.
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        if (pcm[i] == nullptr || n_samples[i] <= 0) continue;
        if (auto s = moonshine_check_clip_length(model, n_samples[i], kBatchPrefix, i); s) {
            batch.statuses[size_t(i)] = s;
            continue;
        }
        int32_t frames = 0;
        const auralis_status s = moonshine_encode(session, model, pcm[i], n_samples[i], "moonshine encode",
                                                  batch.enc_outs[size_t(i)], frames, &batch.encode_us);
        if (s != AURALIS_STATUS_OK || frames <= 0) continue;
        // Frame count, flag, maximum and total change together, and only for a clip with output.
        // Encoded lengths of 80, 120 and 100 give T_max = 120 and n_encoded = 3.
        batch.n_encs[size_t(i)] = frames;
        batch.encoded[size_t(i)] = true;
        batch.T_max = std::max(batch.T_max, frames);
        ++batch.n_encoded;
    }
    return AURALIS_STATUS_OK;
}

// The cache is sized for all n clips, including those not encoded, so that the cache slot of a
// clip is its index in the batch. T_max bounds the cross part and max_n_kv the self-attention
// part.
auralis_status prepare_batched_cache(MoonshineSession& session, const MoonshineModel& model, int32_t n, int32_t T_max,
                                     int32_t max_n_kv) {
    const MoonshineHparams& hp = model.hparams;
    if (!moonshine_batched_cache(session.kv, model.devices.primary, n, T_max, max_n_kv, hp.dec_d_model, hp.dec_n_layers,
                                 moonshine_cache_type(session.kv_type), "moonshine")) {
        return out_of_memory("batched KV cache allocation failed");
    }
    return AURALIS_STATUS_OK;
}

// Expects session.sched to exist already. The reset releases the previous graph's assignments, so
// tensors of an earlier graph must not be read after this call.
auralis_status allocate(MoonshineSession& session, ggml_cgraph* graph, const char* what) {
    ggml_backend_sched_reset(session.sched);
    if (!sched_alloc_logged(session.sched, graph, kBatchPrefix, 0, -1)) return out_of_memory(what);
    return AURALIS_STATUS_OK;
}

// All clips' cross keys and values in one graph, each clip's frames at its
// own offset and zeros past its end.
auralis_status fill_batched_cross(MoonshineSession& session, const MoonshineModel& model, const EncodedBatch& batch,
                                  int32_t n) {
    if (!new_compute_ctx(&session, kCrossContextBytes))
        return out_of_memory("compute context allocation failed (cross_kv)");
    MoonshineCrossKvGraph g;
    if (!moonshine_cross_kv_batched_graph(g, session.compute_ctx, model.weights, model.hparams, session.kv, batch.T_max,
                                          n)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = allocate(session, g.graph, "cross_kv graph allocation failed"); s) return s;
    // The stride of one clip in the padded buffer. With T_max = 120 and d = 288 it is 34560
    // floats, so clip 2 starts at 69120.
    const size_t d = size_t(model.hparams.dec_d_model), clip = size_t(batch.T_max) * d;
    // Zero-filled first, so the tail of a short clip and the whole slot of a clip that was not
    // encoded hold zeros. The cross mask later tells the decoder which frames count.
    std::vector<float> frames(size_t(n) * clip, 0.0f);
    for (size_t i = 0; i < size_t(n); ++i) {
        if (batch.encoded[i]) std::copy(batch.enc_outs[i].begin(), batch.enc_outs[i].end(), frames.begin() + i * clip);
    }
    ggml_backend_tensor_set(g.encoder_out, frames.data(), 0, frames.size() * sizeof(float));
    default_thread_count(session.sched, session.n_threads);
    if (ggml_backend_sched_graph_compute(session.sched, g.graph) != GGML_STATUS_SUCCESS) {
        return AURALIS_STATUS_BACKEND_ERROR;
    }
    // Set only after a successful compute, so a failed graph does not mark the cache as filled.
    session.kv.cross_ready = true;
    return AURALIS_STATUS_OK;
}

// Uses the session as a workspace: clear it, store one clip's text and times, then take a
// snapshot. The reset must come first, or the text of the clip before could carry over. The stop
// reason becomes the status of that clip alone.
auralis_batch_result clip_result(MoonshineSession& session, const MoonshineModel& model,
                                 const std::vector<int32_t>& tokens, uint8_t reason, int64_t encode_us,
                                 int64_t decode_us) {
    reset_result(&session);
    moonshine_store_text(session, model.vocabulary, tokens);
    session.valid = true;
    session.frontend_us = 0;
    session.encode_us = encode_us;
    session.decode_us = decode_us;
    return snapshot_result(session, moonshine_stop_status(reason));
}

auralis_status run_batched(MoonshineSession& session, const MoonshineModel& model, const float* const* pcm,
                           const int32_t* n_samples, int32_t n) {
    const MoonshineHparams& hp = model.hparams;
    session.batch_results.clear();
    dump_init();
    EncodedBatch batch;
    if (auto s = encode_clips(session, model, pcm, n_samples, n, batch); s) return s;
    // With no encoded clip T_max is 0 and there is nothing to decode. The call still succeeds, and
    // each clip's own record tells why it has no text.
    if (batch.n_encoded == 0) {
        session.batch_results.assign(size_t(n), {});
        for (size_t i = 0; i < size_t(n); ++i) session.batch_results[i].status = batch.statuses[i];
        return AURALIS_STATUS_OK;
    }
    const int32_t max_n_kv = moonshine_step_kv_length(hp);
    if (auto s = prepare_batched_cache(session, model, n, batch.T_max, max_n_kv); s) return s;

    // Started before the cross graph, so the decode time includes filling the cross cache as well
    // as the steps.
    const int64_t t1 = ggml_time_us();
    if (auto s = fill_batched_cross(session, model, batch, n); s) return s;
    // The mask depends on the clips and not on the step capacity, so it is built once and uploaded
    // into each step graph.
    const std::vector<ggml_fp16_t> mask = moonshine_batch_cross_mask(batch.T_max, batch.n_encs, batch.encoded);
    // The decode loop calls this when it needs a step graph for a given capacity. Each call
    // replaces the compute context, which ends the previous step graph, and `io` then carries the
    // new graph's tensors back to the loop.
    const EncDecStepBuilder build_step = [&](int32_t capacity, EncDecStepIO& io) -> auralis_status {
        if (!new_compute_ctx(&session, kStepContextBytes))
            return out_of_memory("compute context allocation failed (step)");
        const MoonshineBatchedStepGraph g = moonshine_step_batched_graph(session.compute_ctx, model.weights, hp,
                                                                         session.kv, capacity, batch.T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        if (auto s = allocate(session, g.graph, "step graph allocation failed"); s) return s;
        // Must follow the allocation, and is repeated for every new graph because its mask tensor
        // starts without content.
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return AURALIS_STATUS_OK;
    };
    // Each clip starts from the same single token, so the prompt has the same length across the
    // batch.
    const std::vector<int32_t> prompt{hp.decoder_start_token_id};
    std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
    std::vector<uint8_t> reasons;
    if (auto s = batched_decode(session, session.sched, build_step, prompt, 1, max_n_kv, hp.dec_max_position_embeddings,
                                max_n_kv, hp.eos_token_id, n, batch.encoded, outputs, nullptr, &reasons);
        s) {
        return s;
    }
    const int64_t decode_us = ggml_time_us() - t1;

    // A reason of 0 is a normal end; other values count as cut short. Reasons {0, 1, 0, 2} give 2
    // stopped clips.
    const int32_t stopped = int32_t(std::count_if(reasons.begin(), reasons.end(), [](uint8_t r) { return r != 0; }));
    if (stopped > 0) {
        session.truncated = true;
        engine_log(kLogWarning,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or "
                   "began repeating before end-of-stream; those transcripts may be incomplete. This model is intended "
                   "for short utterances. See auralis_capabilities.max_audio_ms.",
                   stopped, n, hp.dec_max_position_embeddings);
    }
    // Time is split evenly over the encoded clips, as the batched steps have no time per clip.
    // With 3 encoded clips, 900000 us of encoding is reported as 300000 us each; the division
    // drops any remainder.
    const int64_t share = std::max(1, batch.n_encoded);
    for (size_t i = 0; i < size_t(n); ++i) {
        // A clip that was not encoded still gets a record at its place, so result i belongs to
        // input clip i.
        if (!batch.encoded[i]) {
            auralis_batch_result failed;
            failed.status = batch.statuses[i];
            session.batch_results.push_back(std::move(failed));
            continue;
        }
        session.batch_results.push_back(
            clip_result(session, model, outputs[i], reasons[i], batch.encode_us / share, decode_us / share));
    }
    if (env_flag("AURALIS_PERF_DEBUG")) {
        engine_log(kLogDebug,
                   "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms "
                   "(batched)",
                   n, batch.T_max, max_n_kv, double(batch.encode_us) / 1000.0, n, double(decode_us) / 1000.0);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status moonshine_run_batch(auralis_session* base, const float* const* pcm, const int32_t* n_samples,
                                   int32_t n_clips, const auralis_run_params* params) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n_clips <= 0 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auto& session = *static_cast<MoonshineSession*>(base);
    const auto& model = *static_cast<const MoonshineModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    dump_init();
    // A single clip has nothing to share a step with, so it takes the ordinary run, as do models
    // whose decoder is stepped on the host.
    if (n_clips == 1 || moonshine_host_stepped(model)) {
        return run_batch_list(base, pcm, n_samples, n_clips, [&](const float* samples, int32_t count) {
            return moonshine_run(base, samples, count, params);
        });
    }
    return run_batched(session, model, pcm, n_samples, n_clips);
}

}  // namespace auralis
