#include "arch/qwen3_asr/qwen3_asr_batch.h"

#include <algorithm>
#include <vector>

#include "arch/qwen3_asr/qwen3_asr_batch_phases.h"
#include "arch/qwen3_asr/qwen3_asr_clip_encoder.h"
#include "arch/qwen3_asr/qwen3_asr_decoder.h"
#include "arch/qwen3_asr/qwen3_asr_model.h"
#include "arch/qwen3_asr/qwen3_asr_prompt.h"
#include "arch/qwen3_asr/qwen3_asr_run.h"
#include "base/dump.h"
#include "base/log.h"
#include "base/switches.h"
#include "family/audio_llm/audio_llm.h"
#include "family/audio_llm/audio_llm_batch.h"
#include "family/audio_llm/lm_batched_clips.h"
#include "family/audio_llm/lm_context.h"
#include "runtime/batch_runners.h"
#include "runtime/clip_refusals.h"

namespace auralis {

namespace {

using namespace qwen3_asr;

constexpr const char* kBatchOp = "qwen3_asr run_batch";
constexpr size_t kPrefillContextBytes = size_t{32} << 20;
constexpr size_t kStepContextBytes = size_t{16} << 20;
constexpr int32_t kSchedulerNodes = 16384;

// The batch's shared prompt parts and sizes.
struct BatchPlan {
    int32_t n_ctx = 0;
    bool language_requested = false;
    std::vector<int32_t> hint;
    std::vector<int32_t> system;
    int32_t reserve = 0;  // the fixed prompt, the hint and the output reserve
    int32_t prefix = 0;   // where every prompt's audio tokens start
};

enum class PromptOutcome { kBatched, kSerial };

// Every live clip's prompt; a clip whose prompt and output do not fit its
// context stops being live (17). kSerial when the system turn does not fit
// some clip's context beside its audio.
PromptOutcome build_prompts(const QwenAsrModel& model, BatchPlan& plan, LmBatchedClips& clips) {
    for (int32_t i = 0; i < clips.size(); ++i) {
        const size_t c = size_t(i);
        if (clips.live[c] == 0) continue;
        const int32_t audio = clips.n_audio[c];
        if (int32_t(plan.system.size()) > std::max(0, plan.n_ctx - audio - plan.reserve)) {
            return PromptOutcome::kSerial;
        }
        const Prompt prompt =
            build_prompt(model.hparams, model.chat, audio, plan.system, plan.language_requested ? &plan.hint : nullptr);
        const int32_t length = int32_t(prompt.ids.size());
        if (lm_check_fits(plan.n_ctx, audio, length - audio, kBatchOp, i) != AURALIS_STATUS_OK) {
            clips.live[c] = 0;
            clips.status[c] = AURALIS_STATUS_INPUT_TOO_LONG;
            continue;
        }
        clips.prompts[c] = prompt.ids;
        plan.prefix = prompt.prefix;
    }
    return PromptOutcome::kBatched;
}

double ms(int64_t us) { return double(us) / 1000.0; }

void log_perf(const LmBatchedClips& clips, int32_t K, const BatchTimings& t) {
    const int32_t valid = std::max<int32_t>(1, int32_t(std::count(clips.live.begin(), clips.live.end(), uint8_t{1})));
    engine_log(kLogDebug,
               "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
               "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
               "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
               clips.size(), valid, K, t.step_count, valid, ms(t.encode_pass), ms(t.mel), ms(t.encoder), ms(t.prefill),
               ms(t.steps), t.step_count > 0 ? ms(t.steps) / double(t.step_count) : 0.0);
}

void finish(QwenAsrSession& session, const QwenAsrModel& model, const int32_t* counts, const BatchPlan& plan,
            const LmBatchedClips& clips, const BatchTimings& t) {
    BatchedClipTimings totals;
    totals.frontend_us = t.mel;
    totals.encode_us = t.encoder;
    totals.decode_us = t.steps;
    finish_batched_clips(
        session, clips.live, clips.status, clips.stop_reasons, totals, [&](int32_t i, auralis_batch_result& record) {
            const int64_t end_ms = int64_t{counts[i]} * 1000 / model.hparams.frontend.sample_rate;
            write_result(record, parse_output(model, clips.tokens[size_t(i)], plan.language_requested), end_ms);
        });
}

LmBatchedDecodeSetup decode_setup(const QwenAsrSession& session, const QwenAsrModel& model, int32_t prefix) {
    LmBatchedDecodeSetup setup;
    setup.op = kBatchOp;
    setup.log_site = kLogPrefix;
    setup.backends = &model.devices.backends;
    setup.graph_nodes = kSchedulerNodes;
    setup.hidden = model.hparams.decoder.hidden_size;
    setup.audio_offset = prefix;
    setup.eos_id = model.hparams.eos_id;
    setup.prefill_bytes = kPrefillContextBytes;
    setup.step_bytes = kStepContextBytes;
    setup.build =
        lm_batched_builders(model.weights, model.hparams, session.flash_dec, prefill_graph_batched, step_graph_batched);
    return setup;
}

// The batch after its prompts: cache, prefill, decode and the records.
auralis_status decode_phase(QwenAsrSession& session, const QwenAsrModel& model, const int32_t* counts,
                            const BatchPlan& plan, LmBatchedClips& clips, BatchTimings& timings) {
    const LmBatchExtent extent = lm_batch_extent(clips);
    if (extent.T == 0) {
        finish(session, model, counts, plan, clips, timings);
        return AURALIS_STATUS_OK;
    }
    const DecoderHparams& d = model.hparams.decoder;
    const LmBatchedCacheSpec cache{
        &session.kv_batched, model.devices.primary, {d.n_kv_heads, d.head_dim, d.n_layers}, session.kv_type};
    const int64_t start = ggml_time_us();
    LmBatchedDecodeTimes times;
    LmBatchedSizes sizes;
    if (auto s = lm_decode_sized_batch(session, cache, model.context_budget.ms_per_frame, plan.n_ctx,
                                       decode_setup(session, model, plan.prefix), clips, times, &sizes);
        s) {
        return s;
    }
    timings.steps = times.steps_us;
    timings.step_count = times.steps;
    timings.prefill = ggml_time_us() - start - times.steps_us;
    finish(session, model, counts, plan, clips, timings);
    if (env_flag("AURALIS_PERF_DEBUG")) log_perf(clips, sizes.n_kv, timings);
    return AURALIS_STATUS_OK;
}

bool arguments_fit(const auralis_session* base, const float* const* samples, const int32_t* counts, int32_t n_clips) {
    if (base == nullptr || samples == nullptr || counts == nullptr || n_clips < 1 || base->model == nullptr) {
        return false;
    }
    const auto& model = *static_cast<const QwenAsrModel*>(base->model);
    return !model.devices.backends.empty() && model.frontend != nullptr;
}

}  // namespace

namespace qwen3_asr {

auralis_status run_batch_serial(auralis_session* session, const float* const* samples, const int32_t* counts,
                                int32_t n_clips, const auralis_run_params* params) {
    return run_batch_list(session, samples, counts, n_clips, [&](const float* clip, int32_t n_samples) {
        return qwen3_asr_run(session, clip, n_samples, params);
    });
}

}  // namespace qwen3_asr

auralis_status qwen3_asr_run_batch(auralis_session* base, const float* const* samples, const int32_t* counts,
                                   int32_t n_clips, const auralis_run_params* params) {
    if (!arguments_fit(base, samples, counts, n_clips)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& session = *static_cast<QwenAsrSession*>(base);
    const auto& model = *static_cast<const QwenAsrModel*>(base->model);
    dump_init();
    if (!session.flash_dec || dump_enabled() || n_clips == 1) {
        return run_batch_serial(base, samples, counts, n_clips, params);
    }
    session.batch_results.clear();
    BatchPlan plan;
    plan.n_ctx = context_size(session, model);
    // Any hint the batch cannot write ends it with 10, whether the code is
    // outside the table or the tokenizer cannot encode it.
    if (requested_hint(model.vocabulary, params, plan.language_requested, plan.hint) != AURALIS_STATUS_OK) {
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    plan.reserve = int32_t(plan.hint.size()) + kFixedPromptTokens + kOutputReserve;
    const int32_t room = std::max(0, plan.n_ctx - plan.reserve);
    if (context_tokens(model.vocabulary, params, room, plan.system) != AURALIS_STATUS_OK) {
        return run_batch_serial(base, samples, counts, n_clips, params);
    }
    // A clip too long for the context is refused from its count, as its own
    // run refuses it, before the front end reads it.
    LmBatchedClips clips(n_clips);
    const int32_t hint = int32_t(plan.hint.size());
    const std::vector<const float*> kept = clips_within_limits(
        samples, counts, n_clips,
        [&](int32_t clip, int32_t n_samples) {
            ChunkLayout layout;
            return clip_layout(model, n_samples, plan.n_ctx, hint, kBatchOp, clip, layout);
        },
        clips.status);
    BatchTimings timings;
    if (auto s = encode_batch(session, model, kept.data(), counts, clips, timings); s) return s;
    if (build_prompts(model, plan, clips) == PromptOutcome::kSerial) {
        return run_batch_serial(base, samples, counts, n_clips, params);
    }
    return decode_phase(session, model, counts, plan, clips, timings);
}

}  // namespace auralis
