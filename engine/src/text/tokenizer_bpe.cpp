// Tokenizer::encode: byte-level BPE ("gpt2") and raw-bytes ("char")
// vocabularies. A pre-tokenizer cuts the text into pieces; each piece starts
// as one symbol per character (byte-level) or per byte (raw bytes), and
// adjacent symbols merge by priority until no allowed merge is left:
// the lowest merge rank (byte-level) or the lowest token id of the joined
// text (raw bytes) goes first, the leftmost pair among equals.
#include <algorithm>
#include <string>
#include <vector>

#include "base/log.h"
#include "text/pretokenizer.h"
#include "text/symbol_merge.h"
#include "text/tokenizer.h"
#include "text/unicode.h"

namespace auralis {

namespace {

int32_t lookup_in(const TextIdMap& map, std::string_view text) {
    const auto found = map.find(text);
    return found == map.end() ? -1 : found->second;
}

// The surviving symbols of a merged piece, in text order, as ids: a symbol
// that is a token gives its id, any other symbol goes unit by unit through
// `fallback` (which appends ids or fails).
template <typename Fallback>
auralis_status append_symbol_ids(const std::vector<Symbol>& symbols, const TextIdMap& map, std::vector<int32_t>& out,
                                 Fallback fallback) {
    for (int32_t i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
        const std::string_view symbol = text_of(symbols[i]);
        if (symbol.empty()) continue;
        if (const int32_t id = lookup_in(map, symbol); id >= 0) {
            out.push_back(id);
            continue;
        }
        if (const auralis_status status = fallback(symbol); status != AURALIS_STATUS_OK) return status;
    }
    return AURALIS_STATUS_OK;
}

size_t character_length(std::string_view text, size_t i) {
    return std::min(unicode::utf8_len(static_cast<uint8_t>(text[i])), text.size() - i);
}

// Byte-level fallback: one table character stands for one input byte.
auralis_status append_character_ids(std::string_view symbol, const TextIdMap& map, std::vector<int32_t>& out) {
    for (size_t k = 0; k < symbol.size();) {
        const std::string_view character = symbol.substr(k, character_length(symbol, k));
        const int32_t id = lookup_in(map, character);
        if (id < 0) {
            const std::string shown(character);
            engine_log(kLogError, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")", shown.c_str());
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        out.push_back(id);
        k += character.size();
    }
    return AURALIS_STATUS_OK;
}

// Raw-bytes fallback: each byte as a one-byte token.
auralis_status append_byte_ids(std::string_view symbol, const TextIdMap& map, std::vector<int32_t>& out) {
    for (char byte : symbol) {
        const int32_t id = lookup_in(map, std::string_view(&byte, 1));
        if (id < 0) {
            engine_log(kLogError, "tokenizer.encode: byte 0x%02X not in vocab",
                       static_cast<unsigned>(static_cast<uint8_t>(byte)));
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        out.push_back(id);
    }
    return AURALIS_STATUS_OK;
}

std::string joined(std::string_view left, std::string_view right) {
    std::string text;
    text.reserve(left.size() + right.size());
    return text.append(left).append(right);
}

// The merge-rank key: left text, 0x1F, right text.
std::string merge_key(std::string_view left, std::string_view right) {
    std::string key;
    key.reserve(left.size() + 1 + right.size());
    return key.append(left).append(1, kMergeSeparator).append(right);
}

using Pretokenizer = std::vector<std::string> (*)(std::string_view);

Pretokenizer choose_pretokenizer(const std::string& name) {
    if (name == "gpt2") return pretokenize_gpt2;
    if (name == "granite") return pretokenize_granite;
    if (name == "tekken") return pretokenize_tekken;
    if (name != "qwen2" && !name.empty()) {
        engine_log(kLogWarning, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                   name.c_str());
    }
    return pretokenize_qwen2;
}

}  // namespace

auralis_status Tokenizer::encode(std::string_view text, std::vector<int32_t>& out) const {
    out.clear();
    if (kind == kRawBytes) {
        if (tokens.empty()) return AURALIS_STATUS_GGUF_LOAD_ERROR;
        return encode_char(text, pretokenizer_name, token_map, out);
    }
    if (model_kind_name != "gpt2") {
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    if (merge_ranks.empty()) {
        engine_log(kLogError,
                   "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
    if (text.empty()) {
        return AURALIS_STATUS_OK;
    }
    const std::vector<std::string> pieces = choose_pretokenizer(pretokenizer_name)(text);
    out.reserve(2 * pieces.size());
    auto lookup_merge_rank = [this](std::string_view left, std::string_view right) {
        return lookup_in(merge_ranks, merge_key(left, right));
    };
    auto fallback = [&](std::string_view symbol) { return append_character_ids(symbol, token_map, out); };
    std::vector<Symbol> symbols;
    symbols.reserve(64);
    for (const std::string& piece : pieces) {
        split_into_symbols(piece, symbols, [&](size_t i) { return character_length(piece, i); });
        merge_symbols(symbols, lookup_merge_rank);
        const auralis_status status = append_symbol_ids(symbols, token_map, out, fallback);
        if (status != AURALIS_STATUS_OK) return status;
    }
    return AURALIS_STATUS_OK;
}

auralis_status Tokenizer::encode_char(std::string_view text, const std::string& pre_name, const TextIdMap& map,
                                      std::vector<int32_t>& out) const {
    out.clear();
    if (text.empty()) {
        return AURALIS_STATUS_OK;
    }
    if (!pre_name.empty() && pre_name != "gpt2") {
        engine_log(kLogError, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                   pre_name.c_str());
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    const std::vector<std::string> pieces = pretokenize_for_char(text);
    out.reserve(2 * pieces.size());
    auto lookup_piece = [&map](std::string_view left, std::string_view right) {
        return lookup_in(map, joined(left, right));
    };
    auto fallback = [&](std::string_view symbol) { return append_byte_ids(symbol, map, out); };
    std::vector<Symbol> symbols;
    symbols.reserve(64);
    for (const std::string& piece : pieces) {
        split_into_symbols(piece, symbols, [](size_t) { return size_t{1}; });
        merge_symbols(symbols, lookup_piece);
        const auralis_status status = append_symbol_ids(symbols, map, out, fallback);
        if (status != AURALIS_STATUS_OK) return status;
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
