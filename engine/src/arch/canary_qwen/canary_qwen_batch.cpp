#include "arch/canary_qwen/canary_qwen_batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/canary_qwen/canary_qwen_batch_graphs.h"
#include "arch/canary_qwen/canary_qwen_encode.h"
#include "arch/canary_qwen/canary_qwen_model.h"
#include "arch/canary_qwen/canary_qwen_prompt.h"
#include "arch/canary_qwen/canary_qwen_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/audio_llm.h"
#include "blocks/causal_lm/audio_llm_batch.h"
#include "blocks/causal_lm/lm_batched_clips.h"
#include "blocks/decoding/generation_budget.h"
#include "runtime/batch_runners.h"

namespace auralis {

namespace {

using namespace canary_qwen;

constexpr const char* kBatchOp = "canary_qwen run_batch";
constexpr size_t kPrefillContextBytes = size_t{32} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
constexpr int32_t kSchedulerNodes = 16384;

bool arguments_fit(const auralis_session* base, const float* const* samples, const int32_t* counts, int32_t n_clips) {
    if (base == nullptr || samples == nullptr || counts == nullptr || n_clips < 1 || base->model == nullptr) {
        return false;
    }
    const auto& model = *static_cast<const CanaryQwenModel*>(base->model);
    return !model.devices.backends.empty() && model.frontend != nullptr;
}

auralis_status run_one_by_one(auralis_session* session, const float* const* samples, const int32_t* counts,
                              int32_t n_clips, const auralis_run_params* params) {
    return run_batch_list(session, samples, counts, n_clips, [&](const float* clip, int32_t n_samples) {
        return canary_qwen_run(session, clip, n_samples, params);
    });
}

// False, after a line, when a prompt with `audio` placeholders leaves no
// room for the output within the context.
bool prompt_fits(int32_t n_ctx, int32_t clip, int32_t audio, int32_t prompt) {
    const int32_t need = audio + prompt + kGenerationReserve;
    if (need <= n_ctx) return true;
    engine_log(kLogError,
               "%s: utterance %d input too long — %d audio + %d prompt tokens leave no room for output within the "
               "%d-token context (need %d). Shorten the audio (see auralis_capabilities.max_audio_ms) or split it.",
               kBatchOp, clip, audio, prompt, n_ctx, need);
    return false;
}

// One clip through the encoder into the batch, or out of it with its
// status: 17 when its span cannot fit (then it is not encoded), 1 for any
// other failure.
void encode_clip(CanaryQwenSession& session, const CanaryQwenModel& model, const ClipFeatures& features, int32_t n_ctx,
                 LmBatchedClips& clips, size_t c, int64_t& encode_us) {
    const int32_t span = subsampled_length(features.frames[c], model.hparams.encoder.subsampling_factor);
    if (!prompt_fits(n_ctx, int32_t(c), span, prompt_tokens(model))) {
        clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
        return;
    }
    if (canary_qwen_encode(session, model, features.mel[c], features.frames[c], clips.audio[c], encode_us) !=
        AURALIS_STATUS_OK) {
        return;
    }
    clips.n_audio[c] = int32_t(clips.audio[c].size() / size_t(model.hparams.decoder.hidden));
    if (!prompt_fits(n_ctx, int32_t(c), clips.n_audio[c], prompt_tokens(model))) {
        clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
        return;
    }
    clips.prompts[c] = prompt_ids(model, clips.n_audio[c]);
    clips.live[c] = 1;
}

// False when the caller asked to stop before an encoder.
bool encode_clips(CanaryQwenSession& session, const CanaryQwenModel& model, const ClipFeatures& features, int32_t n_ctx,
                  LmBatchedClips& clips, int64_t& encode_us) {
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (session_check_abort(&session)) return false;
        if (features.live[c] == 0) continue;
        encode_clip(session, model, features, n_ctx, clips, c, encode_us);
    }
    return true;
}

// The longest live prompt and audio span.
struct BatchExtent {
    int32_t T = 0;
    int32_t A = 1;
};

BatchExtent batch_extent(const LmBatchedClips& clips) {
    BatchExtent e;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (clips.live[c] == 0) continue;
        e.T = std::max(e.T, int32_t(clips.prompts[c].size()));
        e.A = std::max(e.A, clips.n_audio[c]);
    }
    return e;
}

auralis_status prepare_cache(CanaryQwenSession& session, const CanaryQwenModel& model, int32_t n_kv, int32_t n_clips) {
    const DecoderKeys& d = model.hparams.decoder;
    if (ensure_lm_kv_batched(session.kv_batched, model.devices.primary, n_kv, n_clips, d.n_kv_heads, d.head_dim,
                             d.n_layers, lm_kv_element_type(session.kv_type), kBatchOp)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError,
               "%s: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. Lower "
               "auralis_session_params.n_ctx or the batch size.",
               kBatchOp, n_kv, n_clips);
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

LmBatchedDecodeSetup decode_setup(const CanaryQwenSession& session, const CanaryQwenModel& model, int32_t n_kv,
                                  int32_t budget) {
    const bool flash = session.flash_dec;
    return {kBatchOp,
            kTag,
            &model.devices.backends,
            kSchedulerNodes,
            model.hparams.decoder.hidden,
            int32_t(model.prefix_ids.size()),
            model.hparams.eos_id,
            n_kv,
            budget,
            kPrefillContextBytes,
            kStepContextBytes,
            [&model, flash](ggml_context* ctx, const LmKvCache& kv, int32_t T, int32_t T_audio, int32_t S) {
                return canary_qwen_prefill_batched_graph(ctx, model.weights, model.hparams, kv, T, T_audio, S, flash);
            },
            [&model, flash](ggml_context* ctx, const LmKvCache& kv, int32_t n, int32_t S) {
                return canary_qwen_step_batched_graph(ctx, model.weights, model.hparams, kv, n, S, flash);
            }};
}

void fill_record(const CanaryQwenModel& model, std::vector<int32_t>& tokens, int32_t n_samples,
                 auralis_batch_result& record) {
    if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
    const std::string text = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
    record.text = text;
    record.raw_text = text;
    record.timestamps = AURALIS_TIMESTAMPS_NONE;
    record.valid = true;
    auralis_segment segment;
    segment.text = text;
    segment.end_ms = int64_t{n_samples} * 1000 / model.hparams.frontend.sample_rate;
    record.segments.assign(1, segment);
}

// The batch's language-model half over the clips that fit.
auralis_status decode_clips(CanaryQwenSession& session, const CanaryQwenModel& model, int32_t n_ctx,
                            LmBatchedClips& clips, LmBatchedDecodeTimes& times) {
    const BatchExtent e = batch_extent(clips);
    const int32_t wanted = std::max(kGenerationReserve, generation_budget(e.A, model.context_budget.ms_per_frame));
    const int32_t budget = std::max(0, std::min(wanted, n_ctx - e.T));
    const int32_t n_kv = lm_kv_positions(e.T + budget, n_ctx);
    if (auto s = prepare_cache(session, model, n_kv, clips.size()); s) return s;
    return lm_decode_batched_clips(session, session.kv_batched.cache, decode_setup(session, model, n_kv, budget), clips,
                                   times);
}

auralis_status run_batched(CanaryQwenSession& session, const CanaryQwenModel& model, const float* const* samples,
                           const int32_t* counts, int32_t n_clips) {
    session.batch_results.clear();
    const int32_t n_ctx = context_size(session, model);
    LmBatchedClips clips(n_clips);
    const ClipFeatures features = clip_features(*model.frontend, samples, counts, n_clips, session.n_threads);
    BatchedClipTimings totals;
    totals.frontend_us = features.elapsed_us;
    if (!encode_clips(session, model, features, n_ctx, clips, totals.encode_us)) return AURALIS_STATUS_ABORTED;
    if (batch_extent(clips).T > 0) {
        LmBatchedDecodeTimes times;
        if (auto s = decode_clips(session, model, n_ctx, clips, times); s) return s;
        totals.decode_us = times.prefill_us + times.steps_us;
    }
    finish_batched_clips(session, clips.live, clips.status, clips.stop_reasons, totals,
                         [&](int32_t i, auralis_batch_result& record) {
                             fill_record(model, clips.tokens[size_t(i)], counts[i], record);
                         });
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status canary_qwen_run_batch(auralis_session* base, const float* const* samples, const int32_t* counts,
                                     int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, samples, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<CanaryQwenSession*>(base);
    dump_init();
    if (!session.flash_dec || dump_enabled() || n_clips == 1) {
        return run_one_by_one(base, samples, counts, n_clips, params);
    }
    return run_batched(session, *static_cast<const CanaryQwenModel*>(base->model), samples, counts, n_clips);
}

}  // namespace auralis
