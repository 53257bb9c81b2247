#include "text/prompt_budget.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "base/log.h"
#include "text/control_tokens.h"

namespace auralis {

namespace {

constexpr size_t kNoteBytes = 96;

// The warning that says what did not fit.
void log_trimmed(const char* tag, size_t n_terms, size_t n_kept_terms, size_t n_context, size_t n_kept_context,
                 size_t budget) {
    char vocabulary_note[kNoteBytes] = "";
    char context_note[kNoteBytes] = "";
    if (n_kept_terms < n_terms) {
        std::snprintf(vocabulary_note, sizeof vocabulary_note, "dropped %zu of %zu vocabulary terms",
                      n_terms - n_kept_terms, n_terms);
    }
    if (n_kept_context < n_context) {
        std::snprintf(context_note, sizeof context_note, "kept the last %zu of %zu context tokens", n_kept_context,
                      n_context);
    }
    const char* separator = (vocabulary_note[0] != '\0' && context_note[0] != '\0') ? "; " : "";
    engine_log(kLogWarning, "%s: %s%s%s (prompt budget: %zu tokens)", tag, vocabulary_note, separator, context_note,
               budget);
}

// The largest n whose first n terms encode to at most `budget` ids; their
// ids end up in `ids`. Assumes more terms never take fewer ids.
auralis_status fit_terms(const Tokenizer& tokenizer, const VocabularyStyle& style,
                         const std::vector<std::string>& terms, size_t budget, std::vector<int32_t>& ids,
                         size_t& n_kept) {
    size_t lo = 0;
    size_t hi = terms.size();
    while (hi - lo > 1) {
        const size_t mid = lo + (hi - lo) / 2;
        const auralis_status status = encode_vocabulary(tokenizer, style, terms, mid, ids);
        if (status != AURALIS_STATUS_OK) return status;
        if (ids.size() > budget) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    n_kept = lo;
    return encode_vocabulary(tokenizer, style, terms, lo, ids);
}

}  // namespace

auralis_status encode_checked(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& ids,
                              const char* name) {
    const auralis_status status = check_control_tokens(tokenizer, text, name);
    if (status != AURALIS_STATUS_OK) return status;
    ids.clear();
    return text.empty() ? AURALIS_STATUS_OK : tokenizer.encode(text, ids);
}

std::string render_vocabulary(const VocabularyStyle& style, const std::vector<std::string>& terms, size_t n) {
    n = std::min(n, terms.size());
    if (n == 0) return {};
    std::string text = style.lead_in;
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += style.separator;
        text += terms[i];
    }
    text += style.closing;
    return text;
}

auralis_status encode_vocabulary(const Tokenizer& tokenizer, const VocabularyStyle& style,
                                 const std::vector<std::string>& terms, size_t n, std::vector<int32_t>& ids) {
    ids.clear();
    if (n == 0) return AURALIS_STATUS_OK;
    return encode_checked(tokenizer, render_vocabulary(style, terms, n), ids, "vocabulary");
}

auralis_status build_prompt_tokens(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                   const VocabularyStyle& style, std::string_view context, int32_t budget,
                                   const char* tag, PromptTokens& out) {
    out = PromptTokens{};
    const size_t n_terms = terms.size();
    auralis_status status = encode_vocabulary(tokenizer, style, terms, n_terms, out.vocab_ids);
    if (status != AURALIS_STATUS_OK) return status;
    status = encode_checked(tokenizer, context, out.context_ids, "prompt");
    if (status != AURALIS_STATUS_OK) return status;

    const size_t limit = static_cast<size_t>(std::max(budget, 0));
    const size_t n_vocab = out.vocab_ids.size();
    const size_t n_context = out.context_ids.size();
    if (n_vocab + n_context <= limit) {
        out.n_terms_kept = n_terms;
        out.vocab_text = render_vocabulary(style, terms, n_terms);
        return AURALIS_STATUS_OK;
    }

    const size_t room = n_vocab < limit ? limit - n_vocab : 0;
    const size_t n_kept_context = std::min(n_context, room);
    out.context_ids.erase(out.context_ids.begin(), out.context_ids.end() - static_cast<ptrdiff_t>(n_kept_context));

    size_t n_kept_terms = n_terms;
    if (n_vocab > limit) {
        status = fit_terms(tokenizer, style, terms, limit, out.vocab_ids, n_kept_terms);
        if (status != AURALIS_STATUS_OK) return status;
    }
    log_trimmed(tag, n_terms, n_kept_terms, n_context, n_kept_context, limit);
    out.n_terms_kept = n_kept_terms;
    out.vocab_text = render_vocabulary(style, terms, n_kept_terms);
    return AURALIS_STATUS_OK;
}

std::vector<std::string> collect_vocabulary(const auralis_run_params& params) {
    std::vector<std::string> terms;
    if (params.vocabulary == nullptr) return terms;
    for (int32_t i = 0; i < params.n_vocabulary; ++i) {
        const char* term = params.vocabulary[i];
        if (term != nullptr && term[0] != '\0') terms.emplace_back(term);
    }
    return terms;
}

std::string trim_ascii_space(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return std::string(text.substr(begin, end - begin));
}

}  // namespace auralis
