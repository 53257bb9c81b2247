/*
 * Transcribes several clips with one shared language-model decode. Each clip passes through the
 * encoder alone, and only those that encode and fit the context are marked live and given a
 * prompt; the live ones are then decoded together. A clip's own failure stays in its status and
 * leaves the others running, while an abort or a decode failure ends the whole call. Single clips,
 * dumps and sessions without flash_dec go through the one-clip run instead.
 */
#include "arch/canary_qwen/canary_qwen_batch.h"

#include <algorithm>
#include <vector>

#include "arch/canary_qwen/canary_qwen_batch_graphs.h"
#include "arch/canary_qwen/canary_qwen_encode.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_prompt.h"
#include "arch/canary_qwen/canary_qwen_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"
#include "family/audio_llm/lm_context.h"
#include "family/audio_llm/plain_clip_record.h"
#include "runtime/batch_one_by_one.h"
#include "runtime/clip_refusals.h"

namespace auralis {

namespace {

using namespace canary_qwen;

constexpr const char* kBatchOp = "canary_qwen run_batch";
constexpr size_t kPrefillContextBytes = size_t{32} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
constexpr int32_t kSchedulerNodes = 16384;

// The model is examined only after the session and arrays are known to be present. run_batched
// dereferences the front end without a further check, so this must come first.
bool arguments_fit(const auralis_session* base, const float* const* samples, const int32_t* counts, int32_t n_clips) {
    if (!batch_arguments_present(base, samples, counts, n_clips)) return false;
    const auto& model = *static_cast<const CanaryQwenModel*>(base->model);
    return !model.devices.backends.empty() && model.frontend != nullptr;
}

// One clip through the encoder into the batch, or out of it with its
// status: 17 when its audio leaves no room for the output, 1 for any other
// failure.
void encode_clip(CanaryQwenSession& session, const CanaryQwenModel& model, const ClipFeatures& features, int32_t n_ctx,
                 LmBatchedClips& clips, size_t c, int64_t& encode_us) {
    // Returning early leaves live at 0 and the status at its initial value, which
    // finish_batched_clips later reports for this clip.
    if (canary_qwen_encode(session, model, features.mel[c], features.frames[c], clips.audio[c], encode_us) !=
        AURALIS_STATUS_OK) {
        return;
    }
    // The encoder output is a flat array with hidden values per audio token: 204800 values at a
    // hidden size of 2048 are 100 tokens.
    clips.n_audio[c] = int32_t(clips.audio[c].size() / size_t(model.hparams.decoder.hidden));
    if (lm_check_fits(n_ctx, clips.n_audio[c], prompt_tokens(model), kBatchOp, int32_t(c)) != AURALIS_STATUS_OK) {
        clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
        return;
    }
    // The prompt depends on the audio token count, so it can be built only after encoding. Setting
    // live comes last, once audio, count and prompt are all in place.
    clips.prompts[c] = prompt_ids(model, clips.n_audio[c]);
    clips.live[c] = 1;
}

// False when the caller asked to stop before an encoder.
bool encode_clips(CanaryQwenSession& session, const CanaryQwenModel& model, const ClipFeatures& features, int32_t n_ctx,
                  LmBatchedClips& clips, int64_t& encode_us) {
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        // Asked before every clip, so a stop request waits for at most the encode in progress.
        if (session_check_abort(&session)) return false;
        // A clip refused for its length, or one without features, is passed over and keeps the
        // status it already has.
        if (features.live[c] == 0) continue;
        encode_clip(session, model, features, n_ctx, clips, c, encode_us);
    }
    return true;
}

// The initialisers are positional, so their order must follow the fields of LmBatchedDecodeSetup.
// The backends are passed by address and belong to the model, which must outlive the decode.
LmBatchedDecodeSetup decode_setup(const CanaryQwenSession& session, const CanaryQwenModel& model) {
    return {kBatchOp,
            kTag,
            &model.devices.backends,
            kSchedulerNodes,
            model.hparams.decoder.hidden,
            int32_t(model.prefix_ids.size()),
            model.hparams.eos_id,
            0,
            0,
            kPrefillContextBytes,
            kStepContextBytes,
            lm_batched_builders(model.weights, model.hparams, session.flash_dec, canary_qwen_prefill_batched_graph,
                                canary_qwen_step_batched_graph)};
}

// The batch's language-model half over the clips that fit.
auralis_status decode_clips(CanaryQwenSession& session, const CanaryQwenModel& model, int32_t n_ctx,
                            LmBatchedClips& clips, LmBatchedDecodeTimes& times) {
    const auto& d = model.hparams.decoder;
    // The cache is the session's kv_batched, passed by address, so it outlives this call; its
    // shape comes from the decoder's key-value heads, head size and layers.
    const LmBatchedCacheSpec cache{
        &session.kv_batched, model.devices.primary, {d.n_kv_heads, d.head_dim, d.n_layers}, session.kv_type};
    return lm_decode_sized_batch(session, cache, model.context_budget.ms_per_frame, n_ctx, decode_setup(session, model),
                                 clips, times);
}

// Works in stages: refuse overlong clips by sample count, compute features, encode, decode, then
// write one record per clip. Old results are cleared first, so a call that ends early does not
// leave the previous batch's records behind.
auralis_status run_batched(CanaryQwenSession& session, const CanaryQwenModel& model, const float* const* samples,
                           const int32_t* counts, int32_t n_clips) {
    session.batch_results.clear();
    const int32_t n_ctx = context_size(session, model);
    LmBatchedClips clips(n_clips);
    // A clip too long for the context is refused from its count, as its own
    // run refuses it, before the front end reads it.
    const std::vector<const float*> kept = clips_within_limits(
        samples, counts, n_clips,
        [&](int32_t clip, int32_t n_samples) { return check_clip_fits(model, n_samples, n_ctx, kBatchOp, clip); },
        clips.status);
    const ClipFeatures features = clip_features(*model.frontend, kept.data(), counts, n_clips, session.n_threads);
    BatchedClipTimings totals;
    totals.frontend_us = features.elapsed_us;
    if (!encode_clips(session, model, features, n_ctx, clips, totals.encode_us)) return AURALIS_STATUS_ABORTED;
    // Without a positive extent there is nothing to decode. The step is skipped, but the records
    // below are still written so that each clip's refusal is reported.
    if (lm_batch_extent(clips).T > 0) {
        LmBatchedDecodeTimes times;
        if (auto s = decode_clips(session, model, n_ctx, clips, times); s) return s;
        totals.decode_us = times.prefill_us + times.steps_us;
    }
    finish_batched_clips(session, clips.live, clips.status, clips.stop_reasons, totals,
                         [&](int32_t i, auralis_batch_result& record) {
                             // Widened before multiplying, because in 32 bits the product would
                             // overflow beyond 2147483 samples, about 134 seconds at 16 kHz. For
                             // example, 24000 samples at 16000 Hz give 1500 ms.
                             const int64_t duration_ms = int64_t{counts[i]} * 1000 / model.hparams.frontend.sample_rate;
                             fill_plain_clip_record(model.vocabulary, model.hparams.eos_id, clips.tokens[size_t(i)],
                                                    duration_ms, record);
                         });
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status canary_qwen_run_batch(auralis_session* base, const float* const* samples, const int32_t* counts,
                                     int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, samples, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<CanaryQwenSession*>(base);
    // Must precede dump_enabled, whose answer helps choose the route.
    dump_init();
    // On this route params are passed on to canary_qwen_run for each clip. The batched route takes
    // none: its prompts come from the model and each clip's audio token count.
    if (!session.flash_dec || dump_enabled() || n_clips == 1) {
        return run_clips_one_by_one(base, samples, counts, n_clips, params, canary_qwen_run);
    }
    return run_batched(session, *static_cast<const CanaryQwenModel*>(base->model), samples, counts, n_clips);
}

}  // namespace auralis
