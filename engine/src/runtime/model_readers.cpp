/*
 * Copies optional keys of a GGUF file into a model's capabilities and lists, and turns a key of
 * the wrong type into a load error. An absent key counts as success and changes nothing. Keys are
 * handled one after another with no rollback, so values read before a bad key stay in the model.
 */
#include "runtime/model_readers.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "runtime/model.h"

namespace auralis {

namespace {

// Reads one boolean capability key into `flag`; false on a wrong type, after
// saying so.
bool read_flag(const gguf_context* ctx, const char* key, bool* flag) {
    const int64_t index = gguf_find_key(ctx, key);
    if (index < 0) return true;
    // The type is checked first because gguf_get_val_bool asserts on a key of another type, which
    // would abort the process instead of failing the load.
    if (gguf_get_kv_type(ctx, index) != GGUF_TYPE_BOOL) {
        engine_log(kLogError, "auralis_model_load_file: %s is not a boolean", key);
        return false;
    }
    *flag = gguf_get_val_bool(ctx, index);
    return true;
}

auralis_status refuse_list(const char* key) {
    engine_log(kLogError, "auralis_model_load_file: %s is not a string array", key);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

auralis_status read_capability_flags(const gguf_context* ctx, auralis_capabilities* caps) {
    if (ctx == nullptr || caps == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    if (!read_flag(ctx, "stt.capability.translate", &caps->translate)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (!read_flag(ctx, "stt.capability.lang_detect", &caps->lang_detect)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    if (!read_flag(ctx, "stt.capability.streaming", &caps->streaming)) return AURALIS_STATUS_GGUF_LOAD_ERROR;
    return AURALIS_STATUS_OK;
}

auralis_status read_language_lists(const gguf_context* ctx, auralis_model* model) {
    if (ctx == nullptr || model == nullptr) return AURALIS_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> list;
    switch (gguf_get_str_array(ctx, "general.languages", list)) {
        // Goes through the setter rather than a plain assignment, so that the pointer array and
        // count in caps follow the new list.
        case kGgufRead: set_model_languages(model, std::move(list)); break;
        case kGgufWrongType: return refuse_list("general.languages");
        default: break;
    }
    switch (gguf_get_str_array(ctx, "stt.translation.target_languages", list)) {
        case kGgufRead: set_model_target_languages(model, std::move(list)); break;
        case kGgufWrongType: return refuse_list("stt.translation.target_languages");
        default: break;
    }
    switch (gguf_get_str_array(ctx, "stt.translation.pairs", list)) {
        // The pairs have no counterpart in caps, so moving the list in is enough.
        case kGgufRead: model->translation_pairs = std::move(list); break;
        case kGgufWrongType: return refuse_list("stt.translation.pairs");
        default: break;
    }
    return AURALIS_STATUS_OK;
}

auralis_status refuse_load(const char* format, ...) {
    char text[kLogBufferSize];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a message longer than the buffer and still terminates it.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text is passed as an argument, not as the format, so a percent sign that came
    // from a file value is printed as it is.
    engine_log(kLogError, "%s", text);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace auralis
