/*
 * Measures how repetitive a token list is by compressing it with zlib, and turns tokens into
 * readable text with timestamps, or trims such text.
 */
#include "arch/whisper/whisper_text.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>

namespace auralis::whisper {

float whisper_compression_ratio(const std::vector<int32_t>& tokens, int32_t n_vocab) {
    if (tokens.empty()) return 0.0f;
    // A vocabulary of 51865 has log2 of about 15.7, which gives 2 bytes per id; from 65536 on it
    // is 3.
    const size_t width = n_vocab < 2 ? 1 : size_t(std::floor(std::log2(double(n_vocab)) / 8.0)) + 1;
    std::vector<Bytef> packed(tokens.size() * width);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const uint32_t id = uint32_t(tokens[i]);
        for (size_t b = 0; b < width; ++b) packed[i * width + b] = Bytef(b < 4 ? (id >> (8 * b)) & 0xFFu : 0u);
    }
    uLongf size = compressBound(uLong(packed.size()));
    std::vector<Bytef> compressed(size);
    // `size` goes in as the room available, which compressBound makes enough for the worst case,
    // and comes out as the bytes written.
    if (compress2(compressed.data(), &size, packed.data(), uLong(packed.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        size == 0) {
        return 0.0f;
    }
    return float(packed.size()) / float(size);
}

std::string timestamp_token_text(const Tokenizer& tokenizer, const std::vector<int32_t>& tokens,
                                 int32_t timestamp_begin) {
    std::string text;
    std::vector<int32_t> pending;
    // Ordinary ids are collected and decoded as one run, which must be written before a timestamp
    // and once more at the end to keep the order.
    const auto flush = [&] {
        text += tokenizer.decode(pending.data(), int64_t(pending.size()));
        pending.clear();
    };
    for (const int32_t id : tokens) {
        if (id < timestamp_begin) {
            pending.push_back(id);
            continue;
        }
        flush();
        char stamp[24];
        // An id 75 above timestamp_begin becomes <|1.50|>.
        std::snprintf(stamp, sizeof stamp, "<|%.2f|>", double(id - timestamp_begin) * 0.02);
        text += stamp;
    }
    flush();
    return text;
}

std::string trim_whitespace(const std::string& text) {
    const char* const blanks = " \t\n\r";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace auralis::whisper
