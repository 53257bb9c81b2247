/*
 * Transcribes several clips as one batch: features in parallel, encoders in turn, then one padded
 * cross-attention pass and a shared greedy loop. BatchClips carries each stage's per-clip output
 * to the next, and its ready flag says whether a clip still takes part. A clip that drops out
 * keeps its slot, so index i means the same clip in the cache, the masks and the results. The
 * order of stages matters: the longest encoder output sizes the cache, and the cross pass fills it
 * before the first decode step. A serial path hands each clip to a single-run hook instead.
 */
#include "family/encdec/encdec_batch.h"

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>

#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/decoding/encdec_loop.h"
#include "family/encdec/encdec_cache.h"
#include "family/encdec/encdec_graphs.h"
#include "runtime/batch_runners.h"
#include "runtime/compute_pass.h"

namespace auralis {

namespace {

constexpr size_t kCrossKvContextBytes = 8388608;
constexpr size_t kStepContextBytes = 16777216;
constexpr int32_t kFirstWindow = 64;
constexpr int32_t kDefaultFrontendThreads = 8;

// The per-clip state of one batch, indexed by clip.
struct BatchClips {
    // Every clip starts as an invalid argument, so one that drops out at any stage without a more
    // specific status reports that one.
    explicit BatchClips(int32_t n)
        : mels(size_t(n)),
          frames(size_t(n), 0),
          ready(size_t(n), 0),
          status(size_t(n), AURALIS_STATUS_INVALID_ARGUMENT),
          encoded(size_t(n)),
          T_enc(size_t(n), 0),
          ids(size_t(n)) {}

    size_t size() const { return mels.size(); }

    std::vector<std::vector<float>> mels;
    std::vector<int32_t> frames;
    std::vector<uint8_t> ready;  // bytes: the front-end workers set their own clip's flag
    // Written only for refused clips; a decoded clip's status is worked out from its stop reason
    // instead.
    std::vector<auralis_status> status;
    std::vector<std::vector<float>> encoded;  // [H, T_enc] of each encoded clip
    std::vector<int32_t> T_enc;
    std::vector<std::vector<int32_t>> ids;
    // Stays empty until the decode fills it, which is why append_results checks its size before
    // indexing.
    std::vector<uint8_t> stop;  // the decode's stop reason of each clip
};

struct BatchTimes {
    int64_t frontend_us = 0;
    int64_t encode_us = 0;
    int64_t decode_us = 0;
};

// The log-mel features of every clip with samples, one single-threaded front
// end per worker. A clip too long for the model gets 17 from its count and no
// features; a clip whose front end fails stays not ready.
void compute_batch_features(const EncDecSession& s, const EncDecModel& m, const float* const* samples,
                            const int32_t* counts, BatchClips& clips, BatchTimes& times) {
    // Length refusals are settled before the workers start, so the workers only read the status
    // array.
    for (size_t i = 0; i < clips.size(); ++i) {
        if (samples[i] != nullptr &&
            check_clip_length(m, counts[i], m.traits->batch_op, int32_t(i)) != AURALIS_STATUS_OK) {
            clips.status[i] = AURALIS_STATUS_INPUT_TOO_LONG;
        }
    }
    const int32_t threads = s.n_threads > 0 ? s.n_threads : cpu_thread_budget(kDefaultFrontendThreads);
    const int64_t start = ggml_time_us();
    parallel_run(int32_t(clips.size()), threads, [&](int32_t i) {
        const size_t c = size_t(i);
        // A skipped clip returns true like a finished one: its trouble is kept in the per-clip
        // state and not reported to the runner.
        if (samples[i] == nullptr || counts[i] <= 0 || clips.status[c] == AURALIS_STATUS_INPUT_TOO_LONG) return true;
        int32_t n_mels = 0, n_frames = 0;
        const auralis_status status =
            m.mel->compute(samples[i], size_t(counts[i]), clips.mels[c], n_mels, n_frames, 1, 0);
        if (status == AURALIS_STATUS_OK && n_frames > 0) {
            clips.frames[c] = n_frames;
            // Workers write to neighbouring elements at the same time. Separate bytes allow that,
            // while a vector<bool> would pack the flags into shared words and make these writes
            // race.
            clips.ready[c] = 1;
        }
        return true;
    });
    // Wall time of the whole parallel section, not the sum of the workers' times.
    times.frontend_us = ggml_time_us() - start;
}

// The encoder of each ready clip in turn, its output kept on the host. A clip
// whose encoder fails stays at 1. 13 when the abort callback stops the batch.
auralis_status encode_batch(EncDecSession& s, const EncDecModel& m, BatchClips& clips, BatchTimes& times,
                            int32_t* T_max) {
    *T_max = 0;
    for (size_t i = 0; i < clips.size(); ++i) {
        // Asked ahead of every clip, ready or not, so an abort ends the batch before the next
        // encoder starts.
        if (session_check_abort(&s)) return AURALIS_STATUS_ABORTED;
        if (clips.ready[i] == 0) continue;
        // encode_features is given only a frame count, so the clip's features have to sit in the
        // session's mel buffer first. The swap moves them there without a copy.
        s.mel.swap(clips.mels[i]);
        int32_t t = 0;
        const auralis_status status = encode_features(s, m, clips.frames[i], &t);
        if (status != AURALIS_STATUS_OK || t < 1) {
            // Clearing the flag keeps the clip out of the cross pass, the decode and the time
            // shares, while its slot stays in place.
            clips.ready[i] = 0;
            continue;
        }
        times.encode_us += s.encode_us;
        // Takes the output out of the session by swap, before the next clip's encoder can write
        // over it.
        clips.encoded[i].swap(s.encoder_host);
        clips.T_enc[i] = t;
        *T_max = std::max(*T_max, t);
    }
    return AURALIS_STATUS_OK;
}

// Keeps the session's cache when it has this batch's shape (cleared), else
// makes a new one.
auralis_status prepare_batch_cache(EncDecSession& s, const EncDecModel& m, int32_t n, int32_t T_max, int32_t kv_cap) {
    EncDecKvCache& cache = s.cache;
    // The shape must match exactly, and even a larger cache is freed: a batch of 8 clips with
    // T_max 400 does not reuse a cache made for 8 clips at 500.
    if (cache.buffer != nullptr && (cache.n_seq != n || cache.T_enc != T_max || cache.n_ctx != kv_cap)) {
        enc_dec_kv_free(cache);
    }
    if (cache.buffer != nullptr) {
        // Brings a kept cache to the state of a new one. cross_ready has to drop because the cross
        // rows still belong to the previous batch's audio.
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.n_past = cache.n_used = 0;
        cache.cross_ready = false;
        return AURALIS_STATUS_OK;
    }
    if (encdec_kv_cache(cache, m.devices.primary, kv_cap, T_max, m.hp.dec_hidden, m.hp.dec_n_layers, n,
                        encdec_cache_type(s.kv_type), m.traits->name)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError,
               "%s: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers x %d batch) — out "
               "of memory. Lower auralis_session_params.n_ctx or the batch size.",
               m.traits->batch_op, kv_cap, T_max, m.hp.dec_hidden, m.hp.dec_n_layers, n);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

// The cross keys and values of every clip in one graph; a clip without an
// encoder output reads zeros.
auralis_status compute_batch_cross_kv(EncDecSession& s, const EncDecModel& m, const BatchClips& clips, int32_t T_max) {
    const char* op = m.traits->batch_op;
    const int32_t n = int32_t(clips.size());
    // A status tests as true when it is not OK (0), so each guard of this form returns the first
    // failure.
    if (auto st = fresh_context(s, kCrossKvContextBytes, op, "cross_kv"); st) return st;
    const CrossKvGraph g = build_cross_kv_graph(s.compute_ctx, m, s.cache, T_max, n);
    if (g.graph == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (auto st = allocate_encdec_graph(s, m, g.graph, op); st) return st;
    // Each clip owns a block of T_max rows. With T_max 500 and hidden size 1024 a block is 512000
    // floats, so clip 2 starts at float 1024000. A shorter clip leaves zeros at the end of its
    // block, which cross_mask hides from the decoder.
    const size_t block = size_t(T_max) * size_t(m.hp.dec_hidden);
    std::vector<float> padded(size_t(n) * block, 0.0f);
    for (size_t i = 0; i < clips.size(); ++i) {
        if (clips.ready[i] != 0)
            std::copy(clips.encoded[i].begin(), clips.encoded[i].end(), padded.begin() + i * block);
    }
    // The upload has to follow the allocation, since the input tensor has no memory before it.
    ggml_backend_tensor_set(g.encoder_out, padded.data(), 0, padded.size() * sizeof(float));
    if (auto st = compute_graph(&s, g.graph, op, "cross_kv compute", nullptr); st) return st;
    // Set only once the compute has succeeded; after a failure the flag stays false.
    s.cache.cross_ready = true;
    return AURALIS_STATUS_OK;
}

// Row i lets clip i see its own encoder frames; a clip without them sees the
// first (zero) frame, so that its row of the softmax stays finite.
std::vector<ggml_fp16_t> cross_mask(const BatchClips& clips, int32_t T_max) {
    // Minus infinity added to an attention score gives the frame zero weight after the softmax.
    // With T_max 4 and three clips of 4, no and 2 encoder frames, the rows open 4, 1 and 2 frames
    // and block the rest.
    std::vector<ggml_fp16_t> mask(clips.size() * size_t(T_max), ggml_fp32_to_fp16(-INFINITY));
    for (size_t i = 0; i < clips.size(); ++i) {
        const int32_t visible = std::min(T_max, clips.ready[i] != 0 ? clips.T_enc[i] : 1);
        std::fill_n(mask.begin() + std::ptrdiff_t(i * size_t(T_max)), visible, ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

// Builds the batched step graph over n_kv cache positions for the loop.
EncDecStepBuilder step_builder(EncDecSession& s, const EncDecModel& m, int32_t T_max, int32_t n,
                               const std::vector<ggml_fp16_t>& mask) {
    // The session, the model and the mask are captured by reference, so they must outlive the
    // returned builder. Each call builds a graph for its own window and overwrites io, so handles
    // from an earlier call must not be kept.
    return [&s, &m, T_max, n, &mask](int32_t n_kv, EncDecStepIO& io) -> auralis_status {
        const char* op = m.traits->batch_op;
        if (auto st = fresh_context(s, kStepContextBytes, op, "step"); st) return st;
        const BatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m, s.cache, n_kv, T_max, n, s.dec_flash);
        if (g.graph == nullptr || g.argmax == nullptr) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        if (auto st = allocate_encdec_graph(s, m, g.graph, op); st) return st;
        // The mask does not depend on n_kv, but each new graph has its own input tensor, so it is
        // uploaded again.
        ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        io = {g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
        return AURALIS_STATUS_OK;
    };
}

// Whatever is neither a repetition nor the end of the stream counts as truncated.
auralis_status stop_status(uint8_t reason) {
    if (reason == kStopRepetition) return AURALIS_STATUS_OUTPUT_REPETITION;
    return reason == kStopEndOfStream ? AURALIS_STATUS_OK : AURALIS_STATUS_OUTPUT_TRUNCATED;
}

// One result per clip: a decoded clip's transcript with an equal share of
// the batch's times, any other clip its status alone.
void append_results(EncDecSession& s, const EncDecModel& m, const BatchClips& clips, const TranscriptForm& form,
                    const BatchTimes& times) {
    // Only decoded clips share the times: 900 ms of encoding over 3 ready clips out of 4 gives
    // each of the three 300 ms. The integer division drops the remainder.
    const int64_t decoded = std::max<int64_t>(1, std::count(clips.ready.begin(), clips.ready.end(), uint8_t(1)));
    bool any_stopped_early = false;
    for (size_t i = 0; i < clips.size(); ++i) {
        auralis_batch_result result;
        result.status = clips.status[i];
        if (clips.ready[i] != 0) {
            // The session's single result serves as scratch space: reset, filled for this clip,
            // then copied out by the snapshot. Without the reset, one clip's output could carry
            // over into the next.
            reset_result(&s);
            finish_transcript(s, m, ggml_time_us(), clips.ids[i], form);
            const uint8_t reason = i < clips.stop.size() ? clips.stop[i] : uint8_t(kStopEndOfStream);
            any_stopped_early = any_stopped_early || reason != kStopEndOfStream;
            result = snapshot_result(s, stop_status(reason));
            result.frontend_us = times.frontend_us / decoded;
            result.encode_us = times.encode_us / decoded;
            result.decode_us = times.decode_us / decoded;
        }
        s.batch_results.push_back(std::move(result));
    }
    reset_result(&s);
    // Covers repetition as well as truncation: a single clip with either stop reason sets it for
    // the whole batch. It is written after the reset so that the reset cannot undo it.
    s.truncated = any_stopped_early;
}

// The count printed after "serial" is the batch size, so it includes clips that never reached the
// encoder.
void log_batch_times(const EncDecModel& m, int32_t n, int32_t T_max, int32_t kv_cap, int32_t prompt,
                     const BatchTimes& t) {
    if (!env_flag("AURALIS_PERF_DEBUG")) return;
    engine_log(kLogDebug,
               "%s: n=%d T_enc_max=%d kv_cap=%d prompt=%d  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
               "decode=%.1fms (batched)",
               m.traits->batch_op, n, T_max, kv_cap, prompt, double(t.frontend_us) / 1000.0,
               double(t.encode_us) / 1000.0, n, double(t.decode_us) / 1000.0);
}

}  // namespace

bool batch_arguments_ok(const auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n) {
    if (session == nullptr || samples == nullptr || counts == nullptr || n <= 0 || session->model == nullptr) {
        return false;
    }
    // The static_cast is not checked at run time, so the session must belong to this family.
    const auto& model = *static_cast<const EncDecModel*>(session->model);
    return !model.devices.backends.empty() && model.mel != nullptr;
}

bool batch_decodes_together(const EncDecSession& session, const EncDecModel& model, int32_t n) {
    dump_init();
    return n > 1 && session.dec_flash && gpu_primary(model) && !dump_enabled();
}

int32_t first_step_window(int32_t kv_cap) {
    // A kv_cap of 448 keeps 64, and 40 halves once to 32. A kv_cap of 0 halves down to 1, which is
    // still too large, so the last line returns 0.
    int32_t window = kFirstWindow;
    while (window > kv_cap && window > 1) window /= 2;
    return window <= kv_cap ? window : kv_cap;
}

auralis_status encdec_run_batch(EncDecSession& s, const EncDecModel& m, const float* const* samples,
                                const int32_t* counts, int32_t n, const std::vector<int32_t>& prompt,
                                const TranscriptForm& form) {
    reset_result(&s);
    s.batch_results.clear();
    s.truncated = s.repetition = false;
    BatchClips clips(n);
    BatchTimes times;
    compute_batch_features(s, m, samples, counts, clips, times);
    int32_t T_max = 0;
    if (auto st = encode_batch(s, m, clips, times, &T_max); st) return st;
    // No clip was encoded, so there is no length to size a cache with. Each clip still gets its
    // result, and the call itself succeeds.
    if (T_max < 1) {
        append_results(s, m, clips, form, times);
        return AURALIS_STATUS_OK;
    }

    const int32_t n_prompt = int32_t(prompt.size());
    const int32_t context = effective_context(s, m);
    // The longest clip sets one token budget for the whole batch, and the cache span follows from
    // the prompt plus that budget. The sum is taken in 64 bits so that it cannot overflow.
    const int32_t budget = decode_budget(m, T_max, context, n_prompt);
    const int32_t kv_cap = step_window(int64_t(n_prompt) + budget, context);
    if (auto st = prepare_batch_cache(s, m, n, T_max, kv_cap); st) return st;

    // The clock starts before the cross pass, so the reported decode time includes it.
    const int64_t decode_start = ggml_time_us();
    if (auto st = compute_batch_cross_kv(s, m, clips, T_max); st) return st;
    const std::vector<ggml_fp16_t> mask = cross_mask(clips, T_max);
    // Clips without encoder output enter the loop inactive but keep their row, because the graph
    // and the cache are built for all n sequences.
    std::vector<bool> active(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) active[i] = clips.ready[i] != 0;
    const auralis_status decoded =
        batched_decode(s, s.sched, step_builder(s, m, T_max, n, mask), prompt, n_prompt, first_step_window(kv_cap),
                       budget, kv_cap, m.hp.eos_id, n, active, clips.ids, nullptr, &clips.stop);
    if (decoded != AURALIS_STATUS_OK) return decoded;
    times.decode_us = ggml_time_us() - decode_start;

    append_results(s, m, clips, form, times);
    log_batch_times(m, n, T_max, kv_cap, n_prompt, times);
    return AURALIS_STATUS_OK;
}

auralis_status run_batch_serial(auralis_session* session, const float* const* samples, const int32_t* counts, int32_t n,
                                const auralis_run_params* params, RunHook run) {
    // The lambda supplies the session and the run parameters, since the list runner passes on only
    // a clip and its sample count.
    return run_batch_list(session, samples, counts, n,
                          [&](const float* clip, int32_t count) { return run(session, clip, count, params); });
}

}  // namespace auralis
