// Pre-tokenizers: cut a text into the pieces that byte-pair merging works
// inside (words with their leading space, numbers, punctuation runs, white
// space runs), so that no merge crosses a piece boundary. Four rule sets,
// chosen by the model file's tokenizer.ggml.pre: "gpt2", "qwen2" (also the
// fall-back), "granite" and "tekken". Each is a hand-written scanner over code
// points classified with unicode_flags; no regular expressions.
//
// Note on "gpt2": a run of n >= 2 white-space code points that does not end
// the text gives n - 1 pieces of one code point each (the run's last code
// point then starts the next piece), where the other rule sets give one
// piece of n - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace auralis {

// Splitters: the ascending end positions of the pieces of code_points[start,
// end); no piece is empty and the last end is `end`. Positions are indices
// into `code_points`; code points outside [start, end) are not looked at.
std::vector<size_t> split_gpt2_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end);
std::vector<size_t> split_qwen2_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end);
std::vector<size_t> split_granite_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end);
std::vector<size_t> split_tekken_offsets(const std::vector<uint32_t>& code_points, size_t start, size_t end);

// Byte-level pieces: the text is decoded, split, and each piece written with
// the GPT-2 byte table (one table character per UTF-8 byte). An empty text
// gives no pieces. Malformed UTF-8 raises the decoder's error.
std::vector<std::string> pretokenize_gpt2(std::string_view text);
std::vector<std::string> pretokenize_qwen2(std::string_view text);
std::vector<std::string> pretokenize_granite(std::string_view text);
std::vector<std::string> pretokenize_tekken(std::string_view text);

// Raw-bytes pieces: the "gpt2" split, each piece kept as plain UTF-8.
std::vector<std::string> pretokenize_for_char(std::string_view text);

}  // namespace auralis
