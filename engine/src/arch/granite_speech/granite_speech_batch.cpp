/*
 * Transcribes several clips in one call, encoding them one after another and decoding them
 * together with a shared prompt. BatchPlan holds what the clips have in common, and BatchClips
 * holds their own state under the clip's index, so a clip that drops out keeps its place and
 * status while the others go on. The context limit comes first, then the prompt, the checks made
 * from sample counts, the encoder and finally the decoder, as each step uses sizes set by the one
 * before. Where the shared path does not apply, the clips go through the single-clip run instead.
 */
#include "arch/granite_speech/granite_speech_batch.h"

#include <algorithm>
#include <string>
#include <vector>

#include "arch/granite_speech/granite_speech_batch_phases.h"
#include "arch/granite_speech/granite_speech_clip_decoder.h"
#include "arch/granite_speech/granite_speech_encode.h"
#include "arch/granite_speech/granite_speech_model.h"
#include "arch/granite_speech/granite_speech_prompt.h"
#include "arch/granite_speech/granite_speech_result.h"
#include "arch/granite_speech/granite_speech_run.h"
#include "arch/granite_speech/granite_speech_run_rules.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "base/threads.h"
#include "blocks/granite_conformer/granite_mel_stack.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/batch_runners.h"
#include "runtime/clip_refusals.h"

namespace auralis::granite {

namespace {

constexpr const char* kBatchOp = "granite run_batch";

// The batch's shared prompt and sizes.
struct BatchPlan {
    // Context positions that a clip's prompt and its output must share.
    int32_t limit = 0;
    GranitePrompt prompt;
    int32_t keyword_tokens = 0;
    // T and A grow as prompts are laid out, over clips that fit. A T of 0 after encoding therefore
    // means that no clip is left to decode.
    int32_t T = 0;  // the longest prompt
    int32_t A = 0;  // the most audio embeddings
};

// Rejects only what makes the whole call unusable. A null clip or an empty count inside the arrays
// passes here and is dealt with clip by clip. The order of the tests matters, as base is
// dereferenced only once it is known not to be null.
bool arguments_fit(const auralis_session* base, const float* const* samples, const int32_t* counts, int32_t n_clips) {
    if (base == nullptr || samples == nullptr || counts == nullptr || n_clips < 1 || base->model == nullptr) {
        return false;
    }
    const auto& model = *static_cast<const GraniteModel*>(base->model);
    return !model.devices.backends.empty() && model.frontend != nullptr;
}

// One clip's audio embeddings from its front-end rows; the clip leaves the
// batch with the status its single run would give.
void encode_clip(GraniteSession& session, const GraniteModel& model, const std::vector<float>& mel, int32_t mel_frames,
                 BatchClips& clips, size_t c, int64_t& encode_us) {
    std::vector<float> stacked;
    int32_t frames = 0;
    // The encoder's input holds two stacked mel frames, so one frame has half its width: an input
    // of 160 means 80 bands.
    const int32_t bands = model.hparams.encoder.input_dim / 2;
    // Any status but zero is a failure; it is stored for this clip alone and the batch goes on.
    if (auto s = granite_stack_frames(mel, bands, mel_frames, kBatchOp, stacked, frames); s) {
        clips.status[c] = s;
        return;
    }
    if (auto s = encode_one(session, model, stacked, frames, clips.audio[c], clips.n_audio[c], encode_us); s) {
        clips.status[c] = s;
        return;
    }
    // A clip without embeddings is not decoded, yet no error is recorded for it here.
    clips.live[c] = clips.n_audio[c] > 0 ? 1 : 0;
}

// Puts a live clip's prompt in place, or takes the clip out when its prompt
// and output do not fit the context (17).
void lay_out_prompt(BatchPlan& plan, BatchClips& clips, size_t c) {
    const int32_t audio = clips.n_audio[c];
    // Returns before T and A are raised, so a clip that does not fit cannot enlarge the cache or
    // shrink the output budget of the others.
    if (granite_check_clip_fits(plan.prompt, audio, plan.limit, kBatchOp, int32_t(c)) != AURALIS_STATUS_OK) {
        clips.live[c] = 0;
        clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
        return;
    }
    std::vector<int32_t>& ids = clips.prompts[c];
    ids = plan.prompt.prefix;
    // The zeros are placeholders, one for each audio embedding, and keep the token count equal to
    // the positions used. A prefix of 10, 100 embeddings and a suffix of 5 give 115 ids, with the
    // audio at 10 to 109.
    ids.insert(ids.end(), size_t(audio), 0);
    ids.insert(ids.end(), plan.prompt.suffix.begin(), plan.prompt.suffix.end());
    plan.T = std::max(plan.T, int32_t(ids.size()));
    plan.A = std::max(plan.A, audio);
}

// Whether every clip's own run keeps the batch's keywords beside its audio,
// so that the batch's prompt is each clip's own; known from the counts.
bool keywords_fit(const GraniteModel& model, const BatchPlan& plan, const float* const* samples, const int32_t* counts,
                  int32_t n_clips) {
    for (int32_t c = 0; c < n_clips; ++c) {
        if (samples[c] == nullptr || counts[c] <= 0) continue;
        const int32_t audio = granite_audio_embeddings(model, counts[c]);
        // With a limit of 4096, 3000 embeddings and a reserve of 512, say, 584 positions remain,
        // so 600 keyword tokens do not fit. Audio beyond the limit leaves 0, which still passes
        // when there are no keywords; such a clip is refused later by its length.
        if (audio > 0 && std::max(0, plan.limit - audio - kKeywordReserve) < plan.keyword_tokens) return false;
    }
    return true;
}

// 17 after the input-too-long line for clip `clip` when its audio,
// known from its count, and the batch's prompt leave no room for output.
auralis_status check_clip_fits(const GraniteModel& model, const BatchPlan& plan, int32_t clip, int32_t n_samples) {
    const int32_t audio = granite_audio_embeddings(model, n_samples);
    // A count too small for a single embedding is not a length problem, so it is let through to
    // the later steps.
    if (audio < 1) return AURALIS_STATUS_OK;
    return granite_check_clip_fits(plan.prompt, audio, plan.limit, kBatchOp, clip);
}

// The front ends side by side, then each clip through the encoder and the
// projector, its prompt laid out. False when the caller asked to stop before
// an encoder.
bool encode_clips(GraniteSession& session, const GraniteModel& model, const float* const* samples,
                  const int32_t* counts, BatchPlan& plan, BatchClips& clips, BatchTimings& timings) {
    const ClipFeatures features = clip_features(*model.frontend, samples, counts, clips.size(), session.n_threads);
    timings.frontend = features.elapsed_us;
    for (size_t c = 0; c < size_t(clips.size()); ++c) {
        // Asked before each clip, so a stop request waits for at most the clip being encoded.
        if (session_check_abort(&session)) return false;
        if (features.live[c] == 0) continue;
        encode_clip(session, model, features.mel[c], features.frames[c], clips, c, timings.encode);
        // encode_clip may just have taken the clip out, so its state is read again before a prompt
        // is built.
        if (clips.live[c] != 0) lay_out_prompt(plan, clips, c);
    }
    return true;
}

double ms(int64_t us) { return double(us) / 1000.0; }

// The step count shown is the longest token list of the batch. The time per step is given as 0
// when no step ran, which avoids a division by zero.
void log_perf(int32_t n_clips, int32_t n_kv, const BatchPlan& plan, const BatchClips& clips, const BatchTimings& t) {
    size_t longest = 0;
    for (const std::vector<int32_t>& tokens : clips.tokens) longest = std::max(longest, tokens.size());
    engine_log(kLogDebug,
               "%s: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms enc+proj=%.1fms (serial "
               "x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               kBatchOp, n_clips, n_kv, int32_t(longest), plan.T, plan.A, ms(t.frontend), ms(t.encode), n_clips,
               ms(t.prefill), ms(t.steps), t.step_count > 0 ? ms(t.steps) / double(t.step_count) : 0.0);
}

void finish(GraniteSession& session, const GraniteModel& model, const int32_t* counts, const auralis_run_params* params,
            BatchClips& clips, const std::vector<uint8_t>& stop_reasons, const BatchTimings& t) {
    BatchedClipTimings totals;
    totals.frontend_us = t.frontend;
    totals.encode_us = t.encode;
    totals.decode_us = t.steps;
    const char* prefix = params != nullptr ? params->prefix : nullptr;
    finish_batched_clips(
        session, clips.live, clips.status, stop_reasons, totals, [&](int32_t i, auralis_batch_result& record) {
            std::vector<int32_t>& tokens = clips.tokens[size_t(i)];
            // The end token is removed before decoding so that it does not reach the text; a clip
            // stopped for another reason has none at its end and keeps all its tokens.
            if (!tokens.empty() && tokens.back() == model.vocabulary.eos_id) tokens.pop_back();
            const std::string decoded = model.vocabulary.decode(tokens.data(), int64_t(tokens.size()));
            // Widened before multiplying: 24000 samples at 16000 Hz give 1500 ms, but a 32-bit
            // product would overflow beyond 2147483 samples, about 134 seconds at that rate.
            const int64_t duration_ms = int64_t{counts[i]} * 1000 / model.hparams.frontend.sample_rate;
            granite_finish_result_batch(model, params, granite_continuation(decoded, prefix), duration_ms, record);
            // Set after the result was finished, so that the raw text holds the caller's prefix
            // followed by the decoded text as it came.
            if (prefix != nullptr) record.raw_text = std::string(prefix) + decoded;
            record.valid = true;
        });
}

// The batch after its clips were encoded: cache, prefill, decode, records.
auralis_status decode_phase(GraniteSession& session, const GraniteModel& model, const int32_t* counts,
                            const auralis_run_params* params, const BatchPlan& plan, BatchClips& clips,
                            BatchTimings& timings) {
    std::vector<uint8_t> stop_reasons;
    // Clips that were refused or failed still need their records, so finish runs even with nothing
    // to decode. The call then returns OK and the clips' own statuses tell what happened.
    if (plan.T == 0) {
        finish(session, model, counts, params, clips, stop_reasons, timings);
        return AURALIS_STATUS_OK;
    }
    // One budget serves all clips, taken from the longest audio and never below the output
    // reserve.
    int32_t budget = std::max(kLmOutputReserveTokens, granite_gen_budget(model, params, std::max(plan.A, 1)));
    // The longest prompt sets the room left: with a limit of 4096, a T of 4000 and a budget of
    // 200, 96 tokens remain. The outer maximum keeps the budget from going negative.
    budget = std::max(std::min(budget, plan.limit - plan.T), 0);
    const int32_t n_kv = lm_kv_positions(plan.T + budget, plan.limit);
    // The prefix is the same for all clips, so its length is where the audio begins in each
    // prompt. An error here returns before any record is made.
    if (auto s = decode_batch(session, model, int32_t(plan.prompt.prefix.size()), n_kv, budget, clips, stop_reasons,
                              timings);
        s) {
        return s;
    }
    finish(session, model, counts, params, clips, stop_reasons, timings);
    if (env_flag("AURALIS_PERF_DEBUG")) log_perf(clips.size(), n_kv, plan, clips, timings);
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status granite_batch_fallback(auralis_session* session, const float* const* samples, const int32_t* counts,
                                      int32_t n_clips, const auralis_run_params* params) {
    // Runs the clips singly with the same parameters, so it takes the caller's untouched samples
    // and counts.
    return run_batch_list(session, samples, counts, n_clips, [&](const float* clip, int32_t n_samples) {
        return granite_run(session, clip, n_samples, params);
    });
}

auralis_status granite_run_batch(auralis_session* base, const float* const* samples, const int32_t* counts,
                                 int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, samples, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<GraniteSession*>(base);
    const auto& model = *static_cast<const GraniteModel*>(base->model);
    // Must come before dump_enabled is asked below.
    dump_init();
    // Batched decoding is kept for flash attention, dumps off and at least two clips.
    if (!session.flash_dec || dump_enabled() || n_clips == 1) {
        return granite_batch_fallback(base, samples, counts, n_clips, params);
    }
    session.batch_results.clear();
    BatchPlan plan;
    plan.limit = granite_context_limit(session, model);
    // Keywords are fitted with no audio counted yet, so keywords_fit must then compare the tokens
    // kept with the room beside each clip's audio. As the prompt is shared, a failure to build it
    // ends the whole call.
    if (granite_build_prompt(model, params, plan.limit - kKeywordReserve, plan.prompt, &plan.keyword_tokens) !=
        AURALIS_STATUS_OK) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    if (!keywords_fit(model, plan, samples, counts, n_clips)) {
        return granite_batch_fallback(base, samples, counts, n_clips, params);
    }
    BatchClips clips(n_clips);
    // A clip too long for the context is refused from its count, as its own
    // run refuses it, before the front end reads it.
    const std::vector<const float*> kept = clips_within_limits(
        samples, counts, n_clips,
        [&](int32_t clip, int32_t n_samples) { return check_clip_fits(model, plan, clip, n_samples); }, clips.status);
    BatchTimings timings;
    // The filtered pointers go in with the original counts; both are indexed by clip, so the
    // positions still agree.
    if (!encode_clips(session, model, kept.data(), counts, plan, clips, timings)) return AURALIS_STATUS_ABORTED;
    return decode_phase(session, model, counts, params, plan, clips, timings);
}

}  // namespace auralis::granite
