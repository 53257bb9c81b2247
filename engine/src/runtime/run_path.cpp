/*
 * Takes a run request through a series of gates before begin_run clears the previous result:
 * argument checks, parameter copy, open-stream test, model checks, and then the architecture's
 * hook. The single-clip and batched runs share the middle steps, but they test for a missing hook
 * at different points, and only the batched one ends the run itself. The model checks work on the
 * engine's own copy and drop from it what the model cannot take, so the hook sees the adjusted
 * values while the caller's record stays as it was. The first failing check decides the status, so
 * moving a check changes what callers get back.
 */
#include "runtime/run_path.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "runtime/model.h"
#include "runtime/records.h"
#include "runtime/session.h"
#include "text/control_tokens.h"

namespace auralis {

namespace {

// The smallest extension record: struct_size and the tag.
constexpr uint64_t kExtensionHeadSize = 16;

// Copies the bytes instead of casting the pointer, so the record needs no particular alignment or
// type. The pointer must not be null.
uint64_t read_extension_size(const void* extension) {
    uint64_t size = 0;
    std::memcpy(&size, extension, sizeof size);
    return size;
}

// The tag occupies bytes 8 to 11, right after the 64-bit size. Callers must first see a size of at
// least 16, or this could read past the end of a short record.
uint32_t read_extension_tag(const void* extension) {
    uint32_t tag = 0;
    std::memcpy(&tag, static_cast<const unsigned char*>(extension) + 8, sizeof tag);
    return tag;
}

// Rank of a timestamp granularity: NONE 0, SEGMENT 1, WORD 2, TOKEN 3; AUTO
// and anything unknown -1.
int timestamp_rank(int32_t timestamps) {
    switch (timestamps) {
        case AURALIS_TIMESTAMPS_NONE: return 0;
        case AURALIS_TIMESTAMPS_SEGMENT: return 1;
        case AURALIS_TIMESTAMPS_WORD: return 2;
        case AURALIS_TIMESTAMPS_TOKEN: return 3;
        default: return -1;
    }
}

// Both ends count as inside, so an enumeration is checked by its first and last value, which holds
// only while its values have no gaps.
bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

bool has_feature(const auralis_model* model, uint64_t feature) { return (model->features & feature) != 0; }

bool is_empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Whether `code` is in a model's list; a model without a list accepts all.
bool language_listed(const char* const* list, int32_t count, const char* code) {
    // An empty list means the model states no restriction, not that it refuses every language.
    if (count <= 0 || list == nullptr) return true;
    for (int32_t i = 0; i < count; ++i) {
        // Null entries are skipped, and the match is exact and case-sensitive: "EN" does not match
        // a listed "en".
        if (list[i] != nullptr && std::strcmp(list[i], code) == 0) return true;
    }
    return false;
}

const char* model_arch_name(const auralis_model* model) {
    return model->ops != nullptr && model->ops->name != nullptr ? model->ops->name : "(unknown)";
}

// Logs and hands the status back, so a check can refuse in a single return statement.
auralis_status refuse(auralis_status status, const char* reason) {
    engine_log(kLogError, "auralis_run: %s", reason);
    return status;
}

// 1 after a line that names the field, its value and the values it takes.
auralis_status refuse_enumeration(const char* field, int32_t value, const char* values) {
    engine_log(kLogError, "auralis_run: auralis_run_params.%s is %d; use %s", field, value, values);
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

// Stops at the first field out of range, so one call reports one bad field. It runs before the
// other parameter checks, which can then compare these fields without meeting unknown values.
auralis_status check_enumerations(const auralis_run_params* copy) {
    constexpr const char* kToggles = "AURALIS_TOGGLE_DEFAULT (0), AURALIS_TOGGLE_OFF (1) or AURALIS_TOGGLE_ON (2)";
    if (!in_range(copy->task, AURALIS_TASK_TRANSCRIBE, AURALIS_TASK_INSTRUCT)) {
        return refuse_enumeration(
            "task", copy->task, "AURALIS_TASK_TRANSCRIBE (0), AURALIS_TASK_TRANSLATE (1) or AURALIS_TASK_INSTRUCT (2)");
    }
    if (!in_range(copy->timestamps, AURALIS_TIMESTAMPS_NONE, AURALIS_TIMESTAMPS_TOKEN)) {
        return refuse_enumeration("timestamps", copy->timestamps,
                                  "an AURALIS_TIMESTAMPS_* value from NONE (0) to TOKEN (4)");
    }
    if (!in_range(copy->pnc, AURALIS_TOGGLE_DEFAULT, AURALIS_TOGGLE_ON)) {
        return refuse_enumeration("pnc", copy->pnc, kToggles);
    }
    if (!in_range(copy->itn, AURALIS_TOGGLE_DEFAULT, AURALIS_TOGGLE_ON)) {
        return refuse_enumeration("itn", copy->itn, kToggles);
    }
    if (!in_range(copy->diarize, AURALIS_TOGGLE_DEFAULT, AURALIS_TOGGLE_ON)) {
        return refuse_enumeration("diarize", copy->diarize, kToggles);
    }
    return AURALIS_STATUS_OK;
}

// 10 after a line that names the field and the model's list.
auralis_status refuse_language(const auralis_model* model, const char* field, const char* code, const char* list) {
    engine_log(kLogError,
               "auralis_run: model '%s' does not list auralis_run_params.%s '%s'; see auralis_capabilities.%s",
               model_arch_name(model), field, code, list);
    return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
}

auralis_status check_languages(const auralis_model* model, const auralis_run_params* copy) {
    // A null language is left unchecked here, and a missing source or target also skips the pair
    // test below.
    if (copy->language != nullptr && !language_listed(model->caps.languages, model->caps.n_languages, copy->language)) {
        return refuse_language(model, "language", copy->language, "languages");
    }
    // Outside translation the target language is ignored, so an unlisted one does not stop a
    // transcription.
    if (copy->task != AURALIS_TASK_TRANSLATE) return AURALIS_STATUS_OK;
    if (copy->target_language != nullptr &&
        !language_listed(model->caps.target_languages, model->caps.n_target_languages, copy->target_language)) {
        return refuse_language(model, "target_language", copy->target_language, "target_languages");
    }
    // Both codes can be listed and still not form a pair. With "en>de" as the only pair, "de" to
    // "en" passes the two list checks and is refused here.
    if (copy->language != nullptr && copy->target_language != nullptr &&
        !check_language_pair(model, copy->language, copy->target_language)) {
        engine_log(kLogError,
                   "auralis_run: model '%s' does not translate '%s' into '%s'; change auralis_run_params.language or "
                   "target_language to a pair the model lists",
                   model_arch_name(model), copy->language, copy->target_language);
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    return AURALIS_STATUS_OK;
}

auralis_status check_vocabulary_shape(const auralis_run_params* copy) {
    // A count of zero passes whatever the pointer is. With a positive count the pointer must be
    // set, because the loop below reads the array.
    if (copy->n_vocabulary < 0 || (copy->n_vocabulary > 0 && copy->vocabulary == nullptr)) {
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "vocabulary is NULL or n_vocabulary is negative");
    }
    for (int32_t i = 0; i < copy->n_vocabulary; ++i) {
        // One null entry refuses the whole run; check_prompt_texts later passes each entry on as a
        // string without testing it.
        if (copy->vocabulary[i] == nullptr) {
            return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "vocabulary has a NULL entry");
        }
    }
    return AURALIS_STATUS_OK;
}

// The rules for instruct runs, which need a prompt and take neither a target language nor a
// prefix. The feature test comes first, so a model without instruct support reports the
// unsupported task and not a detail of the request.
auralis_status check_instruct(const auralis_model* model, const auralis_run_params* copy, bool has_prefix) {
    if (!has_feature(model, AURALIS_FEATURE_INSTRUCT)) {
        return refuse(AURALIS_STATUS_UNSUPPORTED_TASK,
                      "this model does not support AURALIS_TASK_INSTRUCT (AURALIS_FEATURE_INSTRUCT)");
    }
    if (is_empty(copy->prompt)) {
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "AURALIS_TASK_INSTRUCT requires a non-empty prompt");
    }
    if (copy->target_language != nullptr) {
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "AURALIS_TASK_INSTRUCT does not take a target_language");
    }
    // Relies on NONE and AUTO being the lowest timestamp values, with each explicit finer level
    // above AUTO.
    if (copy->timestamps > AURALIS_TIMESTAMPS_AUTO) {
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "AURALIS_TASK_INSTRUCT supports timestamps NONE or AUTO only");
    }
    if (has_prefix) {
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT,
                      "a transcript prefix is not supported with AURALIS_TASK_INSTRUCT");
    }
    return AURALIS_STATUS_OK;
}

auralis_status refuse_open_stream() {
    return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "a stream is open on this session; finish or reset it before a run");
}

// Anything but ON reads as OFF, which is right only because warn_control is called for values
// other than DEFAULT.
const char* toggle_text(int32_t value) { return value == AURALIS_TOGGLE_ON ? "ON" : "OFF"; }

void warn_control(const char* control, const char* description, const char* feature, int32_t value,
                  const auralis_model* model) {
    const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
    char message[512];
    // snprintf cuts a message longer than 511 characters and still terminates it, so long model or
    // variant names cannot overrun the buffer.
    std::snprintf(message, sizeof message,
                  "auralis_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                  "output will use the model's default behavior. Use auralis_model_supports(model, %s) to "
                  "pre-check.",
                  control, toggle_text(value), model_arch_name(model), variant, description, feature);
    // The finished text goes through "%s", so a percent sign in a model name is not read as a
    // format.
    engine_log(kLogWarning, "%s", message);
}

// The run's own copy of the caller's parameters (caller checked the size).
auralis_run_params copy_run_params(const auralis_run_params* caller) {
    auralis_run_params copy = default_run_params();
    // A null caller keeps every default. The strings and the vocabulary array are still reached
    // through the caller's pointers, so they must stay alive for the whole run.
    if (caller != nullptr) read_caller_record(caller, AURALIS_RUN_PARAMS_MIN_SIZE, &copy);
    normalize_bool(&copy.include_special_tokens);
    return copy;
}

// Steps before the run starts that need the session's model.
auralis_status check_against_model(auralis_session* session, auralis_run_params* copy) {
    const auralis_model* model = session->model;
    // Validation comes first because the later steps rely on it: the vocabulary loop needs
    // non-null entries and the warnings need toggles in range.
    auralis_status status = validate_run_params(session, copy);
    if (status != AURALIS_STATUS_OK) return status;
    warn_unsupported_controls(model, copy);
    // Language checks have already run, so a translate request with an unlisted target gets
    // UNSUPPORTED_LANGUAGE even on a model that cannot translate at all.
    if (copy->task == AURALIS_TASK_TRANSLATE && !model->caps.translate) {
        engine_log(kLogError,
                   "auralis_run: model '%s' does not translate (auralis_capabilities.translate); use "
                   "AURALIS_TASK_TRANSCRIBE",
                   model_arch_name(model));
        return AURALIS_STATUS_UNSUPPORTED_TASK;
    }
    status = apply_vocabulary_and_prompt(model, copy);
    if (status != AURALIS_STATUS_OK) return status;
    // The architecture's own check comes last, so it sees the copy after unsupported vocabulary
    // and prompts were dropped and empty texts became null.
    if (model->ops != nullptr && model->ops->validate_run != nullptr) return model->ops->validate_run(session, copy);
    return AURALIS_STATUS_OK;
}

// Clears what the previous run left: result, timings and outcome flags. It also sets stream_state
// to 0, so both runs must refuse an open stream (state 1) beforehand, or that stream would be lost
// without a word.
void begin_run(auralis_session* session) {
    reset_result(session);
    session->frontend_us = 0;
    session->encode_us = 0;
    session->decode_us = 0;
    session->aborted = false;
    session->truncated = false;
    session->repetition = false;
    session->stream_state = 0;
}

}  // namespace

auralis_status copy_checked_run_params(const auralis_run_params* params, auralis_run_params* copy) {
    // Only a record that is present has its size tested; null parameters are valid and mean all
    // defaults. The test must come before the copy, which assumes at least the minimum size.
    if (params != nullptr && caller_struct_size(params) < AURALIS_RUN_PARAMS_MIN_SIZE) {
        engine_log(kLogError,
                   "auralis_run: auralis_run_params.struct_size is %llu, below the %d bytes of the record's first "
                   "version; fill the record with auralis_run_params_init",
                   static_cast<unsigned long long>(caller_struct_size(params)), AURALIS_RUN_PARAMS_MIN_SIZE);
        return AURALIS_STATUS_BAD_STRUCT_SIZE;
    }
    *copy = copy_run_params(params);
    return AURALIS_STATUS_OK;
}

auralis_status check_run_request(auralis_session* session, auralis_run_params* copy) {
    const auralis_model* model = session->model;
    // The head is checked before the other parameters, so a bad extension wins over, say, a task
    // out of range. Without an architecture record there is nothing to accept a tag, and the
    // extension is passed over here.
    if (copy->extension != nullptr && model != nullptr && model->ops != nullptr) {
        const auralis_status head = check_extension_head(model, kExtensionRun, copy->extension);
        if (head != AURALIS_STATUS_OK) return head;
    }
    // A session without a model passes, since there is nothing to check against. run_core then
    // reports NOT_IMPLEMENTED at its dispatch.
    if (model == nullptr) return AURALIS_STATUS_OK;
    return check_against_model(session, copy);
}

auralis_status check_extension_head(const auralis_model* model, int32_t kind, const void* extension) {
    const uint64_t size = read_extension_size(extension);
    // The size must be settled before the tag is read. A size of 8 covers only the size field, so
    // reading the tag would go beyond what the caller declared.
    if (size < kExtensionHeadSize) {
        engine_log(kLogError,
                   "auralis_run: the extension record's struct_size is %llu, below the %llu bytes of its size and "
                   "tag; fill it with its initialiser",
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(kExtensionHeadSize));
        return AURALIS_STATUS_BAD_STRUCT_SIZE;
    }
    const uint32_t tag = read_extension_tag(extension);
    if (!arch_accepts_extension(model, kind, tag)) {
        engine_log(kLogError,
                   "auralis_run: model '%s' takes no extension record tagged 0x%08x here; pass the extension its "
                   "architecture names, or none",
                   model_arch_name(model), tag);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

// Writes *started only to set it true, so the caller must pass a valid pointer to a flag that is
// already false. Refusals before that point leave the flag alone and need no end_run.
auralis_status run_core(auralis_session* session, const float* pcm, int32_t n_samples, const auralis_run_params* params,
                        bool* started) {
    if (session == nullptr)
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "session is NULL; open one with auralis_session_init");
    if (pcm == nullptr) return refuse(AURALIS_STATUS_INVALID_ARGUMENT, "pcm is NULL; pass the clip's samples");
    if (n_samples <= 0) {
        engine_log(kLogError, "auralis_run: n_samples is %d; a clip needs at least one sample", n_samples);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auralis_run_params copy{};
    auralis_status status = copy_checked_run_params(params, &copy);
    if (status != AURALIS_STATUS_OK) return status;
    // Comes ahead of the model checks, so an open stream is reported before any fault in the
    // request's languages or texts.
    if (session->stream_state == 1) return refuse_open_stream();
    status = check_run_request(session, &copy);
    if (status != AURALIS_STATUS_OK) return status;
    *started = true;
    begin_run(session);
    const auralis_model* model = session->model;
    // By now the run has begun, so even this failure leaves a cleared result and obliges the
    // caller to call end_run.
    if (model == nullptr || model->ops == nullptr || model->ops->run == nullptr) {
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    return model->ops->run(session, pcm, n_samples, &copy);
}

auralis_status run_batch_core(auralis_session* session, const float* const* clips, const int32_t* counts,
                              int32_t n_clips, const auralis_run_params* params) {
    // Zero clips are allowed, and the two arrays may then be null. The single clips and their
    // sample counts are not examined here, so the hook receives them as given.
    if (session == nullptr || n_clips < 0 || (n_clips > 0 && (clips == nullptr || counts == nullptr))) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    auralis_run_params copy{};
    auralis_status status = copy_checked_run_params(params, &copy);
    if (status != AURALIS_STATUS_OK) return status;
    if (session->stream_state == 1) return refuse_open_stream();
    const auralis_model* model = session->model;
    // Tested before the request, unlike in run_core: a missing hook is reported even when the
    // parameters are also wrong, and the earlier results survive.
    if (model == nullptr || model->ops == nullptr || model->ops->run_batch == nullptr) {
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    status = check_run_request(session, &copy);
    if (status != AURALIS_STATUS_OK) return status;
    // Dropped only after every refusal has been passed, so a rejected batch keeps the results of
    // the one before.
    session->batch_results.clear();
    begin_run(session);
    // The destructor calls end_run after the hook's status has been taken, and also when the hook
    // throws. It is set up only after begin_run, so the refusals above do not end a run that never
    // started.
    struct EndRunOnExit {
        auralis_session* session;
        ~EndRunOnExit() { end_run(session); }
    } end_run_on_exit{session};
    return model->ops->run_batch(session, clips, counts, n_clips, &copy);
}

auralis_status validate_run_params(const auralis_session* session, const auralis_run_params* copy) {
    const auralis_model* model = session->model;
    if (auto status = check_enumerations(copy); status != AURALIS_STATUS_OK) return status;
    // AUTO has rank -1 and skips the comparison. An explicit request is compared by rank: WORD (2)
    // on a model that gives SEGMENT (1) is refused, while SEGMENT on a WORD model passes.
    if (copy->timestamps != AURALIS_TIMESTAMPS_AUTO &&
        timestamp_rank(copy->timestamps) > timestamp_rank(model->caps.timestamps)) {
        engine_log(kLogError,
                   "auralis_run: auralis_run_params.timestamps %d is finer than model '%s' gives (%d, see "
                   "auralis_capabilities.timestamps)",
                   copy->timestamps, model_arch_name(model), model->caps.timestamps);
        return AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    if (auto status = check_languages(model, copy); status != AURALIS_STATUS_OK) return status;
    const auralis_status vocabulary = check_vocabulary_shape(copy);
    if (vocabulary != AURALIS_STATUS_OK) return vocabulary;
    const bool has_prefix = !is_empty(copy->prefix);
    // Instruct runs leave here, because their rules refuse a prefix whatever the model supports;
    // the prefix feature matters only for the other tasks.
    if (copy->task == AURALIS_TASK_INSTRUCT) return check_instruct(model, copy, has_prefix);
    if (has_prefix && !has_feature(model, AURALIS_FEATURE_TRANSCRIPT_PREFIX)) {
        return refuse(AURALIS_STATUS_INVALID_ARGUMENT,
                      "this model does not support a transcript prefix (AURALIS_FEATURE_TRANSCRIPT_PREFIX)");
    }
    return AURALIS_STATUS_OK;
}

// DEFAULT asks for nothing and stays silent, but an explicit OFF warns just as ON does, since a
// model without the control cannot promise either. None of these stops the run.
void warn_unsupported_controls(const auralis_model* model, const auralis_run_params* copy) {
    if (copy->pnc != AURALIS_TOGGLE_DEFAULT && !has_feature(model, AURALIS_FEATURE_PNC)) {
        warn_control("pnc", "pnc", "AURALIS_FEATURE_PNC", copy->pnc, model);
    }
    if (copy->itn != AURALIS_TOGGLE_DEFAULT && !has_feature(model, AURALIS_FEATURE_ITN)) {
        warn_control("itn", "itn", "AURALIS_FEATURE_ITN", copy->itn, model);
    }
    if (copy->diarize != AURALIS_TOGGLE_DEFAULT && !has_feature(model, AURALIS_FEATURE_DIARIZATION)) {
        warn_control("diarize", "diarization", "AURALIS_FEATURE_DIARIZATION", copy->diarize, model);
    }
}

auralis_status apply_vocabulary_and_prompt(const auralis_model* model, auralis_run_params* copy) {
    if (copy->n_vocabulary > 0 && !has_feature(model, AURALIS_FEATURE_VOCABULARY)) {
        engine_log(kLogWarning,
                   "auralis_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                   "auralis_model_supports(model, AURALIS_FEATURE_VOCABULARY) to pre-check.",
                   model_arch_name(model), copy->n_vocabulary);
        // Pointer and count are cleared together, so the text check and the hook both see an empty
        // vocabulary.
        copy->vocabulary = nullptr;
        copy->n_vocabulary = 0;
    }
    // Instruct is exempt because its prompt is the instruction itself, which check_instruct has
    // already required, and not optional context.
    if (copy->task != AURALIS_TASK_INSTRUCT && !is_empty(copy->prompt) &&
        !has_feature(model, AURALIS_FEATURE_CONTEXT_PROMPT)) {
        engine_log(kLogWarning,
                   "auralis_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                   "auralis_model_supports(model, AURALIS_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                   "AURALIS_TASK_INSTRUCT on models with AURALIS_FEATURE_INSTRUCT.",
                   model_arch_name(model));
        copy->prompt = nullptr;
    }
    // After this a plain null test tells whether there is a prompt or prefix, which is how
    // check_prompt_texts decides what to look at.
    if (is_empty(copy->prompt)) copy->prompt = nullptr;
    if (is_empty(copy->prefix)) copy->prefix = nullptr;
    // Must follow the drops: a control token in a prompt that was just ignored should not make the
    // run fail.
    return check_prompt_texts(model, copy);
}

auralis_status check_prompt_texts(const auralis_model* model, const auralis_run_params* copy) {
    const Tokenizer* tokenizer = model->tokenizer();
    // Without a tokenizer there are no control tokens to compare with, so the texts pass
    // unchecked.
    if (tokenizer == nullptr) return AURALIS_STATUS_OK;
    // Goes through vocabulary, prompt and prefix in that order and returns the first refusal.
    for (int32_t i = 0; i < copy->n_vocabulary; ++i) {
        const auralis_status status = check_control_tokens(*tokenizer, copy->vocabulary[i], "vocabulary");
        if (status != AURALIS_STATUS_OK) return status;
    }
    if (copy->prompt != nullptr) {
        const auralis_status status = check_control_tokens(*tokenizer, copy->prompt, "prompt");
        if (status != AURALIS_STATUS_OK) return status;
    }
    if (copy->prefix != nullptr) return check_control_tokens(*tokenizer, copy->prefix, "prefix");
    return AURALIS_STATUS_OK;
}

bool check_language_pair(const auralis_model* model, const char* source, const char* target) {
    if (model->translation_pairs.empty()) return true;
    // Once the model lists pairs, a missing side cannot match. This also keeps a null pointer out
    // of the string built below.
    if (is_empty(source) || is_empty(target)) return false;
    // Pairs are directional: source "en" and target "de" give "en>de", which an entry "de>en" does
    // not match.
    const std::string pair = std::string(source) + ">" + target;
    for (const std::string& entry : model->translation_pairs) {
        if (entry == pair) return true;
    }
    return false;
}

bool arch_accepts_extension(const auralis_model* model, int32_t kind, uint32_t tag) {
    // A missing hook counts as a refusal, so an architecture that takes no extensions can leave
    // the slot null.
    if (model == nullptr || model->ops == nullptr || model->ops->accepts_extension == nullptr) return false;
    return model->ops->accepts_extension(model, kind, tag);
}

auralis_status check_struct_ext(const void* extension, uint32_t tag, uint64_t required_size) {
    if (extension == nullptr) return AURALIS_STATUS_OK;
    const uint64_t size = read_extension_size(extension);
    if (size < kExtensionHeadSize) return AURALIS_STATUS_BAD_STRUCT_SIZE;
    if (read_extension_tag(extension) != tag) return AURALIS_STATUS_INVALID_ARGUMENT;
    // The tag is compared first because required_size applies only to that kind of record. With a
    // required size of 24, a 16-byte record gives BAD_STRUCT_SIZE under the right tag and
    // INVALID_ARGUMENT under another. A larger record passes, so a caller may use a longer form of
    // the same extension.
    if (size < required_size) return AURALIS_STATUS_BAD_STRUCT_SIZE;
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
