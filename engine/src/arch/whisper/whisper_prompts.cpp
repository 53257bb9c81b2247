/*
 * Builds the token sequence the decoder reads before it generates text. Caller text, whether a
 * prefix, an extension prompt or a glossary with context, is first turned into ids and refused if
 * it yields special tokens, since those would act as control tokens instead of text.
 * decoder_prompt then joins the pieces for one window: earlier context behind the
 * start-of-previous token, the start token with its language and task, and the prefix on the first
 * window. Ids from end-of-text upwards count as special throughout, and a negative id stands for a
 * token that is absent.
 */
#include "arch/whisper/whisper_prompts.h"

#include <algorithm>
#include <string>

#include "arch/whisper/whisper_text.h"
#include "base/log.h"
#include "text/prompt_budget.h"

namespace auralis::whisper {

namespace {

// The first id from eot on, or -1.
int32_t first_special(const std::vector<int32_t>& ids, int32_t eot) {
    for (const int32_t id : ids) {
        if (id >= eot) return id;
    }
    return -1;
}

// A "<|...|>" piece of the text that names a token from eot on.
auralis_status check_written_specials(const Tokenizer& tokenizer, const std::string& text, int32_t eot) {
    size_t i = 0;
    while (i + 1 < text.size()) {
        if (text.compare(i, 2, "<|") != 0) {
            ++i;
            continue;
        }
        const size_t j = text.find("|>", i + 2);
        // An opening mark with no closing one can't name a token, so the scan moves on by one
        // character.
        if (j == std::string::npos) {
            ++i;
            continue;
        }
        const std::string piece = text.substr(i, j + 2 - i);
        const int32_t id = tokenizer.token_id(piece);
        // A piece the vocabulary doesn't know gives a negative id and passes as ordinary text.
        if (id >= eot) {
            engine_log(kLogError, "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                       piece.c_str(), id);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        i = j + 2;
    }
    return AURALIS_STATUS_OK;
}

bool is_timestamp(int32_t id, const PromptPlan& plan) { return id >= plan.timestamp_begin && id < plan.n_vocab; }

// The history joined, each entry that ends in a timestamp pair without its
// last id, cut to its last `keep` ids.
std::vector<int32_t> joined_history(const PromptPlan& plan, size_t keep) {
    std::vector<int32_t> joined;
    for (const std::vector<int32_t>& entry : *plan.history) {
        size_t n = entry.size();
        // Only the second-to-last id is tested. With timestamps from 50364, the entry 50364, 400,
        // 50614, 50614 loses its last id, while 50364, 400, 50614 stays whole. Entries of one or
        // two ids are never shortened.
        if (n > 2 && is_timestamp(entry[n - 2], plan)) --n;
        joined.insert(joined.end(), entry.begin(), entry.begin() + std::ptrdiff_t(n));
    }
    // The cut takes ids from the front, so the most recent history survives; a keep of 0 gives an
    // empty list.
    const size_t kept = std::min(keep, joined.size());
    return std::vector<int32_t>(joined.end() - std::ptrdiff_t(kept), joined.end());
}

}  // namespace

int32_t whisper_eot(const WhisperModel& model) {
    return model.vocabulary.eos_id >= 0 ? model.vocabulary.eos_id : kDefaultEot;
}

int32_t startofprev_id(const WhisperModel& model) {
    // An id from the hyper-parameters wins over the vocabulary lookup. A negative result means the
    // model has no such token, and callers then leave out or refuse the earlier context.
    if (model.hparams.prev_sot_token_id >= 0) return model.hparams.prev_sot_token_id;
    return model.vocabulary.token_id("<|startofprev|>");
}

int32_t prompt_budget(const WhisperModel& model, int32_t max_prompt_tokens) {
    return max_prompt_tokens > 0 ? max_prompt_tokens : model.hparams.dec_max_target_positions / 2 - 1;
}

auralis_status whisper_prefix_tokens(const WhisperModel& model, const char* text, std::vector<int32_t>& out) {
    out.clear();
    const std::string trimmed = text != nullptr ? trim_ascii_space(text) : std::string();
    if (trimmed.empty()) return AURALIS_STATUS_OK;
    // The leading space makes the first word encode as it would in the middle of a sentence,
    // because in this kind of vocabulary the space belongs to the token.
    if (auto s = encode_checked(model.vocabulary, " " + trimmed, out, "prefix"); s) return s;
    const int32_t special = first_special(out, whisper_eot(model));
    if (special < 0) return AURALIS_STATUS_OK;
    engine_log(kLogError, "whisper run: prefix encodes to special token id %d", special);
    out.clear();
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

auralis_status extension_prompt(const WhisperModel& model, const auralis_whisper_run_ext& ext, int32_t startofprev,
                                int32_t eot, std::vector<int32_t>& out) {
    out.clear();
    // Token ids take precedence: when both forms are given, initial_prompt is not looked at.
    if (ext.prompt_tokens != nullptr && ext.n_prompt_tokens > 0) {
        // Tested apart from the range check below so that this particular mistake gets its own
        // message.
        if (startofprev >= 0 && ext.prompt_tokens[0] == startofprev) {
            engine_log(kLogError,
                       "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                       "prepends it. See auralis_whisper_run_ext docs.",
                       startofprev);
            return AURALIS_STATUS_INVALID_ARGUMENT;
        }
        for (uint64_t i = 0; i < ext.n_prompt_tokens; ++i) {
            const int32_t id = ext.prompt_tokens[i];
            // Text ids lie below end-of-text, so an eot of 50257 admits 0 to 50256.
            if (id < 0 || id >= eot) {
                engine_log(kLogError,
                           "whisper run: prompt_tokens[%llu] = %d is not a text token (0 .. %d); give only text ids "
                           "in auralis_whisper_run_ext.prompt_tokens.",
                           (unsigned long long)i, id, eot - 1);
                return AURALIS_STATUS_INVALID_ARGUMENT;
            }
        }
        out.assign(ext.prompt_tokens, ext.prompt_tokens + ext.n_prompt_tokens);
        return AURALIS_STATUS_OK;
    }
    const std::string trimmed = ext.initial_prompt != nullptr ? trim_whitespace(ext.initial_prompt) : std::string();
    if (trimmed.empty()) return AURALIS_STATUS_OK;
    const std::string text = " " + trimmed;
    // The written text is checked before encoding and the ids after it. The first check catches a
    // special token spelled out in the prompt however the tokenizer would split it, and can name
    // it in the message; the second catches special ids that encoding itself produces.
    if (auto s = check_written_specials(model.vocabulary, text, eot); s) return s;
    if (model.vocabulary.encode(text, out) != AURALIS_STATUS_OK) {
        engine_log(kLogError, "whisper run: tokenizer.encode failed on initial_prompt");
        out.clear();
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    const int32_t special = first_special(out, eot);
    if (special < 0) return AURALIS_STATUS_OK;
    engine_log(kLogError, "whisper run: initial_prompt contains disallowed special token id %d", special);
    out.clear();
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

auralis_status glossary_prompt(const WhisperModel& model, const auralis_run_params& params, int32_t budget, int32_t eot,
                               std::vector<int32_t>& out) {
    out.clear();
    const std::string trimmed = params.prompt != nullptr ? trim_ascii_space(params.prompt) : std::string();
    const std::string context = trimmed.empty() ? trimmed : " " + trimmed;
    const VocabularyStyle style{" Glossary: ", ", ", ""};
    PromptTokens tokens;
    if (auto s = build_prompt_tokens(model.vocabulary, collect_vocabulary(params), style, context, budget,
                                     "whisper run", tokens);
        s) {
        return s;
    }
    out = tokens.vocab_ids;
    // The context follows the vocabulary, so it stands closest to the speech being transcribed.
    out.insert(out.end(), tokens.context_ids.begin(), tokens.context_ids.end());
    const int32_t special = first_special(out, eot);
    if (special < 0) return AURALIS_STATUS_OK;
    engine_log(kLogError, "whisper run: prompting text encodes to special token id %d", special);
    out.clear();
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

auralis_status whisper_prompt_tokens(const auralis_run_params& params, int32_t startofprev, const WhisperModel& model,
                                     int32_t eot, const std::vector<int32_t>& ext_prompt, int32_t budget,
                                     std::vector<int32_t>& out) {
    // Clamped before the conversion to size_t below, where a negative budget would become an
    // enormous one.
    const int32_t b = std::max(budget, 0);
    const bool glossary = params.n_vocabulary > 0 || (params.prompt != nullptr && params.prompt[0] != '\0');
    if (glossary) {
        // A generic prompt is refused when it has no token to stand behind, whereas an extension
        // prompt passes here and decoder_prompt leaves it out.
        if (startofprev < 0) {
            engine_log(kLogError, "whisper run: model has no <|startofprev|> token; prompting unavailable");
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        return glossary_prompt(model, params, b, eot, out);
    }
    const size_t kept = std::min(size_t(b), ext_prompt.size());
    // The end of the prompt is kept: a budget of 3 turns five ids into the last three.
    out.assign(ext_prompt.end() - std::ptrdiff_t(kept), ext_prompt.end());
    return AURALIS_STATUS_OK;
}

auralis_status whisper_language_token(const WhisperModel& model, const char* language, int32_t* token) {
    *token = -1;
    // Success with a token of -1 means no language was named; decoder_prompt adds no language
    // token for a negative id.
    if (language == nullptr || language[0] == '\0') return AURALIS_STATUS_OK;
    if (!model.caps.lang_detect) {
        // A model without detection accepts "en" but still reports -1, so its prompt carries no
        // language token.
        if (std::string(language) == "en") return AURALIS_STATUS_OK;
        engine_log(kLogError, "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                   language);
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    for (size_t i = 0; i < model.language_names.size(); ++i) {
        if (model.language_names[i] != language) continue;
        if (i < model.language_token_ids.size() && model.language_token_ids[i] >= 0) {
            *token = model.language_token_ids[i];
            return AURALIS_STATUS_OK;
        }
        // A name without a usable id ends the search and gets the same error as an unknown
        // language.
        break;
    }
    engine_log(kLogError,
               "whisper run: language '%s' not in model's language table \xE2\x80\x94 cannot build decoder prompt",
               language);
    return AURALIS_STATUS_INVALID_ARGUMENT;
}

std::vector<int32_t> decoder_prompt(const PromptPlan& plan, int32_t* sot_index) {
    std::vector<int32_t> prompt;
    const std::vector<int32_t> empty;
    const std::vector<int32_t>& caller = plan.caller != nullptr ? *plan.caller : empty;
    const bool has_history = plan.history != nullptr && !plan.history->empty();
    // Once there is history to condition on, this branch is taken and the caller's prompt appears
    // in it only with all_segments. Without history or conditioning, the branch below gives the
    // caller's prompt to the first window, or to every window with all_segments.
    if (plan.conditioning && has_history && plan.startofprev >= 0) {
        prompt.push_back(plan.startofprev);
        // The caller's ids are counted first: a budget of 223 and a prompt of 50 leave 173 for
        // history. The start-of-previous token is outside this count.
        size_t room = size_t(std::max(plan.budget, 0));
        if (plan.all_segments) {
            // The caller prompt, then as much history as the budget leaves.
            const size_t kept = std::min(room, caller.size());
            prompt.insert(prompt.end(), caller.end() - std::ptrdiff_t(kept), caller.end());
            room -= kept;
        }
        const std::vector<int32_t> past = joined_history(plan, room);
        prompt.insert(prompt.end(), past.begin(), past.end());
    } else if (!caller.empty() && plan.startofprev >= 0 && (plan.first_window || plan.all_segments)) {
        prompt.push_back(plan.startofprev);
        // The ids go in whole, without applying plan.budget, so any cut must have been made
        // before, as whisper_prompt_tokens does for extension prompts.
        prompt.insert(prompt.end(), caller.begin(), caller.end());
    }
    *sot_index = int32_t(prompt.size());
    // The index was taken just before this push, so it is the start token's own position: 0
    // without earlier context, 51 after the start-of-previous token and 50 ids.
    prompt.push_back(plan.sot);
    if (plan.language >= 0) prompt.push_back(plan.language);
    if (plan.task >= 0) prompt.push_back(plan.task);
    if (plan.no_timestamps >= 0) prompt.push_back(plan.no_timestamps);
    if (plan.first_window && plan.prefix != nullptr) {
        // The prefix comes last so that generation continues directly from it, and later windows
        // don't repeat it.
        prompt.insert(prompt.end(), plan.prefix->begin(), plan.prefix->end());
    }
    return prompt;
}

}  // namespace auralis::whisper
