// A model's text vocabulary, used in both directions: encoding caller text
// (vocabulary terms, context prompts, prefixes, chat-template pieces) into
// token ids, and decoding the ids a decoder produced back into text.
//
// One Tokenizer is embedded in each architecture's model object and filled
// by its loader from the file's tokenizer.ggml.* keys (or, for the legacy
// Whisper file, from its word list). Three vocabulary kinds:
//   kByteLevelBpe  model "gpt2": GPT-2 byte-table text, BPE merges;
//   kRawBytes      model "char": plain bytes merged by token id;
//   kSentencePiece models "unigram" and "bpe": U+2581 word starts, <0xNN>
//                  byte tokens.
// Architectures read the public fields directly but never write them. All
// operations are synchronous; const operations may run on several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "auralis.h"
#include "gguf.h"

namespace auralis {

enum TokenizerKind : int32_t {
    kSentencePiece = 0,
    kByteLevelBpe = 1,
    kRawBytes = 2,
};

// Token types the engine looks at (tokenizer.ggml.token_type).
inline constexpr int32_t kTokenTypeUnknown = 2;
inline constexpr int32_t kTokenTypeControl = 3;

// Separates the two halves of a merge key: left text, 0x1F, right text.
inline constexpr char kMergeSeparator = '\x1F';

// Hashes std::string and std::string_view alike, so lookups need no copy.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextIdMap = std::unordered_map<std::string, int32_t, TextHash, std::equal_to<>>;

// The ids that the legacy Whisper loader hands to init_char.
struct SpecialTokenIds {
    int32_t unknown = -1;
    int32_t bos = -1;
    int32_t eos = -1;
    int32_t blank = -1;
};

class Tokenizer {
public:
    std::string model_kind_name;    // tokenizer.ggml.model; empty for a word list
    std::string pretokenizer_name;  // tokenizer.ggml.pre, "qwen2" when absent; empty for a word list
    int32_t kind = kSentencePiece;
    std::vector<std::string> tokens;   // a token's id is its index
    std::vector<float> scores;         // empty or one per token (kept, unused by the encoders)
    std::vector<int32_t> token_types;  // empty or one per token
    TextIdMap token_map;               // text -> lowest id with that text
    TextIdMap added_tokens;            // extra texts; consulted only by token_id
    TextIdMap merge_ranks;             // left 0x1F right -> lowest merge index
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    // Fills the tokenizer from GGUF metadata. The first failure returns at
    // once; fields set before it keep their new values. 1 without a context,
    // 2 for an unknown tokenizer.ggml.model, 4 for a missing or ill-typed key.
    auralis_status load(const gguf_context* ctx);

    // A raw-bytes vocabulary from a word list, which it takes over (`words`
    // is left empty). An empty list gives 1 and changes nothing else.
    auralis_status init_char(std::vector<std::string>& words, const SpecialTokenIds& ids);

    // Adds or replaces an entry of the added-token map.
    void add_token(const std::string& text, int32_t id);

    // The vocabulary's id of `text`, else the added id, else -1.
    int32_t token_id(std::string_view text) const;
    // The token's text; the empty text for a bad id.
    const std::string& token_text(int32_t id) const;
    // Type 3 (control).
    bool is_control(int32_t id) const;
    // Control, type 2 (unknown), the unknown id, or the text "<unk>".
    bool is_special(int32_t id) const;
    // Whether encode serves this vocabulary: "gpt2" with merges, or a
    // non-empty raw-bytes vocabulary.
    bool can_encode() const;

    // The text of a token sequence; bad ids are skipped, special tokens are
    // not. Never fails: model text that is not valid UTF-8 is copied as it is.
    std::string decode(const int32_t* ids, int64_t count) const;

    // Byte-level BPE and raw-bytes encoding. `out` is emptied first. 2 for a
    // SentencePiece vocabulary; 4 when the vocabulary cannot express the
    // text. Text that is not valid UTF-8 raises std::invalid_argument
    // ("auralis::unicode: malformed UTF-8 ..."), which the API guard reports.
    auralis_status encode(std::string_view text, std::vector<int32_t>& out) const;

    // SentencePiece encoding over the ids [first_id, end_id) (a negative
    // first id counts as 0; a negative or too large end id as the vocabulary
    // size): light normalisation, U+2581 word starts, greedy merging by
    // lowest piece id. `collapse_spaces` drops leading and trailing spaces
    // and reduces runs to one. 2 for a non-SentencePiece vocabulary; 4 when
    // the range has no unknown token and unknown_id is negative.
    auralis_status encode_sentencepiece(std::string_view text, std::vector<int32_t>& out, int32_t first_id,
                                        int32_t end_id, bool collapse_spaces) const;

private:
    auralis_status encode_char(std::string_view text, const std::string& pre_name, const TextIdMap& map,
                               std::vector<int32_t>& out) const;
    void rebuild_token_map();
};

}  // namespace auralis
