/*
 * Assembles the token ids that surround a clip's audio embeddings. The task is settled first,
 * since it decides the instruction's wording and whether keywords and a transcript prefix are
 * allowed; keywords are then added to the instruction, and the finished text is tokenized into one
 * of two frames, role-tagged or plain. In both frames the audio slots lie between the two id
 * lists, with the instruction after the audio. The first step that fails ends the build and its
 * status goes to the caller.
 */
#include "arch/granite_speech/granite_speech_prompt.h"

#include <optional>
#include <string>
#include <string_view>

#include "arch/granite_speech/granite_speech_language.h"
#include "arch/granite_speech/granite_speech_tasks.h"
#include "base/log.h"
#include "text/prompt_budget.h"

namespace auralis::granite {

namespace {

constexpr std::string_view kVariant2b = "granite-speech-4.1-2b";
constexpr std::string_view kVariantPlus = "granite-speech-4.1-2b-plus";

// The example tags show the form granite_parse_word_timestamps reads back: [T:45] is 45
// centiseconds, thus 450 ms. Changing the wording here can break the parser there.
constexpr const char* kWordTimestampText =
    " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
    "centiseconds, e.g. hello [T:45] world [T:82]";
// The tags asked for are those granite_match_speaker_tag recognises in the decoded text.
constexpr const char* kSpeakerText =
    " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
    "before speaker turns.";
constexpr const char* kPlusKeywordText = " Can you transcribe the speech into a written format?";
constexpr const char* kPlusSystemText =
    "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are Granite, developed by IBM. You "
    "are a helpful AI assistant";
constexpr const char* kSystemText =
    "You are a helpful assistant. Please ensure responses are professional, accurate, and safe.";

// Kept beside the instruction text because keywords and the transcript prefix are accepted or
// refused by task, which the text alone would not tell.
enum class Task { Plain, Translate, WordTimestamps, Speakers };

struct Instruction {
    std::string text;
    Task task = Task::Plain;
};

// Variants are matched by their exact name, and an unknown one gets the last wording. The leading
// space in the Plus text reaches the tokenizer, so it is part of the prompt.
std::string variant_instruction(std::string_view variant) {
    if (variant == kVariant2b) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == kVariantPlus) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// Leaves `out` untouched when no special task is asked, so the caller's plain instruction for the
// variant stands. Translation is tested first, hence a translate run does not reach the timestamp
// and speaker branches.
auralis_status pick_task(const GraniteModel& model, const auralis_run_params& params, Instruction& out) {
    if (params.task == AURALIS_TASK_TRANSLATE) {
        if (params.target_language == nullptr || params.target_language[0] == '\0') {
            engine_log(kLogError, "granite: translate task requires auralis_run_params.target_language");
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        // The prompt needs the language's name rather than the code the caller gave; a code
        // without a name is refused instead of being put in the prompt.
        const std::optional<std::string_view> name = granite_language_name(params.target_language);
        if (!name) {
            engine_log(kLogError, "granite: target_language '%s' is not advertised", params.target_language);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        out = {"translate the speech to " + std::string(*name) + ".", Task::Translate};
    } else if (granite_word_timestamps_requested(model, params)) {
        if (granite_speakers_requested(model, params)) {
            engine_log(kLogError,
                       "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the "
                       "other");
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        out = {kWordTimestampText, Task::WordTimestamps};
    } else if (granite_speakers_requested(model, params)) {
        out = {kSpeakerText, Task::Speakers};
    }
    return AURALIS_STATUS_OK;
}

// Appends the run's keywords to the instruction where the task takes them.
auralis_status add_keywords(const GraniteModel& model, const auralis_run_params& params, int32_t budget,
                            Instruction& instruction, int32_t* vocab_tokens) {
    const std::vector<std::string> terms = collect_vocabulary(params);
    if (terms.empty()) return AURALIS_STATUS_OK;
    const std::string& variant = model.hparams.variant;
    // Only the 2b variant takes keywords with translation. Elsewhere they are dropped with a
    // warning and the run goes on, since they are a hint and not a condition.
    if (instruction.task == Task::Translate && variant != kVariant2b) {
        engine_log(kLogWarning,
                   "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                   terms.size());
        return AURALIS_STATUS_OK;
    }
    if (instruction.task != Task::Plain && instruction.task != Task::Translate) {
        engine_log(kLogWarning,
                   "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                   "attribution); ignoring %zu term(s)",
                   terms.size());
        return AURALIS_STATUS_OK;
    }
    PromptTokens kept;
    const VocabularyStyle style{" Keywords: ", ", ", ""};
    // The terms are fitted to the budget here, so fewer may be kept than were given.
    if (auto s = build_prompt_tokens(model.vocabulary, terms, style, "", budget, "granite", kept); s) return s;
    // Written even when no term was kept, but not on the returns above, so a caller should
    // initialise its counter.
    if (vocab_tokens != nullptr) *vocab_tokens = int32_t(kept.vocab_ids.size());
    if (kept.n_terms_kept == 0) return AURALIS_STATUS_OK;
    // With keywords the Plus variant uses a separate, capitalised sentence, which replaces the
    // instruction before the keyword text is appended. Doing this after the append would lose the
    // keywords.
    if (variant == kVariantPlus && instruction.task != Task::Translate) instruction.text = kPlusKeywordText;
    instruction.text += kept.vocab_text;
    return AURALIS_STATUS_OK;
}

// Both the template marker and the two role ids are required, because role_prompt writes those ids
// directly into the prompt; a negative id marks a missing piece.
bool has_role_layout(const GraniteModel& model) {
    return model.chat_template.size() >= 17 && model.chat_template.find("<|start_of_role|>") != std::string::npos &&
           model.special.start_of_role >= 0 && model.special.end_of_role >= 0;
}

// Chains special ids and encoded text into a list and remembers the first tokenizer failure, so a
// whole prompt can be written in one expression and checked once at the end. After a failure later
// calls add nothing.
class IdWriter {
public:
    explicit IdWriter(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

    IdWriter& id(int32_t value) {
        if (status_ == AURALIS_STATUS_OK) ids_->push_back(value);
        return *this;
    }
    IdWriter& text(std::string_view value) {
        if (status_ != AURALIS_STATUS_OK) return *this;
        std::vector<int32_t> piece;
        status_ = tokenizer_.encode(value, piece);
        ids_->insert(ids_->end(), piece.begin(), piece.end());
        return *this;
    }
    // Must come before the first id() or text(), which write through this pointer. Switching lists
    // keeps the status, so a failure in the prefix also stops the suffix.
    IdWriter& into(std::vector<int32_t>& ids) {
        ids_ = &ids;
        return *this;
    }
    auralis_status status() const { return status_; }

private:
    // Held by reference: the tokenizer has to outlive the writer.
    const Tokenizer& tokenizer_;
    std::vector<int32_t>* ids_ = nullptr;
    auralis_status status_ = AURALIS_STATUS_OK;
};

// The prefix holds the system turn and opens the user turn; the audio slots follow, and the suffix
// goes on with the instruction, closes the turn and opens the assistant's. Ending on the open
// assistant turn is what makes the model answer next.
auralis_status role_prompt(const GraniteModel& model, const std::string& instruction, GranitePrompt& out) {
    const SpecialTokens& sp = model.special;
    const char* system = model.hparams.variant == kVariantPlus ? kPlusSystemText : kSystemText;
    IdWriter w(model.vocabulary);
    w.into(out.prefix).id(sp.start_of_role).text("system").id(sp.end_of_role).text(system).id(sp.end_of_text);
    w.text("\n").id(sp.start_of_role).text("user").id(sp.end_of_role);
    w.into(out.suffix).text(instruction).id(sp.end_of_text).text("\n").id(sp.start_of_role).text("assistant");
    w.id(sp.end_of_role);
    return w.status();
}

// The frame for models without role pieces: "USER: ", the audio, then the instruction and "
// ASSISTANT:" on a new line. No system text is sent.
auralis_status plain_prompt(const GraniteModel& model, const std::string& instruction, GranitePrompt& out) {
    if (auto s = model.vocabulary.encode("USER: ", out.prefix); s) {
        engine_log(kLogError, "granite: tokenize(prefix) failed");
        return s;
    }
    if (auto s = model.vocabulary.encode(instruction + "\n ASSISTANT:", out.suffix); s) {
        engine_log(kLogError, "granite: tokenize(suffix) failed");
        return s;
    }
    return AURALIS_STATUS_OK;
}

// The ids go after the opened assistant turn, so the model takes the text for the start of its own
// answer and continues it. It must therefore run after role_prompt.
auralis_status add_transcript_prefix(const GraniteModel& model, const char* text, Task task, GranitePrompt& out) {
    if (text == nullptr) return AURALIS_STATUS_OK;
    // Translation is refused as well, as it is not the plain task.
    if (task != Task::Plain) {
        engine_log(kLogError,
                   "granite: a transcript prefix is supported in plain transcription only (not word timestamps or "
                   "speaker attribution)");
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    std::vector<int32_t> ids;
    if (auto s = encode_checked(model.vocabulary, text, ids, "prefix"); s) return s;
    out.suffix.insert(out.suffix.end(), ids.begin(), ids.end());
    return AURALIS_STATUS_OK;
}

}  // namespace

auralis_status granite_build_prompt(const GraniteModel& model, const auralis_run_params* params, int32_t vocab_budget,
                                    GranitePrompt& out, int32_t* vocab_tokens) {
    // Clears ids left from an earlier use of `out`, since the steps below only append.
    out = GranitePrompt{};
    Instruction instruction{variant_instruction(model.hparams.variant), Task::Plain};
    if (params != nullptr) {
        if (auto s = pick_task(model, *params, instruction); s) return s;
        if (auto s = add_keywords(model, *params, vocab_budget, instruction, vocab_tokens); s) return s;
    }
    if (!has_role_layout(model)) return plain_prompt(model, instruction.text, out);
    if (auto s = role_prompt(model, instruction.text, out); s) return s;
    return add_transcript_prefix(model, params != nullptr ? params->prefix : nullptr, instruction.task, out);
}

}  // namespace auralis::granite
