/*
 * Turns a list of clips into one result per clip, through the offline run or through a shared
 * decode. In the shared case adapt_clips leaves each clip's adapted frames in an AdaptedBatch, the
 * cache in session.kv is sized by the longest good clip, fill_cross writes the cross rows, and
 * batched_decode then asks a callback for step graphs that read them, so this order must hold. A
 * failed clip keeps its index and slot throughout, so result i belongs to clip i. Results are
 * appended once nothing later can fail, so an error on the way leaves the list empty.
 */
#include "arch/moonshine_streaming/moonshine_streaming_batch.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "arch/moonshine_streaming/moonshine_streaming_adapter.h"
#include "arch/moonshine_streaming/moonshine_streaming_decoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_encoder.h"
#include "arch/moonshine_streaming/moonshine_streaming_model.h"
#include "arch/moonshine_streaming/moonshine_streaming_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/decoding/encdec_loop.h"
#include "family/moonshine/moonshine_batch_parts.h"
#include "runtime/batch_runners.h"

namespace auralis {

namespace {

constexpr const char* kBatchPrefix = "moonshine_streaming run_batch";
constexpr size_t kBatchCrossContextBytes = 8u << 20;
constexpr size_t kStepContextBytes = 16u << 20;
constexpr int kBatchCrossSite = 2163, kStepSite = 2223;
constexpr int32_t kLongestBatchedDecode = 2048;

// What the lockstep road keeps of each clip.
struct AdaptedBatch {
    std::vector<std::vector<float>> adapted;  // T_i * D values
    // Encoder frames T_i of each clip, 0 for one that is not ok; the cross mask is built from
    // these counts.
    std::vector<int32_t> frames;
    std::vector<bool> ok;
    std::vector<auralis_status> status;  // of the clips that are not ok
    // Longest T_i among the ok clips. It sets the slot length in the cross cache, so a failed clip
    // does not widen it.
    int32_t T_max = 0;
    int32_t n_ok = 0;
};

// The lockstep road encodes and adapts with dumps off, so a session that dumps tensors has to take
// the clip-by-clip road to get them. An unknown device kind is treated like the CPU.
bool lockstep(const MoonshineStreamingModel& model, int32_t n) {
    const BackendKind kind = model.devices.primary_kind;
    return n > 1 && kind != BackendKind::kUnknown && kind != BackendKind::kCpu && kind != BackendKind::kAccel &&
           !dump_enabled();
}

// Encodes and adapts every clip; 13 when the abort callback stops it.
auralis_status adapt_clips(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                           const float* const* clips, const int32_t* counts, int32_t n, AdaptedBatch& batch) {
    const MoonshineStreamingHparams& hp = model.hparams;
    batch.adapted.assign(size_t(n), {});
    batch.frames.assign(size_t(n), 0);
    batch.ok.assign(size_t(n), false);
    // The default verdict: a null or empty clip, and one whose encode or adapter fails, keep it.
    // The too-long case replaces it below.
    batch.status.assign(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT);
    for (int32_t i = 0; i < n; ++i) {
        if (session_check_abort(&session)) return AURALIS_STATUS_ABORTED;
        if (clips[i] == nullptr || counts[i] <= 0) continue;
        // The encoder refuses a sample count that is not a multiple of frame_len, so the frame
        // count and the encode both work on the padded clip.
        const std::vector<float> padded = pad_to_frame_multiple(clips[i], counts[i], hp.frame_len);
        const int32_t T = moonshine_streaming_encoder_frames(hp, int64_t(padded.size()));
        // Checked before the encode, so an overlong clip is refused without paying for it. With a
        // limit of 100, T = 100 passes and T = 101 does not.
        if (T > hp.dec_max_position_embeddings) {
            engine_log(kLogError,
                       "moonshine_streaming run_batch: utterance %d input too long - %d encoder frames exceed the "
                       "model's %d-frame limit. See auralis_capabilities.max_audio_ms.",
                       i, T, hp.dec_max_position_embeddings);
            batch.status[size_t(i)] = AURALIS_STATUS_INPUT_TOO_LONG;
            continue;
        }
        std::vector<float> encoded;
        int32_t frames = 0;
        if (moonshine_streaming_encode(session, model, padded.data(), int32_t(padded.size()), false, encoded, frames) !=
                AURALIS_STATUS_OK ||
            frames < 1 ||
            moonshine_streaming_adapter(session, model, encoded.data(), frames, 0, false, batch.adapted[size_t(i)]) !=
                AURALIS_STATUS_OK) {
            // An abort ends the whole batch, while another failure costs just this clip. Its entry
            // in adapted may hold leftovers, which fill_cross skips because ok stays false.
            if (session.aborted) return AURALIS_STATUS_ABORTED;
            continue;
        }
        batch.frames[size_t(i)] = frames;
        batch.ok[size_t(i)] = true;
        batch.T_max = std::max(batch.T_max, frames);
        ++batch.n_ok;
    }
    return AURALIS_STATUS_OK;
}

auralis_status out_of_memory(const char* what) {
    engine_log(kLogError, "%s: %s — out of memory.", kBatchPrefix, what);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// Every clip's cross keys and values, its frames at the start of its slot.
auralis_status fill_cross(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                          const AdaptedBatch& batch, int32_t n) {
    if (auto s = moonshine_streaming_renew(session, kBatchCrossContextBytes, kBatchPrefix, " (cross_kv)"); s) return s;
    MoonshineCrossKvGraph g;
    if (!moonshine_family_cross_kv_batched_graph(g, session.compute_ctx, moonshine_streaming_decoder_view(model),
                                                 session.kv, batch.T_max, n)) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (auto s = moonshine_streaming_allocate(session, model, g.graph, kBatchCrossSite, kBatchPrefix,
                                              "cross_kv graph allocation failed");
        s) {
        return s;
    }
    // Slot i starts at value i * T_max * D. With T_max = 5 and D = 4 a slot is 20 values, so a
    // clip of 3 frames in slot 1 fills values 20 to 31, and 32 to 39 stay zero. The slot of a
    // failed clip is zero throughout.
    const size_t slot = size_t(batch.T_max) * size_t(model.hparams.dec_d_model);
    std::vector<float> frames(size_t(n) * slot, 0.0f);
    for (size_t i = 0; i < size_t(n); ++i) {
        if (batch.ok[i])
            std::copy(batch.adapted[i].begin(), batch.adapted[i].end(), frames.begin() + ptrdiff_t(i * slot));
    }
    ggml_backend_tensor_set(g.encoder_out, frames.data(), 0, frames.size() * sizeof(float));
    if (!moonshine_streaming_compute(session, g.graph, nullptr)) return AURALIS_STATUS_BACKEND_ERROR;
    // Set after the compute has succeeded, so a failed fill does not mark the cache as ready.
    session.kv.cross_ready = true;
    return AURALIS_STATUS_OK;
}

// Uses the session's single-result fields as a work area: a clip's text and times are written
// there and handed out by snapshot_result. The reset comes first and the snapshot last, so one
// clip's text and times do not mix with the next one's.
auralis_batch_result clip_result(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                                 const std::vector<int32_t>& ids, uint8_t reason, int64_t encode_us,
                                 int64_t decode_us) {
    reset_result(&session);
    moonshine_streaming_store_result(session, model.vocabulary, ids, false);
    // A decode that yields no text still gives one empty segment, so the result has at least one.
    if (session.segments.empty()) session.segments.emplace_back();
    session.valid = true;
    session.frontend_us = 0;
    session.encode_us = encode_us;
    session.decode_us = decode_us;
    return snapshot_result(session, moonshine_stop_status(reason));
}

// An error returned from here concerns the whole batch. The error of a single clip goes into its
// own result and the return value stays OK, even when no clip could be encoded.
auralis_status run_lockstep(MoonshineStreamingSession& session, const MoonshineStreamingModel& model,
                            const float* const* clips, const int32_t* counts, int32_t n) {
    const MoonshineStreamingHparams& hp = model.hparams;
    dump_init();
    const int64_t t0 = ggml_time_us();
    AdaptedBatch batch;
    if (auto s = adapt_clips(session, model, clips, counts, n, batch); s) return s;
    const int64_t encode_us = ggml_time_us() - t0;
    if (batch.n_ok == 0) {
        for (int32_t i = 0; i < n; ++i) {
            auralis_batch_result failed;
            failed.status = batch.status[size_t(i)];
            session.batch_results.push_back(std::move(failed));
        }
        return AURALIS_STATUS_OK;
    }
    // The cap on decoder positions per clip, also the size of the self-attention cache: a model
    // with 4096 positions gets 2048, one with 512 gets 512.
    const int32_t K = std::min(hp.dec_max_position_embeddings, kLongestBatchedDecode);
    if (!moonshine_batched_cache(session.kv, model.devices.primary, n, batch.T_max, K, hp.dec_d_model, hp.dec_n_layers,
                                 moonshine_streaming_cache_type(session.kv_type), "moonshine_streaming")) {
        return out_of_memory("batched KV cache allocation failed");
    }
    // The decode clock starts after the cache allocation, so that time is in neither figure.
    // Filling the cross cache and building the step graphs count as decode time.
    const int64_t t1 = ggml_time_us();
    if (auto s = fill_cross(session, model, batch, n); s) return s;
    const std::vector<ggml_fp16_t> mask = moonshine_batch_cross_mask(batch.T_max, batch.frames, batch.ok);
    int32_t window = 0;
    // Builds the step graph for one window capacity. It renews the compute context, so the graph
    // of an earlier window must not be used after a call, and the cross mask has to be uploaded
    // again into the new graph's own tensor. The lambda holds batch, mask and window by reference,
    // which works because batched_decode runs inside this function.
    const EncDecStepBuilder build_step = [&](int32_t capacity, EncDecStepIO& io) -> auralis_status {
        if (auto s = moonshine_streaming_renew(session, kStepContextBytes, kBatchPrefix, " (step)"); s) return s;
        const MoonshineBatchedStepGraph g = moonshine_family_step_batched_graph(
            session.compute_ctx, moonshine_streaming_decoder_view(model), session.kv, capacity, batch.T_max, n, true);
        if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        if (auto s = moonshine_streaming_allocate(session, model, g.graph, kStepSite, kBatchPrefix,
                                                  "step graph allocation failed");
            s) {
            return s;
        }
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        // Remembers the last capacity built for the performance log at the end.
        window = capacity;
        return AURALIS_STATUS_OK;
    };
    const std::vector<int32_t> prompt{hp.decoder_start_token_id};
    std::vector<std::vector<int32_t>> outputs(static_cast<size_t>(n));
    std::vector<uint8_t> reasons;
    if (auto s = batched_decode(session, session.sched, build_step, prompt, 1, moonshine_streaming_first_window(K), K,
                                K, hp.eos_token_id, n, batch.ok, outputs, nullptr, &reasons, kBatchPrefix);
        s) {
        return s;
    }
    const int64_t decode_us = ggml_time_us() - t1;
    // Counts the clips that ended because the position budget ran out. A clip stopped for
    // repetition also marks the session truncated, but is not part of the warning's count.
    int32_t capped = 0;
    for (size_t i = 0; i < size_t(n); ++i) {
        capped += batch.ok[i] && reasons[i] == kStopBudget ? 1 : 0;
        if (batch.ok[i] && reasons[i] == kStopRepetition) session.truncated = true;
    }
    if (capped > 0) {
        session.truncated = true;
        engine_log(kLogWarning,
                   "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
                   "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. "
                   "See auralis_capabilities.max_audio_ms.",
                   capped, n, K);
    }
    // The good clips split the measured times evenly in whole microseconds: 100 over 3 clips gives
    // 33 each and the remainder is dropped. Failed clips take no share.
    const int64_t share = std::max(1, batch.n_ok);
    for (size_t i = 0; i < size_t(n); ++i) {
        if (!batch.ok[i]) {
            auralis_batch_result failed;
            failed.status = batch.status[i];
            session.batch_results.push_back(std::move(failed));
            continue;
        }
        session.batch_results.push_back(
            clip_result(session, model, outputs[i], reasons[i], encode_us / share, decode_us / share));
    }
    if (env_flag("AURALIS_PERF_DEBUG")) {
        engine_log(kLogDebug,
                   "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms "
                   "(serial x%d)  decode=%.1fms (batched)",
                   n, batch.T_max, window, K, double(encode_us) / 1000.0, n, double(decode_us) / 1000.0);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace

// Doubles from 1 while the next value still fits: K = 50 goes 1, 2, 4, 8, 16, 32 and stops because
// 64 exceeds 50. A K below 1 comes back unchanged, since the loop's starting value of 1 would
// already exceed it.
int32_t moonshine_streaming_first_window(int32_t K) {
    if (K >= 64) return 64;
    if (K < 1) return K;
    int32_t window = 1;
    while (window * 2 <= K) window *= 2;
    return window;
}

auralis_status moonshine_streaming_run_batch(auralis_session* base, const float* const* clips, const int32_t* counts,
                                             int32_t n, const auralis_run_params* params) {
    if (base == nullptr || clips == nullptr || counts == nullptr || n <= 0 || base->model == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    // The casts are unchecked, so this hook must be reached only with a session and model of this
    // architecture.
    auto& session = *static_cast<MoonshineStreamingSession*>(base);
    const auto& model = *static_cast<const MoonshineStreamingModel*>(base->model);
    if (model.devices.backends.empty()) return AURALIS_STATUS_INVALID_ARGUMENT;
    session.batch_results.clear();
    if (!lockstep(model, n)) {
        return run_batch_list(base, clips, counts, n, [&](const float* samples, int32_t count) {
            return moonshine_streaming_run(base, samples, count, params);
        });
    }
    // run_lockstep passes session.sched to batched_decode, so the scheduler has to exist before it
    // starts.
    if (auto s = moonshine_streaming_ensure_sched(session, model); s) return s;
    return run_lockstep(session, model, clips, counts, n);
}

}  // namespace auralis
