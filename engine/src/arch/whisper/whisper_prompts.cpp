#include "arch/whisper/whisper_prompts.h"

#include <algorithm>
#include <string>

#include "arch/whisper/whisper_segments.h"
#include "base/log.h"
#include "text/prompt_budget.h"

namespace auralis::whisper {

namespace {

constexpr const char* kRunTag = "whisper run";

// The first id at or above eot, or −1.
int32_t first_special(const std::vector<int32_t>& ids, int32_t eot) {
    for (int32_t id : ids) {
        if (id >= eot) return id;
    }
    return -1;
}

// A written special token in the text ("<|en|>") is refused; a bracketed
// piece the tokenizer does not know is ordinary text.
auralis_status check_written_specials(const Tokenizer& tok, const std::string& text, int32_t eot) {
    size_t i = 0;
    while (i + 1 < text.size()) {
        if (text.compare(i, 2, "<|") != 0) {
            ++i;
            continue;
        }
        const size_t j = text.find("|>", i + 2);
        if (j == std::string::npos) {
            ++i;
            continue;
        }
        const std::string piece = text.substr(i, j + 2 - i);
        const int32_t id = tok.token_id(piece);
        if (id >= eot) {
            engine_log(kLogError, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                       piece.c_str(), id);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        i = j + 2;
    }
    return AURALIS_STATUS_OK;
}

auralis_status encode_initial_prompt(const WhisperModel& model, const char* prompt, int32_t eot,
                                     std::vector<int32_t>& out) {
    const std::string stripped = trim_whitespace(prompt);
    if (stripped.empty()) return AURALIS_STATUS_OK;
    const std::string text = " " + stripped;
    if (auto s = check_written_specials(model.vocabulary, text, eot); s) return s;
    if (model.vocabulary.encode(text, out) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "whisper run: tokenizer.encode failed on initial_prompt");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (const int32_t id = first_special(out, eot); id >= 0) {
        engine_log(kLogError, "whisper run: initial_prompt contains disallowed special token id %d", id);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

void append_last(std::vector<int32_t>& out, const std::vector<int32_t>& ids, size_t n) {
    n = std::min(n, ids.size());
    out.insert(out.end(), ids.end() - long(n), ids.end());
}

}  // namespace

int32_t whisper_eot(const WhisperModel& model) {
    return model.vocabulary.eos_id >= 0 ? model.vocabulary.eos_id : kDefaultEot;
}

int32_t whisper_prev_token_id(const WhisperModel& model) {
    if (model.hparams.prev_sot_token_id >= 0) return model.hparams.prev_sot_token_id;
    return model.vocabulary.token_id("<|startofprev|>");
}

auralis_status whisper_prefix_tokens(const WhisperModel& model, const char* text, std::vector<int32_t>& out) {
    out.clear();
    if (text == nullptr) return AURALIS_STATUS_OK;
    const std::string trimmed = trim_ascii_space(text);
    if (trimmed.empty()) return AURALIS_STATUS_OK;
    if (auto s = encode_checked(model.vocabulary, " " + trimmed, out, "prefix"); s) return s;
    if (const int32_t id = first_special(out, whisper_eot(model)); id >= 0) {
        engine_log(kLogError, "whisper run: prefix encodes to special token id %d", id);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

auralis_status whisper_extension_prompt(const WhisperModel& model, const auralis_whisper_run_ext& ext,
                                        int32_t prev_id, std::vector<int32_t>& out) {
    out.clear();
    const int32_t eot = whisper_eot(model);
    if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
        if (prev_id >= 0 && ext.prompt_tokens[0] == prev_id) {
            engine_log(kLogError,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See auralis_whisper_run_ext docs.",
                       prev_id);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        // Only text ids may be fed: an id past the vocabulary would end the
        // process inside the decoder.
        for (uint64_t i = 0; i < ext.n_prompt_tokens; ++i) {
            const int32_t id = ext.prompt_tokens[i];
            if (id < 0 || id >= eot) {
                engine_log(kLogError,
                           "whisper run: prompt_tokens[%llu] = %d is not a text token; give ids from 0 to %d",
                           static_cast<unsigned long long>(i), id, eot - 1);
                return AURALIS_STATUS_INVALID_ARGUMENT;
            }
        }
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return AURALIS_STATUS_OK;
    }
    if (ext.initial_prompt != nullptr && ext.initial_prompt[0] != '\0') {
        return encode_initial_prompt(model, ext.initial_prompt, eot, out);
    }
    return AURALIS_STATUS_OK;
}

auralis_status glossary_prompt(const WhisperModel& model, const auralis_run_params& params, int32_t budget,
                               int32_t eot, std::vector<int32_t>& out) {
    out.clear();
    std::string context = trim_ascii_space(params.prompt != nullptr ? params.prompt : "");
    if (!context.empty()) context = " " + context;
    const VocabularyStyle style{" Glossary: ", ", ", ""};
    PromptTokens fitted;
    if (auto s = build_prompt_tokens(model.vocabulary, collect_vocabulary(params), style, context, budget, kRunTag,
                                     fitted);
        s) {
        return s;
    }
    out = fitted.vocab_ids;
    out.insert(out.end(), fitted.context_ids.begin(), fitted.context_ids.end());
    if (const int32_t id = first_special(out, eot); id >= 0) {
        engine_log(kLogError, "whisper run: prompting text encodes to special token id %d", id);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    return AURALIS_STATUS_OK;
}

auralis_status whisper_prompt_tokens(const auralis_run_params& params, int32_t prev_id, const WhisperModel& model,
                                     int32_t eot, const std::vector<int32_t>& extension_prompt, int32_t budget,
                                     std::vector<int32_t>& out) {
    budget = std::max(budget, 0);
    if (params.n_vocabulary > 0 || (params.prompt != nullptr && params.prompt[0] != '\0')) {
        if (prev_id < 0) {
            engine_log(kLogError, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        return glossary_prompt(model, params, budget, eot, out);
    }
    out.clear();
    append_last(out, extension_prompt, size_t(budget));
    return AURALIS_STATUS_OK;
}

auralis_status whisper_language_token(const WhisperModel& model, const char* code, int32_t* token) {
    *token = -1;
    if (code == nullptr || code[0] == '\0') return AURALIS_STATUS_OK;
    if (!model.caps.lang_detect) {
        if (std::string(code) == "en") return AURALIS_STATUS_OK;
        engine_log(kLogError, "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                   code);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    for (size_t i = 0; i < model.language_names.size() && i < model.language_token_ids.size(); ++i) {
        if (model.language_names[i] == code && model.language_token_ids[i] >= 0) {
            *token = model.language_token_ids[i];
            return AURALIS_STATUS_OK;
        }
        if (model.language_names[i] == code) break;
    }
    engine_log(kLogError, "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
               code);
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

DecoderPrompt whisper_decoder_prompt(const PromptParts& p, const std::vector<std::vector<int32_t>>& history,
                                     bool first_window, bool conditioning) {
    DecoderPrompt out;
    std::vector<int32_t>& t = out.tokens;
    const std::vector<int32_t>& caller = first_window ? *p.first_prompt : *p.later_prompt;
    if (conditioning && !history.empty() && p.prev_id >= 0) {
        t.push_back(p.prev_id);
        size_t room = size_t(std::max(p.budget, 0));
        if (p.all_segments) {
            t.insert(t.end(), caller.begin(), caller.end());
            room = room > caller.size() ? room - caller.size() : 0;
        }
        std::vector<int32_t> joined;
        for (const std::vector<int32_t>& entry : history) {
            size_t n = entry.size();
            const bool ends_in_pair = n > 2 && entry[n - 2] >= p.timestamp_begin && entry[n - 2] < p.n_vocab;
            if (ends_in_pair) --n;
            joined.insert(joined.end(), entry.begin(), entry.begin() + long(n));
        }
        append_last(t, joined, room);
    } else if (!caller.empty() && p.prev_id >= 0 && (first_window || p.all_segments)) {
        t.push_back(p.prev_id);
        t.insert(t.end(), caller.begin(), caller.end());
    }
    out.sot_index = int32_t(t.size());
    t.push_back(p.sot);
    if (p.language >= 0) {
        t.push_back(p.language);
        t.push_back(p.task);
    }
    if (p.no_timestamps >= 0) t.push_back(p.no_timestamps);
    if (first_window) t.insert(t.end(), p.prefix->begin(), p.prefix->end());
    return out;
}

}  // namespace auralis::whisper
