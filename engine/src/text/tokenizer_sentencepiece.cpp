// Tokenizer::encode_sentencepiece: light normalisation, U+2581 word starts,
// then greedy merging of adjacent pieces, the pair whose joined text has the
// lowest id in the selected range first (the leftmost among equals). Scores
// play no part. Malformed UTF-8 never fails: its bytes are copied.
#include "text/symbol_merge.h"
#include "text/tokenizer.h"

namespace auralis {

namespace {

constexpr std::string_view kPieceWordStart = "\xE2\x96\x81";  // U+2581

bool is_continuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

// The bytes of the character starting at i: the byte and every directly
// following 10xxxxxx byte.
size_t piece_character_length(std::string_view text, size_t i) {
    size_t length = 1;
    if (static_cast<uint8_t>(text[i]) >= 0x80) {
        while (i + length < text.size() && is_continuation(static_cast<uint8_t>(text[i + length]))) ++length;
    }
    return length;
}

uint32_t code_point_of(std::string_view character) {
    const auto lead = static_cast<uint8_t>(character[0]);
    const uint8_t lead_bits = character.size() == 2 ? 0x1F : character.size() == 3 ? 0x0F : 0x07;
    uint32_t value = lead & lead_bits;
    for (size_t k = 1; k < character.size(); ++k) {
        value = (value << 6) | (static_cast<uint8_t>(character[k]) & 0x3F);
    }
    return value;
}

void append_normalised(std::string_view character, std::string& out) {
    const uint32_t c = code_point_of(character);
    static constexpr const char* kLigatures[] = {"ff", "fi", "fl", "ffi", "ffl"};
    if (c == 0x2026) {
        out += "...";
    } else if (c == 0x00A0 || c == 0x3000) {
        out += ' ';
    } else if (c >= 0xFF01 && c <= 0xFF5E) {
        out += static_cast<char>(c - 0xFEE0);
    } else if (c >= 0xFB00 && c <= 0xFB04) {
        out += kLigatures[c - 0xFB00];
    } else {
        out.append(character);
    }
}

std::string normalise(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const char byte = text[i];
        if (static_cast<uint8_t>(byte) < 0x80) {
            out += (byte == '\t' || byte == '\n' || byte == '\r') ? ' ' : byte;
            ++i;
            continue;
        }
        const size_t length = piece_character_length(text, i);
        append_normalised(text.substr(i, length), out);
        i += length;
    }
    return out;
}

std::string collapse(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
        out += c;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The piece map of one id range, with the range's unknown id (-1 when the
// range holds no unknown token).
struct RangeVocabulary {
    TextIdMap pieces;
    int32_t unknown_id = -1;
};

RangeVocabulary range_vocabulary(const Tokenizer& tokenizer, int32_t first_id, int32_t end_id) {
    RangeVocabulary vocabulary;
    vocabulary.pieces.reserve(2 * static_cast<size_t>(end_id - first_id));
    for (int32_t id = first_id; id < end_id; ++id) {
        const std::string& text = tokenizer.tokens[id];
        const int32_t type = tokenizer.token_types.empty() ? 1 : tokenizer.token_types[id];
        if (type == kTokenTypeUnknown || text == "<unk>") {
            if (vocabulary.unknown_id < 0) vocabulary.unknown_id = id;
            continue;
        }
        if (type != kTokenTypeControl && !text.empty()) {
            vocabulary.pieces.emplace(text, id);  // the lowest id stays
        }
    }
    return vocabulary;
}

// The symbols before merging: one U+2581 for the first word start, then one
// per character of the normalised text, each space written as U+2581. The
// symbols point into `marked`, which must outlive them.
void word_start_symbols(const std::string& normalised, std::string& marked, std::vector<Symbol>& symbols) {
    std::vector<size_t> lengths{kPieceWordStart.size()};
    marked.assign(kPieceWordStart);
    for (size_t i = 0; i < normalised.size();) {
        const size_t length = piece_character_length(normalised, i);
        if (normalised[i] == ' ') {
            marked += kPieceWordStart;
            lengths.push_back(kPieceWordStart.size());
        } else {
            marked.append(normalised, i, length);
            lengths.push_back(length);
        }
        i += length;
    }
    symbols.clear();
    symbols.reserve(lengths.size());
    size_t offset = 0;
    for (size_t k = 0; k < lengths.size(); ++k) {
        const auto index = static_cast<int32_t>(k);
        const int32_t next = k + 1 < lengths.size() ? index + 1 : -1;
        symbols.push_back(Symbol{marked.data() + offset, lengths[k], index - 1, next});
        offset += lengths[k];
    }
}

}  // namespace

auralis_status Tokenizer::encode_sentencepiece(std::string_view text, std::vector<int32_t>& out, int32_t first_id,
                                               int32_t end_id, bool collapse_spaces) const {
    out.clear();
    if (model_kind_name != "unigram" && model_kind_name != "bpe") {
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    const auto n_tokens = static_cast<int32_t>(tokens.size());
    first_id = std::max(first_id, 0);
    if (end_id < 0 || end_id > n_tokens) end_id = n_tokens;

    std::string normalised = normalise(text);
    if (collapse_spaces) normalised = collapse(normalised);
    if (normalised.empty()) {
        return AURALIS_STATUS_OK;
    }

    const RangeVocabulary vocabulary = range_vocabulary(*this, first_id, std::max(end_id, first_id));
    const int32_t unknown = vocabulary.unknown_id >= 0 ? vocabulary.unknown_id : unknown_id;
    if (unknown < 0) {
        return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }

    std::string marked;
    std::vector<Symbol> symbols;
    word_start_symbols(normalised, marked, symbols);
    merge_symbols(symbols, [&](std::string_view left, std::string_view right) {
        std::string joined;
        joined.reserve(left.size() + right.size());
        joined.append(left).append(right);
        const auto found = vocabulary.pieces.find(joined);
        return found == vocabulary.pieces.end() ? -1 : found->second;
    });

    for (int32_t i = 0; i >= 0; i = symbols[i].next) {
        const auto found = vocabulary.pieces.find(text_of(symbols[i]));
        const int32_t id = found == vocabulary.pieces.end() ? unknown : found->second;
        if (id == unknown && !out.empty() && out.back() == unknown) continue;
        out.push_back(id);
    }
    return AURALIS_STATUS_OK;
}

}  // namespace auralis
