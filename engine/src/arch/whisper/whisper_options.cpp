/*
 * Decides before decoding whether a run's settings can be honoured, and derives the numbers it
 * decodes with. Validation first resolves the extension record, then checks the transcript prefix
 * by tokenizing it, and finally looks for two competing prompts. The remaining functions are pure
 * arithmetic on temperatures, timestamps and token budgets.
 */
#include "arch/whisper/whisper_options.h"

#include <cmath>
#include <string>

#include "arch/whisper/whisper_prompts.h"
#include "base/log.h"
#include "runtime/arch_ops.h"
#include "runtime/records.h"
#include "runtime/run_path.h"

namespace auralis::whisper {

namespace {

bool has_extension_prompt(const auralis_whisper_run_ext& ext) {
    return (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) ||
           (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0');
}

bool has_generic_prompt(const auralis_run_params& p) {
    return p.n_vocabulary >= 1 || (p.prompt != nullptr && p.prompt[0] != '\0');
}

}  // namespace

bool whisper_accepts_extension(const auralis_model*, int32_t kind, uint32_t tag) {
    return kind == kExtensionRun && tag == AURALIS_TAG_WHRN;
}

auralis_status whisper_run_ext(const auralis_run_params* params, auralis_whisper_run_ext* out) {
    const void* ext = params != nullptr ? params->extension : nullptr;
    // The record's tag and size are checked before it is cast and copied below; copying first
    // could read past a shorter record.
    if (auto s = check_struct_ext(ext, AURALIS_TAG_WHRN, kRunExtSize); s) return s;
    if (ext == nullptr) {
        *out = default_whisper_run_ext();
    } else {
        *out = *static_cast<const auralis_whisper_run_ext*>(ext);
    }
    return AURALIS_STATUS_OK;
}

auralis_status whisper_validate_run(auralis_session* session, const auralis_run_params* params) {
    auralis_whisper_run_ext ext;
    if (auto s = whisper_run_ext(params, &ext); s) return s;
    // Without parameters there is nothing more to check, so this succeeds even when the session is
    // null.
    if (params == nullptr) return AURALIS_STATUS_OK;
    if (session == nullptr || session->model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    const auto& model = *static_cast<const WhisperModel*>(session->model);
    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (params->timestamps == AURALIS_TIMESTAMPS_SEGMENT) {
            engine_log(kLogError,
                       "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        std::vector<int32_t> prefix;
        if (auto s = whisper_prefix_tokens(model, params->prefix, prefix); s) return s;
        // With 448 decoder positions the limit is 223 tokens. Fewer than two positions make it
        // negative, and the clamp below stops the conversion to size_t from turning that into a
        // huge limit.
        const int32_t limit = model.hparams.dec_max_target_positions / 2 - 1;
        if (prefix.size() > size_t(std::max(limit, 0))) {
            engine_log(kLogError, "whisper run: transcript prefix is %zu tokens; the limit is %d", prefix.size(), limit);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
    }
    // The extension pointer is tested as well because ext holds the defaults when the caller gave
    // no record.
    if (has_generic_prompt(*params) && params->extension != nullptr && has_extension_prompt(ext)) {
        engine_log(kLogError,
                   "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                   "initial_prompt/prompt_tokens");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

std::vector<float> whisper_temperatures(float temperature, float increment) {
    std::vector<float> list{temperature};
    if (increment <= 0.0f) return list;
    float t = temperature;
    for (;;) {
        t += increment;
        // Repeated float addition can land slightly above 1, and the margin keeps that step: 0
        // with an increment of 0.2 gives six temperatures, 0 to 1.0. The negated test also ends
        // the loop on NaN.
        if (!(t <= 1.0001f)) break;
        list.push_back(t);
    }
    return list;
}

int32_t whisper_max_initial_index(float seconds) {
    if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
    // Timestamps advance in steps of 0.02 seconds, so 1.0 second gives index 50.
    return int32_t(std::floor(double(seconds) / 0.02));
}

int32_t whisper_prompt_budget(const WhisperHparams& hp, int32_t max_context_tokens) {
    return max_context_tokens > 0 ? max_context_tokens : hp.dec_max_target_positions / 2 - 1;
}

}  // namespace auralis::whisper
