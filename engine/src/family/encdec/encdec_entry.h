// The run and run_batch hooks of an architecture of the attention
// encoder-decoder family around its own decoder prompt: the arguments and
// the model checked, the prompt built, the context checked, then the
// family's run (encdec_run) or batched run (encdec_run_batch, else clip by
// clip through the single run).
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "family/encdec/encdec_batch.h"
#include "family/encdec/encdec_run.h"
#include "runtime/arch_ops.h"

namespace auralis {

// How an architecture prompts its decoder.
template <class Model>
struct EncDecPrompting {
    // The prompt ids and the transcript form for the run's parameters (null
    // for the defaults), or the run's refusal.
    auralis_status (*build)(const Model& model, const auralis_run_params* params, std::vector<int32_t>& prompt,
                            TranscriptForm& form);
    // Positions the context must hold beyond the prompt.
    int32_t reserve;
};

// What a run hook checks before its prompt: 1 without a session, a model,
// samples or backends, or (after `no_frontend_message`) without a front end;
// 13 when aborted. The dump settings are read on the way.
auralis_status encdec_run_ready(auralis_session* session, const float* samples, int32_t n_samples,
                                const char* no_frontend_message);

template <class Model>
auralis_status encdec_run_entry(auralis_session* session, const float* samples, int32_t n_samples,
                                const auralis_run_params* params, const char* no_frontend_message,
                                const EncDecPrompting<Model>& prompting) {
    if (auto st = encdec_run_ready(session, samples, n_samples, no_frontend_message); st) return st;
    auto& s = *static_cast<EncDecSession*>(session);
    const auto& model = *static_cast<const Model*>(session->model);
    std::vector<int32_t> prompt;
    TranscriptForm form;
    if (auto st = prompting.build(model, params, prompt, form); st) return st;
    if (auto st = check_context(s, model, int32_t(prompt.size()), prompting.reserve); st) return st;
    return encdec_run(s, model, samples, n_samples, prompt, form);
}

// The clips decoded together when the session allows it and the context
// holds the shared prompt, else each through `run`.
template <class Model>
auralis_status encdec_run_batch_entry(auralis_session* session, const float* const* samples, const int32_t* counts,
                                      int32_t n, const auralis_run_params* params, RunHook run,
                                      const EncDecPrompting<Model>& prompting) {
    if (!batch_arguments_ok(session, samples, counts, n)) return AURALIS_STATUS_INVALID_ARGUMENT;
    auto& s = *static_cast<EncDecSession*>(session);
    const auto& model = *static_cast<const Model*>(session->model);
    if (!batch_decodes_together(s, model, n)) return run_batch_serial(session, samples, counts, n, params, run);
    std::vector<int32_t> prompt;
    TranscriptForm form;
    if (auto st = prompting.build(model, params, prompt, form); st) return st;
    // A prompt the context cannot hold fails in each clip's own run.
    if (!context_holds(s, model, int32_t(prompt.size()), prompting.reserve)) {
        return run_batch_serial(session, samples, counts, n, params, run);
    }
    return encdec_run_batch(s, model, samples, counts, n, prompt, form);
}

}  // namespace auralis
