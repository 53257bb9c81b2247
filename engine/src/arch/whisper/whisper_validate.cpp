/*
 * Checks a run's parameters and its optional Whisper extension before the run, and returns the
 * first failing status. whisper_validate_run starts with the extension's struct check, since the
 * later steps read its fields, then goes on to the temperatures, the transcript prefix and the
 * clash between the two ways of giving a prompt.
 */
#include "arch/whisper/whisper_validate.h"

#include <vector>

#include "arch/whisper/whisper_model.h"
#include "arch/whisper/whisper_prompts.h"
#include "arch/whisper/whisper_temperatures.h"
#include "base/log.h"
#include "runtime/run_path.h"

namespace auralis::whisper {

namespace {

auralis_status check_prefix(const WhisperModel& model, const auralis_run_params& params) {
    if (params.timestamps == AURALIS_TIMESTAMPS_SEGMENT) {
        engine_log(kLogError,
                   "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    // The prefix has to be tokenized here, as the limit counts tokens and not characters; a
    // failure is passed on unchanged.
    if (auto s = whisper_prefix_tokens(model, params.prefix, ids); s) return s;
    // With 448 target positions the limit is 223 tokens.
    const int32_t limit = model.hparams.dec_max_target_positions / 2 - 1;
    if (ids.size() > size_t(limit)) {
        engine_log(kLogError, "whisper run: transcript prefix is %zu tokens; the limit is %d", ids.size(), limit);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

// A token pointer without a positive count, or an empty string, does not count as a prompt.
bool extension_has_prompt(const auralis_whisper_run_ext* ext) {
    if (ext == nullptr) return false;
    const bool tokens = ext->prompt_tokens != nullptr && ext->n_prompt_tokens > 0;
    return tokens || (ext->initial_prompt != nullptr && ext->initial_prompt[0] != '\0');
}

}  // namespace

bool whisper_accepts_extension(const auralis_model*, int32_t kind, uint32_t tag) {
    return kind == 0 && tag == AURALIS_TAG_WHRN;
}

auralis_status whisper_validate_run(auralis_session* session, const auralis_run_params* params) {
    const void* extension = params != nullptr ? params->extension : nullptr;
    if (auto s = check_struct_ext(extension, AURALIS_TAG_WHRN, kRunExtensionSize); s) return s;
    // Null params are accepted before the session is looked at, so a null session passes with
    // them.
    if (params == nullptr) return AURALIS_STATUS_OK;
    if (session == nullptr || session->model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The cast is unchecked: the session's model must be a WhisperModel.
    const auto& model = *static_cast<const WhisperModel*>(session->model);
    const auto* ext = static_cast<const auralis_whisper_run_ext*>(extension);
    if (ext != nullptr) {
        if (auto s = check_fallback_temperatures(*ext); s) return s;
    }
    if (params->prefix != nullptr && params->prefix[0] != '\0') {
        if (auto s = check_prefix(model, *params); s) return s;
    }
    // Either generic field alone is enough for the clash; an empty prompt string does not count.
    const bool generic = params->n_vocabulary >= 1 || (params->prompt != nullptr && params->prompt[0] != '\0');
    if (generic && extension_has_prompt(ext)) {
        engine_log(kLogError,
                   "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                   "initial_prompt/prompt_tokens");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis::whisper
