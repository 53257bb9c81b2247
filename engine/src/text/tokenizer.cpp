// Loading, lookups and decoding of the Tokenizer. The encoders live in
// tokenizer_bpe.cpp and tokenizer_sentencepiece.cpp.
#include "text/tokenizer.h"

#include <cstring>

#include "base/gguf_readers.h"
#include "base/log.h"
#include "text/unicode.h"

namespace auralis {

namespace {

// Reads a GGUF array of 4-byte elements of `element_type` into `out`:
// kGgufAbsent (out untouched), kGgufRead, or kGgufWrongType when the value
// is no array, holds other elements, or has no data.
template <typename T>
int32_t read_gguf_array(const gguf_context* ctx, const char* key, gguf_type element_type, std::vector<T>& out) {
    // The copy below counts bytes with sizeof(T), so T must be exactly as wide as the 4-byte
    // elements. The two wrappers pair float with FLOAT32 and int32_t with INT32; a new wrapper has
    // to keep such a match, since size alone would not catch float read as int32_t.
    static_assert(sizeof(T) == 4);
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        return kGgufAbsent;
    }
    // The order of the two tests matters: the element type may be asked for once the value is
    // known to be an array.
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != element_type) {
        return kGgufWrongType;
    }
    const void* data = gguf_get_arr_data(ctx, id);
    if (data == nullptr) {
        return kGgufWrongType;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    // The resize comes first because memcpy writes into existing elements; whatever `out` held
    // before is overwritten.
    out.resize(n);
    std::memcpy(out.data(), data, n * sizeof(T));
    return kGgufRead;
}

int32_t read_gguf_float_array(const gguf_context* ctx, const char* key, std::vector<float>& out) {
    return read_gguf_array(ctx, key, GGUF_TYPE_FLOAT32, out);
}

int32_t read_gguf_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
    return read_gguf_array(ctx, key, GGUF_TYPE_INT32, out);
}

// Every refusal of a tokenizer key says why in one line: the key, then the
// problem.
auralis_status refuse(const char* key, const char* problem) {
    // Returning the status lets a caller log and fail in a single return statement.
    engine_log(kLogError, "tokenizer.load: %s %s", key, problem);
    return AURALIS_STATUS_GGUF_LOAD_ERROR;
}

// One value per token, or none: an absent key empties `out`. `what` names
// the array type for the refusal.
template <typename T, typename Reader>
auralis_status read_per_token(const gguf_context* ctx, const char* key, const char* what, size_t n_tokens,
                              std::vector<T>& out, Reader reader) {
    // Reading into a local keeps `out` as it was when the array is refused for its type or its
    // length.
    std::vector<T> values;
    switch (reader(ctx, key, values)) {
        // Clearing matters when a tokenizer is loaded again: values of the previous vocabulary
        // would otherwise be applied to the new ids.
        case kGgufAbsent: out.clear(); return AURALIS_STATUS_OK;
        case kGgufRead:
            // Token ids index these arrays directly, and readers such as range_vocabulary test
            // just for an empty array, so a shorter one would be read past its end.
            if (values.size() != n_tokens) {
                engine_log(kLogError, "tokenizer.load: %s holds %zu values for %zu tokens", key, values.size(),
                           n_tokens);
                return AURALIS_STATUS_GGUF_LOAD_ERROR;
            }
            out = std::move(values);
            return AURALIS_STATUS_OK;
        default:
            engine_log(kLogError, "tokenizer.load: %s is not an array of %s", key, what);
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
    }
}

auralis_status read_merges(const gguf_context* ctx, TextIdMap& merge_ranks) {
    // A file without merges still loads. The empty map then makes can_encode false for "gpt2",
    // while decode goes on working.
    merge_ranks.clear();
    std::vector<std::string> merges;
    const int32_t result = gguf_get_str_array(ctx, "tokenizer.ggml.merges", merges);
    if (result == kGgufAbsent) {
        return AURALIS_STATUS_OK;
    }
    if (result != kGgufRead) {
        return refuse("tokenizer.ggml.merges", "is not a string array");
    }
    merge_ranks.reserve(2 * merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string& merge = merges[i];
        // The search starts at byte 1 so that the left half has at least one byte, even if that
        // byte is itself a space. For "h e" the space is found at 1, giving left "h" and right
        // "e"; for two spaces and "x" the left half is one space.
        const size_t space = merge.size() <= 1 ? std::string::npos : merge.find(' ', 1);
        if (space == std::string::npos) {
            engine_log(kLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, merge.c_str());
            return AURALIS_STATUS_GGUF_LOAD_ERROR;
        }
        std::string key = merge.substr(0, space);
        key += kMergeSeparator;
        key.append(merge, space + 1);
        // The position in the file is the rank, and emplace keeps the first entry, so a repeated
        // merge retains its lower, earlier-applied rank.
        merge_ranks.emplace(std::move(key), static_cast<int32_t>(i));
    }
    return AURALIS_STATUS_OK;
}

// An absent id keeps its value.
auralis_status read_id(const gguf_context* ctx, const char* key, int32_t& id) {
    if (gguf_get_int(ctx, key, id) != kGgufWrongType) return AURALIS_STATUS_OK;
    return refuse(key, "is not a 32-bit integer");
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Expects a character that is_hex_digit accepts; anything else falls through to the lower-case
// case and gives a meaningless number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return c - 'a' + 10;
}

// "<0xNN>": the byte it names, or -1.
int sentencepiece_byte(const std::string& token) {
    // The size is tested first, so the fixed positions after it exist. "<0x0A>" gives 0 * 16 + 10
    // = 10; the digits may be in either case, but the x must be lower-case.
    if (token.size() != 6 || token[0] != '<' || token[1] != '0' || token[2] != 'x' || token[5] != '>' ||
        !is_hex_digit(token[3]) || !is_hex_digit(token[4])) {
        return -1;
    }
    return hex_value(token[3]) * 16 + hex_value(token[4]);
}

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

void append_sentencepiece_text(const std::string& token, std::string& out) {
    for (size_t i = 0; i < token.size();) {
        // Near the end of the token compare looks at the bytes that are left, so a shorter tail is
        // simply unequal. Copying other text byte by byte cannot cause a false match, because 0xE2
        // is no continuation byte in UTF-8.
        if (token.compare(i, kWordStart.size(), kWordStart) == 0) {
            out += ' ';
            i += kWordStart.size();
        } else {
            out += token[i++];
        }
    }
}

// Byte-level text back to bytes: a table character gives its byte, anything
// else (a code point outside the table, a malformed sequence) is copied.
void append_byte_level_text(const std::string& token, std::string& out) {
    for (size_t i = 0; i < token.size();) {
        // The length comes from the lead byte alone; the minimum keeps a sequence cut off at the
        // end of the token inside the string.
        const size_t length = std::min(unicode::utf8_len(static_cast<uint8_t>(token[i])), token.size() - i);
        const std::string_view sequence(token.data() + i, length);
        const int32_t byte = unicode::unicode_to_byte(sequence);
        if (byte >= 0) {
            out += static_cast<char>(byte);
        } else {
            out.append(sequence);
        }
        i += length;
    }
}

}  // namespace

// Added tokens belong to the vocabulary being replaced, so add_token has to be called after load
// or init_char, not before.
void Tokenizer::rebuild_token_map() {
    token_map.clear();
    added_tokens.clear();
    token_map.reserve(2 * tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        token_map.emplace(tokens[i], static_cast<int32_t>(i));  // an earlier id stays
    }
}

auralis_status Tokenizer::load(const gguf_context* ctx) {
    if (ctx == nullptr) {
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    switch (gguf_get_str(ctx, "tokenizer.ggml.model", model_kind_name)) {
        case kGgufRead: break;
        case kGgufAbsent: return refuse("tokenizer.ggml.model", "is missing");
        default: return refuse("tokenizer.ggml.model", "is not a string");
    }
    if (model_kind_name != "unigram" && model_kind_name != "bpe" && model_kind_name != "gpt2" &&
        model_kind_name != "char") {
        engine_log(kLogError, "tokenizer.load: unsupported tokenizer model \"%s\" (known: unigram, bpe, gpt2, char)",
                   model_kind_name.c_str());
        return AURALIS_STATUS_NOT_IMPLEMENTED;
    }
    // "unigram" and "bpe" share one kind because they decode alike.
    kind = model_kind_name == "gpt2" ? kByteLevelBpe : model_kind_name == "char" ? kRawBytes : kSentencePiece;

    pretokenizer_name.clear();
    switch (gguf_get_str(ctx, "tokenizer.ggml.pre", pretokenizer_name)) {
        case kGgufAbsent: pretokenizer_name = "qwen2"; break;
        case kGgufRead: break;
        default: return refuse("tokenizer.ggml.pre", "is not a string");
    }

    switch (gguf_get_str_array(ctx, "tokenizer.ggml.tokens", tokens)) {
        case kGgufRead: break;
        case kGgufAbsent: return refuse("tokenizer.ggml.tokens", "is missing");
        default: return refuse("tokenizer.ggml.tokens", "is not a string array");
    }
    if (tokens.empty()) return refuse("tokenizer.ggml.tokens", "is empty");
    // The per-token arrays below are checked against tokens.size(), so the tokens must be in place
    // first.
    rebuild_token_map();

    auralis_status status =
        read_per_token(ctx, "tokenizer.ggml.scores", "float32", tokens.size(), scores, read_gguf_float_array);
    if (status != AURALIS_STATUS_OK) return status;
    status = read_per_token(ctx, "tokenizer.ggml.token_type", "int32", tokens.size(), token_types, read_gguf_int_array);
    if (status != AURALIS_STATUS_OK) return status;
    status = read_merges(ctx, merge_ranks);
    if (status != AURALIS_STATUS_OK) return status;

    const std::pair<const char*, int32_t*> ids[] = {
        {"tokenizer.ggml.unknown_token_id", &unknown_id},
        {"tokenizer.ggml.bos_token_id", &bos_id},
        {"tokenizer.ggml.eos_token_id", &eos_id},
        {"tokenizer.ggml.blank_token_id", &blank_id},
    };
    for (const auto& [key, id] : ids) {
        status = read_id(ctx, key, *id);
        if (status != AURALIS_STATUS_OK) return status;
    }
    return AURALIS_STATUS_OK;
}

auralis_status Tokenizer::init_char(std::vector<std::string>& words, const SpecialTokenIds& ids) {
    if (words.empty()) {
        words = std::vector<std::string>();
        return AURALIS_STATUS_INVALID_ARGUMENT;
    }
    tokens = std::move(words);
    // Assigning a fresh vector guarantees the empty list the caller is promised, whatever state
    // the move left behind.
    words = std::vector<std::string>();
    rebuild_token_map();
    kind = kRawBytes;
    // With no model name, encode and can_encode recognise this vocabulary by its kind; the empty
    // pre-tokenizer name is one that encode_char accepts.
    model_kind_name.clear();
    pretokenizer_name.clear();
    scores.clear();
    token_types.clear();
    merge_ranks.clear();
    unknown_id = ids.unknown;
    bos_id = ids.bos;
    eos_id = ids.eos;
    blank_id = ids.blank;
    return AURALIS_STATUS_OK;
}

void Tokenizer::add_token(const std::string& text, int32_t id) { added_tokens[text] = id; }

int32_t Tokenizer::token_id(std::string_view text) const {
    if (auto found = token_map.find(text); found != token_map.end()) {
        return found->second;
    }
    if (auto found = added_tokens.find(text); found != added_tokens.end()) {
        return found->second;
    }
    return -1;
}

const std::string& Tokenizer::token_text(int32_t id) const {
    // Static storage keeps the returned reference valid after the call. A reference into `tokens`
    // lasts until the vocabulary is replaced.
    static const std::string kEmpty;
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) {
        return kEmpty;
    }
    return tokens[id];
}

bool Tokenizer::is_control(int32_t id) const {
    return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == kTokenTypeControl;
}

bool Tokenizer::is_special(int32_t id) const {
    if (is_control(id)) return true;
    if (id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[id] == kTokenTypeUnknown) return true;
    // The sign test stops id -1 from matching an unknown_id that is unset and also -1.
    if (id >= 0 && id == unknown_id) return true;
    return token_text(id) == "<unk>";
}

bool Tokenizer::can_encode() const {
    return (model_kind_name == "gpt2" && !merge_ranks.empty()) || (kind == kRawBytes && !tokens.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int64_t count) const {
    std::string out;
    if (ids == nullptr || count <= 0) {
        return out;
    }
    // This is a capacity guess per token, not a limit; longer text makes the string grow.
    out.reserve(static_cast<size_t>((kind == kSentencePiece ? 4 : 2) * count));
    for (int64_t i = 0; i < count; ++i) {
        const int32_t id = ids[i];
        if (id < 0 || static_cast<size_t>(id) >= tokens.size()) {
            continue;
        }
        const std::string& token = tokens[id];
        if (kind == kByteLevelBpe) {
            append_byte_level_text(token, out);
        } else if (kind == kRawBytes) {
            // Byte tokens such as "<0x41>" have no special meaning here and come out literally.
            out += token;
        } else if (int byte = sentencepiece_byte(token); byte >= 0) {
            // A character may be spread over several byte tokens: "<0xC3>" then "<0xA9>" append
            // two bytes that together form U+00E9. Decoding ids one at a time can therefore yield
            // incomplete UTF-8.
            out += static_cast<char>(byte);
        } else {
            // The word start of the first token becomes a space too, so the result can begin with
            // one.
            append_sentencepiece_text(token, out);
        }
    }
    return out;
}

}  // namespace auralis
