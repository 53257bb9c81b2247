// Texts and measures of a Whisper attempt's tokens: the compression ratio
// the fallback tests (how repetitive the ids are), the raw text with the
// timestamp tokens written out, and the white-space trim of segment texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/tokenizer.h"

namespace auralis::whisper {

// The ids packed into floor(log2(n_vocab) / 8) + 1 bytes each (1 below two
// tokens), least significant first, over their zlib-compressed size (default
// level); 0 for no ids or a failed compression.
float whisper_compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab);

// The decoded text of the ordinary ids, with every id from timestamp_begin
// on written as "<|%.2f|>" of its 20 ms steps.
std::string timestamp_token_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                                 int32_t timestamp_begin);

// A copy without leading and trailing space, tab, line feed and carriage
// return.
std::string trim_whitespace(const std::string& text);

}  // namespace auralis::whisper
