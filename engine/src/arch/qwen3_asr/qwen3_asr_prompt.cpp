/*
 * Builds the token sequence the decoder is fed and splits its answer into language and transcript.
 * A run asks for requested_hint first, because the hint's length counts against the context;
 * context_tokens then fits the caller's text into what is left, and build_prompt puts the pieces
 * together. After decoding, parse_output reads the header back. Writing and reading share the same
 * marker, lead text and language table, so a change to one of these affects both directions.
 */
#include "arch/qwen3_asr/qwen3_asr_prompt.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "text/prompt_budget.h"

namespace auralis::qwen3_asr {

namespace {

// Written into a prompt as one token id, but searched for as text in the decoded answer.
constexpr std::string_view kTextMarker = "<asr_text>";
// The trailing space belongs to the lead: the language name starts right after it.
constexpr std::string_view kHeaderLead = "language ";

const Language* language_of_code(std::string_view code) {
    for (const Language& l : kLanguages) {
        if (code == l.code) return &l;
    }
    return nullptr;
}

// The match is exact, so a different case or a list of several names finds nothing and gives null.
const Language* language_of_name(std::string_view name) {
    for (const Language& l : kLanguages) {
        if (name == l.name) return &l;
    }
    return nullptr;
}

// The header's language name: between "language " and the marker at
// `marker`, trailing blanks removed.
std::string header_language(const std::string& raw, size_t marker) {
    // The first occurrence counts. One at or after the marker is part of the transcript, not a
    // header, and gives an empty language.
    const size_t lead = raw.find(kHeaderLead);
    if (lead == std::string::npos || lead >= marker) return {};
    // For "language English<asr_text>hi" lead is 0 and marker is 16, so the name starts at 9 and
    // is 16 - 9 = 7 characters long. The min keeps the unsigned length from wrapping below zero.
    std::string_view name(raw.data() + lead + kHeaderLead.size(), marker - std::min(marker, lead + kHeaderLead.size()));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.remove_suffix(1);
    const Language* language = language_of_name(name);
    return language != nullptr ? language->code : std::string();
}

void append(std::vector<int32_t>& ids, std::initializer_list<int32_t> tokens) {
    ids.insert(ids.end(), tokens.begin(), tokens.end());
}

}  // namespace

// The names are both encoded into hints and compared with the model's header, so their spelling
// must be the model's own. The codes are what a caller passes and what a detected language is
// reported as. Adding a row means changing the array size in the header too.
const Language kLanguages[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

auralis_status language_hint(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& ids) {
    ids.clear();
    if (code == nullptr || code[0] == '\0') return AURALIS_STATUS_INVALID_ARGUMENT;
    const Language* language = language_of_code(code);
    if (language == nullptr) {
        engine_log(kLogError, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
        return AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (!tokenizer.can_encode()) {
        engine_log(kLogError, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    // Looked up as a single id instead of being encoded with the text, which could split it into
    // ordinary pieces. A negative id means the vocabulary lacks it.
    const int32_t marker = tokenizer.token_id(kTextMarker);
    if (marker < 0) {
        engine_log(kLogError, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const auralis_status status = tokenizer.encode(std::string(kHeaderLead) + language->name, ids);
    if (status == AURALIS_STATUS_OK) ids.push_back(marker);
    return status;
}

auralis_status requested_hint(const Tokenizer& tokenizer, const auralis_run_params* params, bool& requested,
                              std::vector<int32_t>& ids) {
    // requested is set before the hint is built, so it is true even when language_hint then fails.
    const char* language = params != nullptr ? params->language : nullptr;
    requested = language != nullptr && language[0] != '\0';
    ids.clear();
    return requested ? language_hint(tokenizer, language, ids) : AURALIS_STATUS_OK;
}

auralis_status context_tokens(const Tokenizer& tokenizer, const auralis_run_params* params, int32_t budget,
                              std::vector<int32_t>& ids) {
    ids.clear();
    if (params == nullptr) return AURALIS_STATUS_OK;
    const std::vector<std::string> terms = collect_vocabulary(*params);
    std::string context = params->prompt != nullptr ? params->prompt : "";
    // The separating space is put on the context because the two parts are tokenized separately:
    // terms "Foo" and "Bar" with context "notes" read as "Foo Bar" followed by " notes".
    if (!terms.empty() && !context.empty()) context.insert(context.begin(), ' ');
    PromptTokens kept;
    const VocabularyStyle style{"", " ", ""};
    // A long clip can leave a negative budget; it is passed on as 0, meaning no room for terms or
    // context.
    if (auto s = build_prompt_tokens(tokenizer, terms, style, context, std::max(budget, 0), kRunPrefix, kept); s) {
        return s;
    }
    ids = std::move(kept.vocab_ids);
    ids.insert(ids.end(), kept.context_ids.begin(), kept.context_ids.end());
    return AURALIS_STATUS_OK;
}

// The lists below add 3 + 6 tokens before the audio and 6 after it, and kFixedPromptTokens must
// follow if they change. With 5 system tokens, 100 placeholders and a hint of 3, prefix is 14,
// suffix is 9 and the prompt has 123 tokens.
Prompt build_prompt(const Hparams& hp, const ChatIds& chat, int32_t n_audio, const std::vector<int32_t>& system,
                    const std::vector<int32_t>* hint) {
    Prompt p;
    append(p.ids, {chat.im_start, chat.system, chat.nl});
    p.ids.insert(p.ids.end(), system.begin(), system.end());
    append(p.ids, {chat.im_end, chat.nl, chat.im_start, chat.user, chat.nl, hp.audio_start_token_id});
    p.prefix = int32_t(p.ids.size());
    for (int32_t i = 0; i < n_audio; ++i) {
        // Taken before the push, so it is the index the placeholder is about to get.
        p.audio_positions.push_back(int64_t(p.ids.size()));
        p.ids.push_back(hp.audio_token_id);
    }
    append(p.ids, {hp.audio_end_token_id, chat.im_end, chat.nl, chat.im_start, chat.assistant, chat.nl});
    // The hint sits in the still open assistant turn, so generation continues right after the
    // marker with the transcript.
    if (hint != nullptr) p.ids.insert(p.ids.end(), hint->begin(), hint->end());
    p.suffix = int32_t(p.ids.size()) - p.prefix - n_audio;
    return p;
}

// Without a marker the whole answer is the transcript. That is the normal case when a language was
// requested, since the header then stands in the prompt and not in the generated ids.
ParsedOutput parse_output(const QwenAsrModel& model, const std::vector<int32_t>& ids, bool language_requested) {
    size_t count = ids.size();
    if (count > 0 && ids.back() == model.hparams.eos_id) --count;
    ParsedOutput out;
    out.raw = model.vocabulary.decode(ids.data(), int64_t(count));
    out.text = out.raw;
    const size_t marker = out.raw.find(kTextMarker);
    if (out.raw.size() >= kTextMarker.size() && marker != std::string::npos) {
        if (!language_requested) out.language = header_language(out.raw, marker);
        out.text = out.raw.substr(marker + kTextMarker.size());
    }
    return out;
}

}  // namespace auralis::qwen3_asr
