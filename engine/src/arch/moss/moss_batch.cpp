/*
 * Transcribes several clips in one call: it encodes them in turn, then runs one batched prefill
 * and shared greedy steps over those still live. moss_run_batch picks between this path and the
 * one-by-one fallback before a clip is encoded or the session's batch results are cleared, so the
 * fallback starts afresh. BatchPlan carries the context size and hotword suffix into each prompt,
 * and LmBatchedClips gathers audio rows, prompts, status and live flags for the decode and the
 * final records. A clip that fails in encoding gets its own status, while an abort or a decode
 * failure ends the whole call.
 */
#include "arch/moss/moss_batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/moss/moss_decoder.h"
#include "arch/moss/moss_encoder.h"
#include "arch/moss/moss_model.h"
#include "arch/moss/moss_prompt.h"
#include "arch/moss/moss_result.h"
#include "arch/moss/moss_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/threads.h"
#include "blocks/causal_lm/prefill_chunk.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"
#include "runtime/batch_one_by_one.h"
#include "runtime/clip_refusals.h"

namespace auralis {

namespace {

using namespace moss;

constexpr const char* kBatchOp = "moss run_batch";
constexpr size_t kPrefillContextBytes = size_t{32} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
constexpr int32_t kSchedulerNodes = 16384;

// base is dereferenced only after batch_arguments_present has accepted the arguments, so that
// order must stay. The cast to MossModel is unchecked and relies on this hook being called with a
// MOSS session.
bool arguments_fit(const auralis_session* base, const float* const* samples, const int32_t* counts, int32_t n_clips) {
    if (!batch_arguments_present(base, samples, counts, n_clips)) return false;
    const auto& model = *static_cast<const MossModel*>(base->model);
    return !model.devices.backends.empty() && model.frontend != nullptr;
}

// What every prompt of the batch shares.
struct BatchPlan {
    // Must be set before plan_hotwords runs, because the hotword budget is taken from it; left at
    // 0 the budget would come out negative.
    int32_t n_ctx = 0;
    bool hotwords = false;        // the suffix carries the run's vocabulary
    std::vector<int32_t> suffix;  // the hotword suffix, when hotwords
    int32_t hotword_tokens = 0;   // the vocabulary tokens it keeps
};

// The hotword suffix within the budget an audio-free prompt leaves; false
// when it cannot be built.
bool plan_hotwords(const MossModel& model, const auralis_run_params* params, BatchPlan& plan) {
    const MossHparams& h = model.hparams;
    plan.hotwords = (model.features & AURALIS_FEATURE_VOCABULARY) != 0 && params != nullptr && params->n_vocabulary > 0;
    if (!plan.hotwords) return true;
    // What is left for vocabulary when the prompt holds no audio. With n_ctx 8192, 10 prefix
    // tokens, 20 suffix tokens and a reserve of, say, 256, the budget is 7906.
    const int32_t budget =
        plan.n_ctx - int32_t(h.prompt_prefix_tokens.size() + h.prompt_suffix_tokens.size()) - kGenerationReserve;
    return moss_hotword_prompt(model, params, budget, plan.suffix, plan.hotword_tokens) == AURALIS_STATUS_OK;
}

// batch_fits and encode_clips both build their prompts here, so the length checked up front
// follows the same recipe as the prompt that is later decoded.
void prompt_of(const MossHparams& h, const BatchPlan& plan, int32_t audio_tokens, std::vector<int32_t>& ids,
               std::vector<int32_t>& audio_positions) {
    moss_prompt_tokens(h, audio_tokens, ids, audio_positions, plan.hotwords ? &plan.suffix : nullptr);
}

// Whether every clip can join one batched prefill as its own run would
// see it: its own vocabulary budget keeps the batch's hotwords, and its
// prompt fits one prefill chunk. Counted before any clip is encoded.
bool batch_fits(const MossModel& model, const BatchPlan& plan, const int32_t* counts, const float* const* samples,
                int32_t n_clips) {
    const MossHparams& h = model.hparams;
    const int32_t chunk = prefill_chunk_from_env();
    std::vector<int32_t> ids, positions;
    for (int32_t c = 0; c < n_clips; ++c) {
        // Null or empty clips need no prompt and cannot force the fallback. encode_clips skips
        // them by the same test and never marks them live.
        if (samples[c] == nullptr || counts[c] <= 0) continue;
        const int32_t audio = moss_clip_token_count(h, counts[c]);
        moss_prompt_tokens(h, audio, ids, positions);
        // ids is the prompt without hotwords here. With n_ctx 4096, a reserve of 256 and 3800
        // prompt tokens, 40 are left, so a 41-token vocabulary sends the batch to the fallback.
        // The clamp to 0 lets an overlong clip without hotwords pass this test.
        if (plan.hotword_tokens > std::max(0, plan.n_ctx - kGenerationReserve - int32_t(ids.size()))) return false;
        prompt_of(h, plan, audio, ids, positions);
        if (int32_t(ids.size()) > chunk) {
            engine_log(kLogDebug,
                       "%s: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so prefill can "
                       "chunk",
                       kBatchOp, c, ids.size(), chunk);
            return false;
        }
    }
    return true;
}

// False when the caller asked to stop before an encoder or within one.
bool encode_clips(MossSession& session, const MossModel& model, const BatchPlan& plan, const float* const* samples,
                  const int32_t* counts, LmBatchedClips& clips, BatchedClipTimings& totals) {
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        if (session_check_abort(&session)) return false;
        if (samples[c] == nullptr || counts[c] <= 0) continue;
        const auralis_status s = moss_encode(session, model, samples[c], counts[c], false, clips.audio[c],
                                             clips.n_audio[c], totals.frontend_us, totals.encode_us);
        // An abort stops the whole batch, so it is told apart from other failures, which mark this
        // clip and let the loop go on.
        if (s == AURALIS_STATUS_ABORTED) return false;
        if (s != AURALIS_STATUS_OK) {
            clips.status[c] = s;
            continue;
        }
        // The prompt uses the row count the encoder returned, so its placeholders match the audio
        // rows stored for this clip.
        prompt_of(model.hparams, plan, clips.n_audio[c], clips.prompts[c], clips.audio_positions[c]);
        if (moss_check_prompt_fits(int32_t(clips.prompts[c].size()), plan.n_ctx, kBatchOp, int32_t(c)) !=
            AURALIS_STATUS_OK) {
            clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
            continue;
        }
        clips.live[c] = 1;
    }
    return true;
}

LmBatchedDecodeSetup decode_setup(const MossSession& session, const MossModel& model, int32_t n_kv, int32_t budget) {
    // The values are positional and must follow the field order of LmBatchedDecodeSetup. The
    // backends go in by pointer, so the model has to outlive the setup.
    return {kBatchOp,
            kLogPrefix,
            &model.devices.backends,
            kSchedulerNodes,
            model.hparams.dec_hidden,
            0,
            model.hparams.eos_id,
            n_kv,
            budget,
            kPrefillContextBytes,
            kStepContextBytes,
            lm_batched_builders(model.weights, model.hparams, session.flash_dec, moss_prefill_batched_graph,
                                moss_step_batched_graph)};
}

// The batch's language-model half over the clips that fit.
auralis_status decode_clips(MossSession& session, const MossModel& model, int32_t n_ctx, LmBatchedClips& clips,
                            LmBatchedDecodeTimes& times) {
    const LmBatchExtent e = lm_batch_extent(clips);
    const int64_t wanted = std::max<int64_t>(kGenerationReserve, int64_t{2} * e.A + 128);
    // The budget is cut to the room left in the context and never drops below 0. With e.A 300, e.T
    // 400, n_ctx 1000 and a reserve of at most 728, wanted is 728 but the budget is 600. The sums
    // are 64-bit until the clamp is done.
    const int32_t budget = int32_t(std::max<int64_t>(0, std::min<int64_t>(wanted, n_ctx - e.T)));
    const int32_t n_kv = lm_kv_positions(e.T + budget, n_ctx);
    const MossHparams& h = model.hparams;
    if (!ensure_lm_kv_batched(session.kv_batched, model.devices.primary, n_kv, clips.size(), h.dec_n_kv_heads,
                              h.dec_head_dim, h.dec_n_layers, lm_kv_element_type(session.kv_type), kBatchOp)) {
        engine_log(kLogError, "%s: batched KV allocation failed", kBatchOp);
        return AURALIS_STATUS_OUT_OF_MEMORY;
    }
    return lm_decode_batched_clips(session, session.kv_batched.cache, decode_setup(session, model, n_kv, budget), clips,
                                   times);
}

}  // namespace

auralis_status moss_batch_fallback(auralis_session* session, const float* const* samples, const int32_t* counts,
                                   int32_t n_clips, const auralis_run_params* params) {
    return run_clips_one_by_one(session, samples, counts, n_clips, params, moss_run);
}

auralis_status moss_run_batch(auralis_session* base, const float* const* samples, const int32_t* counts,
                              int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, samples, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<MossSession*>(base);
    const auto& model = *static_cast<const MossModel*>(base->model);
    dump_init();
    // The batched graphs take fused attention only, and encode_clips passes no dump flag to the
    // encoder, so dumps have to come from the single-clip run.
    if (!session.flash_dec || dump_enabled() || n_clips == 1) {
        return moss_batch_fallback(base, samples, counts, n_clips, params);
    }
    BatchPlan plan;
    plan.n_ctx = moss_context_size(session, model);
    // The order matters: batch_fits reads the suffix and hotword_tokens that plan_hotwords has
    // just filled in.
    if (!plan_hotwords(model, params, plan) || !batch_fits(model, plan, counts, samples, n_clips)) {
        return moss_batch_fallback(base, samples, counts, n_clips, params);
    }
    session.batch_results.clear();
    LmBatchedClips clips(n_clips);
    // A clip too long for the context is refused from its count, as its own
    // run refuses it, before the front end reads it.
    const std::vector<const float*> kept = clips_within_limits(
        samples, counts, n_clips,
        [&](int32_t clip, int32_t n_samples) {
            return moss_check_clip_fits(model.hparams, n_samples, plan.n_ctx, kBatchOp, clip);
        },
        clips.status);
    BatchedClipTimings totals;
    if (!encode_clips(session, model, plan, kept.data(), counts, clips, totals)) return AURALIS_STATUS_ABORTED;
    // The decode is skipped when the extent gives T as 0. The records are still finished below, so
    // per-clip statuses reach the caller.
    if (lm_batch_extent(clips).T > 0) {
        LmBatchedDecodeTimes times;
        if (auto s = decode_clips(session, model, plan.n_ctx, clips, times); s) return s;
        totals.decode_us = times.prefill_us + times.steps_us;
    }
    finish_batched_clips(session, clips.live, clips.status, clips.stop_reasons, totals,
                         [&](int32_t i, auralis_batch_result& record) {
                             std::vector<int32_t>& tokens = clips.tokens[size_t(i)];
                             if (!tokens.empty() && tokens.back() == model.hparams.eos_id) tokens.pop_back();
                             const std::string text = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
                             // Widened before the multiplication, since a 32-bit product would
                             // overflow past 2,147,483 samples, about 134 seconds at 16 kHz. For
                             // example, 48000 samples at 16 kHz give 3000 ms.
                             const int64_t duration_ms = int64_t{counts[i]} * 1000 / model.hparams.frontend.sample_rate;
                             moss_finish_result_batch(record, params, text, duration_ms);
                             record.valid = true;
                         });
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
