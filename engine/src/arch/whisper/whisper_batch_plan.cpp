/*
 * Decides whether a batch can be decoded in lockstep and collects the settings its clips share.
 * batch_plan first rules out unsupported devices and options, then resolves the task, language and
 * caller prompt, and last checks that the prompt fits the cache. A refusal can leave the plan
 * partly filled, so the plan may be used only after a true result. The clips share one caller
 * prompt and one set of options, which is what gives their decoder prompts equal length.
 */
#include "arch/whisper/whisper_batch_plan.h"

#include "arch/whisper/whisper_decoder_passes.h"
#include "arch/whisper/whisper_prompts.h"
#include "arch/whisper/whisper_temperatures.h"
#include "base/dump.h"
#include "runtime/records.h"

namespace auralis::whisper {

namespace {

bool processor_only(const WhisperSession& session, const WhisperModel& model) {
    const BackendKind kind = model.devices.primary_kind;
    // An unknown device counts as a processor, so it goes clip by clip unless the session has
    // fixed steps switched on.
    const bool processor = kind == BackendKind::kUnknown || kind == BackendKind::kCpu || kind == BackendKind::kAccel;
    return processor && !session.fixed_steps_on_cpu;
}

bool whole_batch_supported(const WhisperSession& session, const WhisperModel& model, const auralis_run_params& params,
                           const auralis_whisper_run_ext& ext, int32_t n) {
    if (n == 1 || !session.dec_flash || processor_only(session, model) || dump_enabled()) return false;
    if (params.timestamps == AURALIS_TIMESTAMPS_WORD) return false;
    if (params.prefix != nullptr && params.prefix[0] != '\0') return false;
    // Only the combination is turned away; either setting alone passes.
    return !(ext.prompt_condition == AURALIS_WHISPER_PROMPT_ALL_SEGMENTS && !ext.condition_on_prev_tokens);
}

bool task_and_language(const WhisperModel& model, const auralis_run_params& params, BatchPlan& plan) {
    const WhisperHparams& hp = model.hparams;
    plan.multilingual = model.caps.lang_detect;
    if (plan.multilingual) {
        plan.task = params.task == AURALIS_TASK_TRANSLATE ? hp.translate_token_id : hp.transcribe_token_id;
        // A negative id means the model has no such task token.
        if (plan.task < 0) return false;
    } else if (params.task == AURALIS_TASK_TRANSLATE) {
        // A model without language detection gets no task token in its prompt, so translation
        // cannot be asked of it and plan.task is left unset.
        return false;
    }
    return whisper_language_token(model, params.language, &plan.language) == AURALIS_STATUS_OK;
}

// The caller prompt of the first window, as the single run builds it.
bool caller_prompt(const WhisperModel& model, const auralis_run_params& params, BatchPlan& plan) {
    const auralis_whisper_run_ext& e = plan.ext;
    const int32_t startofprev = startofprev_id(model);
    // A vocabulary or prompt in the run parameters takes precedence: the extension's prompt is
    // then not built and `extension` stays empty.
    const bool generic = params.n_vocabulary > 0 || (params.prompt != nullptr && params.prompt[0] != '\0');
    const bool from_ext = (e.prompt_tokens != nullptr && e.n_prompt_tokens > 0) ||
                          (e.initial_prompt != nullptr && e.initial_prompt[0] != '\0');
    // A caller prompt has to open with the start-of-previous token, so a model without one cannot
    // take it.
    if ((generic || from_ext) && startofprev < 0) return false;
    const int32_t eot = whisper_eot(model);
    std::vector<int32_t> extension, list;
    if (!generic && extension_prompt(model, e, startofprev, eot, extension) != AURALIS_STATUS_OK) return false;
    const int32_t budget = prompt_budget(model, e.max_context_tokens);
    if (whisper_prompt_tokens(params, startofprev, model, eot, extension, budget, list) != AURALIS_STATUS_OK) {
        return false;
    }
    plan.caller.clear();
    // Without tokens the marker is left out as well, and the decoder prompt begins at SOT. Five
    // tokens would make a caller prompt of six.
    if (list.empty()) return true;
    plan.caller.push_back(startofprev);
    plan.caller.insert(plan.caller.end(), list.begin(), list.end());
    return true;
}

// The decoder prompt's length: caller prompt, SOT, language and task on a
// multilingual model, no-timestamps without timestamps.
int32_t prompt_length(const BatchPlan& plan) {
    // Must agree with clip_prompt in the batch run. With no caller prompt, a multilingual model
    // gives 0 + 1 + 2 = 3 with timestamps and 4 without.
    return int32_t(plan.caller.size()) + 1 + (plan.multilingual ? 2 : 0) + (plan.want_ts ? 0 : 1);
}

}  // namespace

bool batch_plan(const WhisperSession& session, const WhisperModel& model, const auralis_run_params* params,
                const auralis_whisper_run_ext& ext, int32_t n, BatchPlan& plan) {
    const auralis_run_params defaults = default_run_params();
    const auralis_run_params& p = params != nullptr ? *params : defaults;
    plan.ext = ext;
    // As the single run reads it, so that both give a clip the same record.
    plan.want_ts = p.timestamps == AURALIS_TIMESTAMPS_AUTO || p.timestamps == AURALIS_TIMESTAMPS_SEGMENT;
    // Comes before whole_batch_supported, which asks whether dumping is on.
    dump_init();
    if (!whole_batch_supported(session, model, p, ext, n)) return false;
    if (!task_and_language(model, p, plan) || !caller_prompt(model, p, plan)) return false;
    const WhisperHparams& hp = model.hparams;
    plan.temperatures = fallback_temperatures(ext);
    plan.max_initial = max_initial_index(ext.max_initial_timestamp);
    // Timestamps start right after the no-timestamps id: if that is 50363, the first timestamp is
    // 50364.
    plan.ids = {hp.no_timestamps_token_id, hp.no_timestamps_token_id + 1, hp.dec_vocab_size, whisper_eot(model)};
    plan.window_samples = whisper_window_samples(hp);
    plan.window_frames = whisper_window_frames(hp);
    const int32_t P = prompt_length(plan);
    // One row must remain beyond the prompt, so a prompt of 4 needs at least 5.
    // batched_decoder_setup derives its cap from the same call, which keeps the prompt positions
    // inside the cache.
    return P + 1 <= whisper_max_n_kv(P, hp.dec_max_target_positions);
}

}  // namespace auralis::whisper
