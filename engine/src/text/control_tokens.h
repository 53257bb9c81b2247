// The refusal of caller text that smuggles in a model's control tokens:
// vocabulary terms, context prompts and transcript prefixes may not spell
// out a token such as "<|endoftext|>" that would steer the decoder.
#pragma once

#include <string_view>

#include "auralis.h"
#include "text/tokenizer.h"

namespace auralis {

// Longest bracketed piece that is looked up as a token, brackets included.
inline constexpr size_t kMaxControlPieceBytes = 48;

// Every "<" and "[" of `text` starts a candidate piece that runs through the
// first following ">" or "]" respectively (pieces may overlap). A piece of at
// most kMaxControlPieceBytes that is a token of `tokenizer` is refused when
// it is written like a special token ("<|...|>", at least 4 bytes with "|"
// second and second to last), when the token is a control token, or when it
// is the beginning- or end-of-sequence token. A refusal logs
// "<name> contains the control token ..." and returns
// AURALIS_STATUS_INVALID_ARGUMENT; otherwise AURALIS_STATUS_OK. `name` is
// "vocabulary", "prompt" or "prefix". The search looks at most
// kMaxControlPieceBytes bytes ahead of each bracket, so its cost grows
// linearly with the text.
auralis_status check_control_tokens(const Tokenizer& tokenizer, std::string_view text, const char* name);

}  // namespace auralis
