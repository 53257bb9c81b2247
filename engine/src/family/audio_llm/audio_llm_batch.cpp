/*
 * Carries several clips through one run: features are computed in parallel, prompts are laid out
 * in slots of equal length, and results are split back into one record per clip. A clip that is
 * not live keeps its index and an unfilled slot and is passed over instead of ending the batch.
 * Arrays indexed by clip therefore line up from the first stage to the last.
 */
#include "family/audio_llm/audio_llm_batch.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/kv_cache.h"
#include "blocks/causal_lm/prefill_mask.h"
#include "family/audio_llm/lm_batched_decode.h"

namespace auralis {

namespace {

constexpr int32_t kFeatureWorkersByDefault = 8;

void lay_out_clip(const BatchedPromptClip& clip, int32_t b, int32_t hidden, BatchedPrompts& p) {
    // Prompts start at the front of their slot, so shorter ones are padded on the right. With T =
    // 5, clip 1 with 3 ids fills rows 5 to 7, and its last_idx is 2, counted within the slot.
    const size_t first = size_t(b) * size_t(p.T);
    const std::vector<int32_t>& ids = *clip.ids;
    std::copy(ids.begin(), ids.end(), p.ids.begin() + std::ptrdiff_t(first));
    p.last_idx[size_t(b)] = ids.empty() ? 0 : int32_t(ids.size()) - 1;
    if (clip.audio == nullptr || hidden < 1) return;
    size_t rows = clip.audio->size() / size_t(hidden);
    // Places only rows that have both data and a position; a surplus on either side is ignored.
    if (clip.audio_positions != nullptr) rows = std::min(rows, clip.audio_positions->size());
    for (size_t k = 0; k < rows; ++k) {
        const size_t at =
            clip.audio_positions != nullptr ? size_t((*clip.audio_positions)[k]) : size_t(clip.audio_offset) + k;
        const size_t row = first + at;
        // Clearing keep and filling dense belong together: inject_audio_dense multiplies the token
        // embedding away and adds the audio row in its place.
        p.keep[row] = 0.0f;
        std::memcpy(&p.dense[row * size_t(hidden)], clip.audio->data() + k * size_t(hidden),
                    size_t(hidden) * sizeof(float));
    }
}

}  // namespace

ClipFeatures clip_features(const MelFrontend& frontend, const float* const* samples, const int32_t* counts,
                           int32_t n_clips, int32_t n_threads) {
    ClipFeatures f;
    const size_t n = size_t(std::max(n_clips, 0));
    // Sized before the workers start, so each call writes only its own clip's entries.
    f.mel.assign(n, {});
    f.frames.assign(n, 0);
    f.live.assign(n, 0);
    const int64_t start = ggml_time_us();
    const int32_t workers = n_threads > 0 ? n_threads : cpu_thread_budget(kFeatureWorkersByDefault);
    parallel_run(n_clips, workers, [&](int32_t i) {
        const size_t c = size_t(i);
        // Leaves live at 0 and returns true, as after a failed computation: a bad clip is reported
        // through live, not through the return value.
        if (samples[c] == nullptr || counts[c] <= 0) return true;
        int32_t mels = 0;
        const auralis_status s = frontend.compute(samples[c], size_t(counts[c]), f.mel[c], mels, f.frames[c], 1, 0);
        f.live[c] = s == AURALIS_STATUS_OK ? 1 : 0;
        return true;
    });
    f.elapsed_us = ggml_time_us() - start;
    return f;
}

BatchedPrompts batched_prompts(const std::vector<BatchedPromptClip>& clips, int32_t hidden) {
    BatchedPrompts p;
    p.B = int32_t(clips.size());
    for (const BatchedPromptClip& c : clips) {
        // Only live clips set the slot length, so a dead one cannot widen the batch.
        if (c.live && c.ids != nullptr) p.T = std::max(p.T, int32_t(c.ids->size()));
    }
    const size_t rows = size_t(p.T) * size_t(p.B);
    // These defaults suit padding and dead slots: id 0, its embedding kept, nothing added.
    p.ids.assign(rows, 0);
    p.keep.assign(rows, 1.0f);
    p.dense.assign(rows * size_t(std::max(hidden, 0)), 0.0f);
    p.last_idx.assign(size_t(p.B), 0);
    p.kv_idx.resize(rows);
    p.positions.resize(size_t(p.T));
    for (int32_t t = 0; t < p.T; ++t) p.positions[size_t(t)] = t;
    // The cache index restarts with each clip: T = 3 and B = 2 give 0 1 2 0 1 2. With T = 0 there
    // are no rows, so the modulo is not reached.
    for (size_t r = 0; r < rows; ++r) p.kv_idx[r] = int64_t(r % size_t(p.T));
    if (p.T > 0) {
        p.mask.resize(size_t(p.T) * size_t(p.T));
        build_prefill_mask(p.mask.data(), p.T, p.T, 0);
    }
    for (int32_t b = 0; b < p.B; ++b) {
        const BatchedPromptClip& c = clips[size_t(b)];
        if (c.live && c.ids != nullptr) lay_out_clip(c, b, hidden, p);
    }
    return p;
}

ggml_tensor* inject_audio_dense(ggml_context* ctx, ggml_tensor* embedded, ggml_tensor* keep, ggml_tensor* dense) {
    // A text row passes as x * 1 + 0 and an audio row as x * 0 + audio, so the graph stays the
    // same wherever the audio lies.
    return ggml_add(ctx, ggml_mul(ctx, embedded, keep), dense);
}

bool ensure_lm_kv_batched(LmBatchedKv& kv, ggml_backend_t backend, int32_t positions, int32_t sequences,
                          int32_t n_head_kv, int32_t head_dim, int32_t n_layer, int32_t kv_type, const char* who) {
    // The shape must match exactly, whereas ensure_lm_kv also keeps a larger cache.
    if (kv.cache.k != nullptr && kv.cache.buffer != nullptr && kv.sequences == sequences && kv.positions == positions) {
        ggml_backend_buffer_clear(kv.cache.buffer, 0);
        kv.cache.n_used = 0;
        kv.cache.n_valid = 0;
        return true;
    }
    kv_cache_free(kv.cache);
    // Stays zero until the new cache exists, so a failed allocation leaves no old shape on record.
    kv.sequences = kv.positions = 0;
    if (!kv_init_batched(kv.cache, backend, positions, n_head_kv, head_dim, n_layer, sequences, kv_type)) return false;
    kv.sequences = sequences;
    kv.positions = positions;
    engine_log(kLogDebug, "%s: batched KV cache made for %d sequences of %d positions", who, sequences, positions);
    return true;
}

void finish_batched_clips(auralis_session& session, const std::vector<uint8_t>& live,
                          const std::vector<int32_t>& statuses, const std::vector<uint8_t>& stop_reasons,
                          const BatchedClipTimings& timings, const FillClipResult& fill) {
    const int64_t valid = std::max<int64_t>(1, std::count(live.begin(), live.end(), uint8_t{1}));
    session.batch_results.clear();
    for (size_t i = 0; i < live.size(); ++i) {
        auralis_batch_result record;
        if (live[i] == 0) {
            // A dead clip still gets a record, so batch_results[i] belongs to clip i.
            record.status = statuses[i];
            session.batch_results.push_back(std::move(record));
            continue;
        }
        fill(int32_t(i), record);
        // Runs after fill, so the status and times set from here on replace those fill may have
        // written. A missing reason counts as a normal end.
        const uint8_t reason = i < stop_reasons.size() ? stop_reasons[i] : uint8_t{kLmStopEndOfSequence};
        record.status = reason == kLmStopRepetition ? AURALIS_STATUS_OUTPUT_REPETITION
                        : reason == kLmStopBudget   ? AURALIS_STATUS_OUTPUT_TRUNCATED
                                                    : AURALIS_STATUS_OK;
        if (reason != kLmStopEndOfSequence) session.truncated = true;
        // Stage times cover the whole batch and are shared evenly, rounded down: 100 us over 3
        // live clips is 33 each.
        record.frontend_us = timings.frontend_us / valid;
        record.encode_us = timings.encode_us / valid;
        record.decode_us = timings.decode_us / valid;
        session.batch_results.push_back(std::move(record));
    }
}

}  // namespace auralis
