/*
 * Transcribes several clips in one call, sharing one batched decode among them. The arguments are
 * checked first, then cases the batched path does not cover go to the single-clip run. Otherwise
 * over-long clips are refused from their sample counts, filterbanks are computed in parallel, and
 * each remaining clip is encoded and given its prompt in turn. LmBatchedClips carries the state
 * between these stages: status says why a clip was refused, and live says whether it reaches the
 * decoder. The last stage writes the records, also for clips that dropped out on the way.
 */
#include "arch/funasr_nano/funasr_nano_batch.h"

#include <algorithm>
#include <vector>

#include "arch/funasr_nano/funasr_nano_decoder.h"
#include "arch/funasr_nano/funasr_nano_encode.h"
#include "arch/funasr_nano/funasr_nano_encoder.h"
#include "arch/funasr_nano/funasr_nano_model.h"
#include "arch/funasr_nano/funasr_nano_prompt.h"
#include "arch/funasr_nano/funasr_nano_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/frontend/kaldi_fbank.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"
#include "family/audio_llm/plain_clip_record.h"
#include "runtime/batch_one_by_one.h"
#include "runtime/clip_refusals.h"

namespace auralis {

namespace {

using namespace funasr_nano;

constexpr const char* kBatchOp = "funasr_nano run_batch";
constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kPrefillContextBytes = 32 * kMiB;
constexpr size_t kStepContextBytes = 16 * kMiB;
constexpr int32_t kSchedulerNodes = 16384;
constexpr int32_t kFeatureWorkersByDefault = 8;

// The later code dereferences model.fbank and uses the backends without checking again, so both
// are required here.
bool arguments_fit(const auralis_session* base, const float* const* samples, const int32_t* counts, int32_t n_clips) {
    if (!batch_arguments_present(base, samples, counts, n_clips)) return false;
    const auto& model = *static_cast<const FunAsrNanoModel*>(base->model);
    return !model.devices.backends.empty() && model.fbank != nullptr;
}

// What the whole batch shares.
struct BatchPlan {
    int32_t limit = 0;
    PromptTokens hotwords;
    const char* language = nullptr;
    bool itn = false;
};

// The filterbank rows of every clip, one clip per worker; a clip without
// samples or rows keeps 0 rows.
struct ClipFbanks {
    std::vector<std::vector<float>> rows;
    std::vector<int32_t> T_lfr;
    int64_t elapsed_us = 0;
};

// Each worker writes only the slots of its own clip, and both vectors have their full size before
// the workers start, so no lock is needed. The elapsed time is wall time for the whole batch, not
// a sum over clips.
ClipFbanks clip_fbanks(const KaldiFbankConfig& fbank, const float* const* samples, const int32_t* counts,
                       int32_t n_clips, int32_t n_threads) {
    ClipFbanks f;
    f.rows.assign(size_t(n_clips), {});
    f.T_lfr.assign(size_t(n_clips), 0);
    const int64_t start = ggml_time_us();
    const int32_t workers = n_threads > 0 ? n_threads : cpu_thread_budget(kFeatureWorkersByDefault);
    parallel_run(n_clips, workers, [&](int32_t i) {
        const size_t c = size_t(i);
        if (samples[c] != nullptr && counts[c] > 0) {
            // A negative result from the filterbank is clamped to 0 rows, which encode_clips skips
            // like an empty clip.
            f.T_lfr[c] = std::max(0, kaldi_fbank(fbank, samples[c], size_t(counts[c]), f.rows[c]));
        }
        return true;
    });
    f.elapsed_us = ggml_time_us() - start;
    return f;
}

// Whether the hotwords fit beside every clip's audio, as its own run would
// keep them; known from the counts.
bool hotwords_fit(const FunAsrNanoModel& model, const BatchPlan& plan, const float* const* samples,
                  const int32_t* counts, int32_t n_clips) {
    const int32_t hotword_tokens = int32_t(plan.hotwords.vocab_ids.size() + plan.hotwords.context_ids.size());
    for (int32_t c = 0; c < n_clips; ++c) {
        if (samples[c] == nullptr || counts[c] <= 0) continue;
        const int32_t audio = funasr_nano_clip_audio_tokens(model, counts[c]);
        // With a limit of 1000, 900 audio tokens and an overhead of 20, 80 tokens remain, so 81
        // hotword tokens make the answer false. When the audio alone exceeds the limit the room is
        // 0, and any hotword at all sends the batch to single runs.
        if (audio >= 1 && std::max(0, plan.limit - audio - kHotwordOverhead) < hotword_tokens) return false;
    }
    return true;
}

// The prompt of clip `clip` around `audio` audio tokens: 17 when it leaves no
// room for the output, 1 when it cannot be built.
auralis_status clip_prompt(const FunAsrNanoModel& model, const BatchPlan& plan, int32_t clip, int32_t audio,
                           std::vector<int32_t>& ids, int32_t& prefix) {
    return funasr_nano_fitted_prompt(model, plan.hotwords.vocab_text, plan.language, plan.itn, audio, plan.limit,
                                     kBatchOp, clip, ids, prefix);
}

// False when the caller asked to stop before an encoder.
bool encode_clips(FunAsrNanoSession& session, const FunAsrNanoModel& model, const BatchPlan& plan,
                  const ClipFbanks& fbanks, LmBatchedClips& clips, int32_t& prefix, int64_t& encode_us) {
    // One clip's failure does not end the batch: it stays out of the decode and the loop goes on.
    // The prefix length is overwritten by each prompt and a single value is handed to the decoder,
    // which relies on all prompts having the same prefix.
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (session_check_abort(&session)) return false;
        if (fbanks.T_lfr[c] < 1) continue;
        if (funasr_nano_encode(session, model, fbanks.rows[c], fbanks.T_lfr[c], clips.audio[c], clips.n_audio[c],
                               encode_us) != AURALIS_STATUS_OK) {
            continue;
        }
        const auralis_status s = clip_prompt(model, plan, int32_t(c), clips.n_audio[c], clips.prompts[c], prefix);
        // Only a prompt that is too long gets its status here. After another prompt error the clip
        // is merely left not live.
        if (s == AURALIS_STATUS_INPUT_TOO_LONG) clips.status[c] = s;
        clips.live[c] = s == AURALIS_STATUS_OK ? 1 : 0;
    }
    return true;
}

LmBatchedDecodeSetup decode_setup(const FunAsrNanoSession& session, const FunAsrNanoModel& model, int32_t prefix) {
    // The values are matched by position, so their order has to follow the fields of
    // LmBatchedDecodeSetup.
    return {kBatchOp,
            kLogPrefix,
            &model.devices.backends,
            kSchedulerNodes,
            model.hparams.decoder.hidden_size,
            prefix,
            model.hparams.eos_id,
            0,
            0,
            kPrefillContextBytes,
            kStepContextBytes,
            lm_batched_builders(model.weights, model.hparams, session.flash, funasr_nano_prefill_batched_graph,
                                funasr_nano_step_batched_graph)};
}

// The batch's language-model half over the clips that fit.
auralis_status decode_clips(FunAsrNanoSession& session, const FunAsrNanoModel& model, int32_t limit, int32_t prefix,
                            LmBatchedClips& clips, LmBatchedDecodeTimes& times) {
    const auto& d = model.hparams.decoder;
    // The cache is sized by the key/value heads, which can be fewer than the attention heads.
    const LmBatchedCacheSpec cache{
        &session.kv_batched, model.devices.primary, {d.n_kv_heads, d.head_dim, d.n_layers}, session.kv_type};
    return lm_decode_sized_batch(session, cache, model.context_budget.ms_per_frame, limit,
                                 decode_setup(session, model, prefix), clips, times);
}

void finish(FunAsrNanoSession& session, const FunAsrNanoModel& model, const int32_t* counts, LmBatchedClips& clips,
            const BatchedClipTimings& totals) {
    finish_batched_clips(session, clips.live, clips.status, clips.stop_reasons, totals,
                         [&](int32_t i, auralis_batch_result& record) {
                             // Widening before the multiplication matters: 32 bits would overflow
                             // past 2147483 samples, about 134 seconds at 16 kHz. For example,
                             // 48000 samples at 16000 Hz give 3000 ms.
                             const int64_t duration_ms = int64_t{counts[i]} * 1000 / model.hparams.frontend.sample_rate;
                             fill_plain_clip_record(model.vocabulary, model.hparams.eos_id, clips.tokens[size_t(i)],
                                                    duration_ms, record);
                         });
}

}  // namespace

auralis_status funasr_nano_run_batch(auralis_session* base, const float* const* samples, const int32_t* counts,
                                     int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, samples, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<FunAsrNanoSession*>(base);
    const auto& model = *static_cast<const FunAsrNanoModel*>(base->model);
    // Must come before dump_enabled is asked below.
    dump_init();
    if (!session.flash || dump_enabled() || n_clips == 1)
        return run_clips_one_by_one(base, samples, counts, n_clips, params, funasr_nano_run);
    BatchPlan plan;
    plan.limit = funasr_nano_context_limit(session, model);
    plan.language = params != nullptr ? params->language : nullptr;
    plan.itn = funasr_nano_itn_enabled(model, params);
    // The hotwords are first fitted against the context without any audio; hotwords_fit then
    // repeats the test beside each clip. If they cannot be prepared, each clip goes through its
    // own run instead of the batch failing as a whole.
    if (funasr_nano_hotword_context(model.vocabulary, params, plan.limit - kHotwordOverhead, kBatchOp, plan.hotwords) !=
        AURALIS_STATUS_OK) {
        return run_clips_one_by_one(base, samples, counts, n_clips, params, funasr_nano_run);
    }
    if (!hotwords_fit(model, plan, samples, counts, n_clips)) {
        return run_clips_one_by_one(base, samples, counts, n_clips, params, funasr_nano_run);
    }
    // From here on the batched path is certain, so earlier results can go.
    session.batch_results.clear();
    LmBatchedClips clips(n_clips);
    // A clip too long for the context is refused from its count, as its own
    // run refuses it, before the front end reads it.
    const std::vector<const float*> kept = clips_within_limits(
        samples, counts, n_clips,
        [&](int32_t clip, int32_t n_samples) {
            // The ids and prefix are discarded, as only the status matters here. encode_clips
            // builds the prompt again from the number of audio rows the adaptor really produced.
            std::vector<int32_t> ids;
            int32_t prefix = 0;
            return clip_prompt(model, plan, clip, funasr_nano_clip_audio_tokens(model, n_samples), ids, prefix);
        },
        clips.status);
    // The counts are passed unchanged, so a clip refused above is skipped for its null pointer in
    // kept, not for its count.
    const ClipFbanks fbanks = clip_fbanks(*model.fbank, kept.data(), counts, n_clips, session.n_threads);
    BatchedClipTimings totals;
    totals.frontend_us = fbanks.elapsed_us;
    int32_t prefix = 0;
    // Stopping here returns before finish, so no records are written, even for clips already
    // encoded.
    if (!encode_clips(session, model, plan, fbanks, clips, prefix, totals.encode_us)) return AURALIS_STATUS_ABORTED;
    // With nothing to decode, for example when every clip was refused, the language model is
    // skipped but finish still reports each clip.
    if (lm_batch_extent(clips).T > 0) {
        LmBatchedDecodeTimes times;
        // Unlike a failed encode, a failed decode concerns the whole batch and ends the call
        // without records.
        if (auto s = decode_clips(session, model, plan.limit, prefix, clips, times); s) return s;
        totals.decode_us = times.prefill_us + times.steps_us;
    }
    finish(session, model, counts, clips, totals);
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
