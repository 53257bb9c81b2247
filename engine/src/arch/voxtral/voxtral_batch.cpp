/*
 * Runs several clips as one batch. After the argument check, the batch goes either clip by clip
 * through voxtral_run or through the shared encoder, prefill and step graphs. BatchClips carries
 * the state from phase to phase, indexed by each clip's place in the input, and its live flags
 * tell the next phase which clips to work on. BatchPlan gathers the sizes that fix the cache, so
 * all prompts are built before the cache is made. A clip that drops out keeps its status and
 * leaves the others running, while a failing graph or cache returns before finish.
 */
#include "arch/voxtral/voxtral_batch.h"

#include <algorithm>
#include <vector>

#include "arch/voxtral/voxtral_batch_phases.h"
#include "arch/voxtral/voxtral_model.h"
#include "arch/voxtral/voxtral_output.h"
#include "arch/voxtral/voxtral_prompt.h"
#include "arch/voxtral/voxtral_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "blocks/causal_lm/prefill_chunk.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "runtime/batch_runners.h"
#include "runtime/clip_refusals.h"

namespace auralis {

namespace {

using namespace voxtral;

constexpr const char* kBatchPrefix = "voxtral run_batch";

// The casts to the Voxtral types are static, so the caller must pass a session of a Voxtral model.
// A null entry inside pcm is accepted here, because it concerns that clip alone.
bool arguments_fit(const auralis_session* base, const float* const* pcm, const int32_t* n_samples, int32_t n) {
    if (base == nullptr || pcm == nullptr || n_samples == nullptr || n < 1 || base->model == nullptr) return false;
    const auto& model = *static_cast<const VoxtralModel*>(base->model);
    return !model.devices.backends.empty() && model.frontend != nullptr;
}

// True, after a debug line, when a present clip's audio alone passes one
// prefill chunk: the batched prefill has no chunked form.
bool needs_chunked_prefill(const Hparams& h, const float* const* pcm, const int32_t* n_samples, int32_t n) {
    const int64_t W = window_samples(h), A = audio_tokens_per_window(h);
    if (W < 1 || A < 1) return false;
    const int32_t chunk = prefill_chunk_from_env();
    for (int32_t u = 0; u < n; ++u) {
        if (pcm[u] == nullptr || n_samples[u] < 1) continue;
        // Rounds up to whole windows first and multiplies afterwards, in 64 bits. If W were 480000
        // and A 375, a clip of 480001 samples would take 2 windows and 750 tokens. The prompt's
        // text tokens are not counted, so this is a lower bound.
        const long long tokens = (int64_t{n_samples[u]} + W - 1) / W * A;
        if (tokens <= chunk) continue;
        engine_log(kLogDebug,
                   "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially "
                   "so prefill can chunk",
                   u, tokens, chunk);
        return true;
    }
    return false;
}

bool runs_serially(const VoxtralSession& session, const VoxtralModel& model, const float* const* pcm,
                   const int32_t* n_samples, int32_t n, const auralis_run_params* params) {
    // needs_chunked_prefill stands last because it logs: the line appears only when no earlier
    // condition has already chosen the serial run. Null params are allowed and do not force the
    // serial run.
    return !session.flash_dec || !session.flash_enc || dump_enabled() || n == 1 ||
           (params != nullptr && params->task == AURALIS_TASK_INSTRUCT) ||
           needs_chunked_prefill(model.hparams, pcm, n_samples, n);
}

auralis_status run_serially(auralis_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const auralis_run_params* params) {
    return run_batch_list(session, pcm, n_samples, n,
                          [&](const float* clip, int32_t count) { return voxtral_run(session, clip, count, params); });
}

// The batch's shared sizes.
struct BatchPlan {
    int32_t limit = 0;  // the context L
    // Stays 0 when no clip is live after build_prompts, which decode_phase uses as its sign to
    // skip the graphs.
    int32_t T = 0;      // the longest live prompt
    int32_t audio = 0;  // the most audio tokens of a live clip
};

// Every live clip's prompt; a clip whose prompt cannot be built (1) or
// leaves less than the generation reserve (17) stops being live.
void build_prompts(const VoxtralModel& model, const PromptChoice& choice, BatchPlan& plan, BatchClips& clips) {
    for (int32_t u = 0; u < clips.size(); ++u) {
        const size_t c = size_t(u);
        if (clips.live[c] == 0) continue;
        const int32_t N = clips.windows[c] * audio_tokens_per_window(model.hparams);
        int32_t n_suffix = 0;
        if (encode_prompt(model, choice, N, clips.prompts[c], clips.audio_offset[c], n_suffix) != AURALIS_STATUS_OK) {
            // The status is not touched here, so the record keeps the invalid-argument value that
            // BatchClips starts with.
            clips.live[c] = 0;
            continue;
        }
        const int32_t T = int32_t(clips.prompts[c].size());
        if (check_fits(T, N, plan.limit, kBatchPrefix, u) != AURALIS_STATUS_OK) {
            clips.live[c] = 0;
            clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
            continue;
        }
        // Reached only by clips that passed both checks, so a refused long prompt does not enlarge
        // the cache or the budget of the others.
        plan.T = std::max(plan.T, T);
        plan.audio = std::max(plan.audio, N);
    }
}

// n is the full clip count, dropped clips included, because a clip's index is also its sequence in
// the cache.
auralis_status prepare_cache(VoxtralSession& session, const VoxtralModel& model, int32_t positions, int32_t n) {
    const Hparams& h = model.hparams;
    if (ensure_lm_kv_batched(session.kv_batched, model.devices.primary, positions, n, h.dec_n_kv_heads, h.dec_head_dim,
                             h.dec_n_layers, lm_kv_element_type(session.kv_type), kBatchPrefix)) {
        return AURALIS_STATUS_OK;
    }
    engine_log(kLogError,
               "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
               "auralis_session_params.n_ctx or shorten the audio.");
    return AURALIS_STATUS_OUT_OF_MEMORY;
}

void finish(VoxtralSession& session, const VoxtralModel& model, const int32_t* n_samples, const BatchClips& clips,
            const std::vector<uint8_t>& stop_reasons, const BatchTimings& t) {
    BatchedClipTimings totals;
    totals.frontend_us = t.frontend;
    totals.encode_us = t.encoder;
    totals.decode_us = t.prefill + t.steps;
    finish_batched_clips(session, clips.live, clips.status, stop_reasons, totals,
                         [&](int32_t u, auralis_batch_result& record) {
                             // Uses the clip's own sample count, not the length padded to whole
                             // windows that the encoder saw.
                             ClipOutput out = clip_output(model, clips.tokens[size_t(u)], n_samples[u]);
                             record.raw_text = std::move(out.raw_text);
                             record.text = std::move(out.text);
                             record.segments.assign(1, std::move(out.segment));
                             record.timestamps = AURALIS_TIMESTAMPS_NONE;
                             record.valid = true;
                         });
}

// The batch after its prompts: the shared budget and cache, the prefill,
// the decode and the records.
auralis_status decode_phase(VoxtralSession& session, const VoxtralModel& model, const int32_t* n_samples,
                            const BatchPlan& plan, BatchClips& clips, BatchTimings& timings) {
    std::vector<uint8_t> stop_reasons;
    // With no live clip there is nothing to prefill, but finish must still run so that every
    // clip's status is reported; stop_reasons is empty in that case.
    if (plan.T == 0) {
        finish(session, model, n_samples, clips, stop_reasons, timings);
        return AURALIS_STATUS_OK;
    }
    // The shared token budget is the larger of the reserve and the longest clip's audio tokens,
    // cut to the room left after the longest prompt. With 750 audio tokens, a longest prompt of
    // 800, a limit of 1400 and a reserve below 750, it is min(750, 600) = 600.
    const int32_t R = std::max(0, std::min(std::max(kGenerationReserve, std::max(1, plan.audio)), plan.limit - plan.T));
    const int32_t K = lm_kv_positions(plan.T + R, plan.limit);
    // The cache is made first because both graphs are built over it, and the step graph must span
    // the same K positions that the cache was requested with.
    if (auto s = prepare_cache(session, model, K, clips.size()); s) return s;
    if (auto s = prefill_batched(session, model, clips, timings); s) return s;
    if (auto s = decode_batched(session, model, K, R, clips, stop_reasons, timings); s) return s;
    finish(session, model, n_samples, clips, stop_reasons, timings);
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status voxtral_run_batch(auralis_session* base, const float* const* pcm, const int32_t* n_samples,
                                 int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, pcm, n_samples, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<VoxtralSession*>(base);
    const auto& model = *static_cast<const VoxtralModel*>(base->model);
    // Comes before runs_serially, which asks dump_enabled().
    dump_init();
    if (runs_serially(session, model, pcm, n_samples, n_clips, params)) {
        return run_serially(base, pcm, n_samples, n_clips, params);
    }
    // Old records go before any phase can fail, so an error return below does not leave an earlier
    // batch's results behind.
    session.batch_results.clear();
    const PromptChoice choice = choose_prompt(params);
    BatchClips clips(n_clips);
    BatchPlan plan;
    plan.limit = context_limit(model, session.n_ctx);
    // A clip too long for the context is refused from its count, as its own
    // run refuses it, before the front end reads it.
    const std::vector<const float*> kept = clips_within_limits(
        pcm, n_samples, n_clips,
        [&](int32_t clip, int32_t count) { return check_audio_fits(model, count, plan.limit, kBatchPrefix, clip); },
        clips.status);
    BatchTimings timings;
    // Takes kept instead of pcm but the original n_samples, so both must stay indexed by input
    // clip; a null entry in kept is skipped there whatever its count.
    if (auto s = encode_batch(session, model, kept.data(), n_samples, clips, timings); s) return s;
    build_prompts(model, choice, plan, clips);
    return decode_phase(session, model, n_samples, plan, clips, timings);
}

}  // namespace auralis
