// Caller text in a decoder prompt under a token budget: the run's vocabulary
// terms, rendered as one glossary-style text, and its context prompt. Both
// are refused when they spell out a control token (control_tokens.h), then
// fitted into the budget: vocabulary first (the largest number of leading
// terms that fits, found by bisection), then the most recent context tokens.
// Used by the prompt builders of the architectures that take caller text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auralis.h"
#include "text/tokenizer.h"

namespace auralis {

// Rendering n terms: "" for n = 0, else lead_in + t1 + separator + ... +
// separator + tn + closing.
struct VocabularyStyle {
    std::string lead_in;
    std::string separator;
    std::string closing;
};

struct PromptTokens {
    std::vector<int32_t> vocab_ids;    // ids of the rendered vocabulary kept
    std::vector<int32_t> context_ids;  // ids of the context kept (its end)
    uint64_t n_terms_kept = 0;         // leading terms kept
    std::string vocab_text;            // rendering of the kept terms
};

// check_control_tokens under `name`, then the tokenizer's encode of a
// non-empty text (an empty text gives no ids).
auralis_status encode_checked(const Tokenizer& tokenizer, std::string_view text, std::vector<int32_t>& ids,
                              const char* name);

std::string render_vocabulary(const VocabularyStyle& style, const std::vector<std::string>& terms, size_t n);

// The ids of the first n terms rendered, checked under "vocabulary".
auralis_status encode_vocabulary(const Tokenizer& tokenizer, const VocabularyStyle& style,
                                 const std::vector<std::string>& terms, size_t n, std::vector<int32_t>& ids);

// Fits vocabulary and context into `budget` tokens (negative counts as 0).
// Trimming is no failure: it logs one warning led by `tag` (the
// architecture's run tag, e.g. "moss run"). Control tokens give
// AURALIS_STATUS_INVALID_ARGUMENT; tokenizer failures pass through.
auralis_status build_prompt_tokens(const Tokenizer& tokenizer, const std::vector<std::string>& terms,
                                   const VocabularyStyle& style, std::string_view context, int32_t budget,
                                   const char* tag, PromptTokens& out);

// The run's vocabulary terms in order, without null and empty entries.
std::vector<std::string> collect_vocabulary(const auralis_run_params& params);

// `text` without leading and trailing characters for which isspace is true.
std::string trim_ascii_space(std::string_view text);

}  // namespace auralis
