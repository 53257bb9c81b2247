// Tokenizer loading from GGUF metadata written by the fixture writer, the
// word-list vocabulary, the lookups and decoding of all three kinds.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "tokenizer_fixture.h"

namespace {

using auralis::Tokenizer;

const std::string kG = "\xC4\xA0";         // U+0120, the byte-table text of a space
// The word-start marker of SentencePiece pieces, which decodes to a space.
const std::string kWord = "\xE2\x96\x81";  // U+2581

// Builds a key of merge_ranks with the tokenizer's own separator, so the expected keys follow it
// if it changes. An empty right part leaves a key that ends in the separator.
std::string merge_key(const std::string& left, const std::string& right) {
    return left + auralis::kMergeSeparator + right;
}

TEST(TokenizerLoad, ReadsEveryKey) {
    fixture::GgufBuilder b;
    // "a" appears twice on purpose, at ids 0 and 3, to show which one the lookup keeps.
    tokenizer_fixture::vocabulary(b, "gpt2", {"a", "b", "ab", "a", "<|endoftext|>"});
    // The id keys are written as u32 in some places and i32 in others, because the loader takes
    // both.
    b.set_str("tokenizer.ggml.pre", "gpt2")
        .set_arr_f32("tokenizer.ggml.scores", {0.f, -1.f, -2.f, -3.f, -4.f})
        .set_arr_i32("tokenizer.ggml.token_type", {1, 1, 1, 1, 3})
        .set_arr_str("tokenizer.ggml.merges", {"a b", kG + " t", " a b", "a b"})
        .set_u32("tokenizer.ggml.unknown_token_id", 0)
        .set_i32("tokenizer.ggml.bos_token_id", 4)
        .set_u32("tokenizer.ggml.eos_token_id", 4)
        .set_i32("tokenizer.ggml.blank_token_id", 2);
    Tokenizer t;
    ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    EXPECT_EQ(t.model_kind_name, "gpt2");
    EXPECT_EQ(t.pretokenizer_name, "gpt2");
    EXPECT_EQ(t.kind, auralis::kByteLevelBpe);
    EXPECT_EQ(t.tokens.size(), 5u);
    EXPECT_EQ(t.scores, (std::vector<float>{0.f, -1.f, -2.f, -3.f, -4.f}));
    EXPECT_EQ(t.token_types, (std::vector<int32_t>{1, 1, 1, 1, 3}));
    EXPECT_EQ(t.token_id("a"), 0) << "a text at ids 0 and 3 maps to the lower id";
    // Five tokens give four entries, as the repeated "a" adds none.
    EXPECT_EQ(t.token_map.size(), 4u);
    // Ranks: "a b" is merge 0 (its repeat at 3 keeps rank 0); U+0120 t is 1;
    // " a b" splits at its second space into " a" and "b".
    EXPECT_EQ(t.merge_ranks.size(), 3u);
    EXPECT_EQ(t.merge_ranks.at(merge_key("a", "b")), 0);
    EXPECT_EQ(t.merge_ranks.at(merge_key(kG, "t")), 1);
    EXPECT_EQ(t.merge_ranks.at(merge_key(" a", "b")), 2);
    EXPECT_EQ(t.unknown_id, 0);
    EXPECT_EQ(t.bos_id, 4);
    EXPECT_EQ(t.eos_id, 4);
    EXPECT_EQ(t.blank_id, 2);
}

TEST(TokenizerLoad, DefaultsForAbsentOptionalKeys) {
    fixture::GgufBuilder b;
    // Only the two required keys are written, so each value below is a default; -1 marks an id
    // that the file does not name.
    tokenizer_fixture::vocabulary(b, "unigram", {"<unk>", kWord + "a"});
    Tokenizer t;
    ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    EXPECT_EQ(t.pretokenizer_name, "qwen2");
    EXPECT_EQ(t.kind, auralis::kSentencePiece);
    EXPECT_TRUE(t.scores.empty());
    EXPECT_TRUE(t.token_types.empty());
    EXPECT_TRUE(t.merge_ranks.empty());
    EXPECT_EQ(t.unknown_id, -1);
    EXPECT_EQ(t.bos_id, -1);
    EXPECT_EQ(t.eos_id, -1);
    EXPECT_EQ(t.blank_id, -1);
}

TEST(TokenizerLoad, KindFollowsTheModelName) {
    // "bpe" loads as SentencePiece in spite of its name; of these four only "gpt2" is byte-level.
    const std::pair<const char*, int32_t> cases[] = {{"gpt2", auralis::kByteLevelBpe},
                                                     {"char", auralis::kRawBytes},
                                                     {"unigram", auralis::kSentencePiece},
                                                     {"bpe", auralis::kSentencePiece}};
    for (const auto& [model, kind] : cases) {
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, model, {"x"});
        Tokenizer t;
        ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK) << model;
        EXPECT_EQ(t.kind, kind) << model;
    }
}

TEST(TokenizerLoad, RefusesBadMetadata) {
    struct Case {
        const char* what;
        // Fills a fresh builder. The lambdas take auto&, and std::function lets lambdas with
        // different captures share one array.
        std::function<void(fixture::GgufBuilder&)> build;
        // Missing or malformed metadata gives GGUF_LOAD_ERROR, while a well-formed but unknown
        // model name gives NOT_IMPLEMENTED.
        auralis_status status;
        const char* line;  // the one error line of the refusal
    };
    // The per-token arrays below are measured against these three tokens. The lambdas hold the
    // list by reference, so it has to outlive `cases`.
    const std::vector<std::string> tokens = {"a", "b", "c"};
    // Most cases start from a valid vocabulary and spoil a single key, so the expected line can
    // only come from that key. Model names are matched with their case: "GPT2" is unknown although
    // "gpt2" is known.
    const Case cases[] = {
        {"no model", [&](auto& b) { b.set_arr_str("tokenizer.ggml.tokens", tokens); }, AURALIS_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: tokenizer.ggml.model is missing"},
        {"model not a string",
         [&](auto& b) { b.set_u32("tokenizer.ggml.model", 1).set_arr_str("tokenizer.ggml.tokens", tokens); },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.model is not a string"},
        {"unknown model", [&](auto& b) { tokenizer_fixture::vocabulary(b, "GPT2", tokens); },
         AURALIS_STATUS_NOT_IMPLEMENTED,
         "tokenizer.load: unsupported tokenizer model \"GPT2\" (known: unigram, bpe, gpt2, char)"},
        {"unknown model wordpiece", [&](auto& b) { tokenizer_fixture::vocabulary(b, "wordpiece", tokens); },
         AURALIS_STATUS_NOT_IMPLEMENTED,
         "tokenizer.load: unsupported tokenizer model \"wordpiece\" (known: unigram, bpe, gpt2, char)"},
        {"pre is a number",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "gpt2", tokens);
             b.set_u32("tokenizer.ggml.pre", 2);
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.pre is not a string"},
        {"no tokens", [&](auto& b) { b.set_str("tokenizer.ggml.model", "gpt2"); }, AURALIS_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: tokenizer.ggml.tokens is missing"},
        {"empty tokens", [&](auto& b) { tokenizer_fixture::vocabulary(b, "gpt2", {}); }, AURALIS_STATUS_GGUF_LOAD_ERROR,
         "tokenizer.load: tokenizer.ggml.tokens is empty"},
        {"tokens not strings",
         [&](auto& b) {
             // The model is set by hand because vocabulary() would write the tokens as strings.
             b.set_str("tokenizer.ggml.model", "gpt2").set_arr_i32("tokenizer.ggml.tokens", {1, 2});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.tokens is not a string array"},
        {"one score short",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "unigram", tokens);
             // Two scores for three tokens: a per-token array has to match the token count
             // exactly.
             b.set_arr_f32("tokenizer.ggml.scores", {0, 0});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.scores holds 2 values for 3 tokens"},
        {"scores as doubles",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "unigram", tokens);
             // The length is right here, so the refusal rests on the element type alone; doubles
             // are not converted to float32.
             b.set_arr_f64("tokenizer.ggml.scores", {0, 0, 0});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.scores is not an array of float32"},
        {"scores not an array",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "unigram", tokens);
             // A single number gets the same message as an array of the wrong element type.
             b.set_f32("tokenizer.ggml.scores", 0);
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.scores is not an array of float32"},
        {"types too long",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "unigram", tokens);
             // Too many values are refused just like too few; the extra one is not dropped.
             b.set_arr_i32("tokenizer.ggml.token_type", {1, 1, 1, 1});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.token_type holds 4 values for 3 tokens"},
        {"types unsigned",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "unigram", tokens);
             // Arrays are strict about the sign: uint32 is refused for token types, although a
             // single token id may be u32 or i32.
             b.set_arr_u32("tokenizer.ggml.token_type", {1, 1, 1});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.token_type is not an array of int32"},
        {"merges not strings",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "gpt2", tokens);
             b.set_arr_i32("tokenizer.ggml.merges", {1});
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.merges is not a string array"},
        {"eos as float",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "gpt2", tokens);
             // The value 1 would be a valid id, so only its float type is at fault.
             b.set_f32("tokenizer.ggml.eos_token_id", 1);
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.eos_token_id is not a 32-bit integer"},
        {"blank as 64-bit",
         [&](auto& b) {
             tokenizer_fixture::vocabulary(b, "gpt2", tokens);
             // The width is checked, not the value: 1 would fit in 32 bits and is still refused.
             b.set_u64("tokenizer.ggml.blank_token_id", 1);
         },
         AURALIS_STATUS_GGUF_LOAD_ERROR, "tokenizer.load: tokenizer.ggml.blank_token_id is not a 32-bit integer"},
    };
    for (const Case& c : cases) {
        fixture::GgufBuilder b;
        c.build(b);
        Tokenizer t;
        // Opened after the file's content is built and just before the load, so the lines counted
        // below belong to this case's load.
        log_capture::LogCapture log;
        EXPECT_EQ(tokenizer_fixture::load(b, t), c.status) << c.what;
        // Fatal, because the next checks read lines()[0]. Exactly one line also means that a
        // refusal is not reported a second time further up.
        ASSERT_EQ(log.lines().size(), 1u) << c.what;
        EXPECT_EQ(log.lines()[0].level, auralis::kLogError) << c.what;
        // The whole text is compared, so rewording a loader message means changing this table too.
        EXPECT_EQ(log.lines()[0].text, c.line) << c.what;
    }
    Tokenizer t;
    // A null context is a caller's mistake and has its own status, apart from the errors in a
    // file's content.
    EXPECT_EQ(t.load(nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST(TokenizerLoad, MergeWithoutSeparatorFailsWithItsMessage) {
    // A space at position 0 belongs to the left part and does not separate, so " ab" and " " fail
    // just like "ab" and the empty string.
    for (const std::string& merge : {std::string("ab"), std::string(" ab"), std::string(" "), std::string("")}) {
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, "gpt2", {"a", "b"});
        // The valid merge in front puts the bad one at index 1, the number in the message; merges
        // are counted from 0.
        b.set_arr_str("tokenizer.ggml.merges", {"a b", merge});
        Tokenizer t;
        log_capture::LogCapture log;
        EXPECT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_GGUF_LOAD_ERROR) << merge;
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
        EXPECT_EQ(log.lines()[0].text, "tokenizer.load: merge 1 has no space separator: \"" + merge + "\"");
    }
}

TEST(TokenizerLoad, MergeRightPartMayBeEmptyOrHoldSpaces) {
    fixture::GgufBuilder b;
    tokenizer_fixture::vocabulary(b, "gpt2", {"a"});
    // The split is at the first space after position 0, and the rest is kept whole: "a " gives "a"
    // and an empty right part, "a b c" gives "a" and "b c". The parts need not be tokens of the
    // vocabulary, which holds only "a".
    b.set_arr_str("tokenizer.ggml.merges", {"a ", "a b c"});
    Tokenizer t;
    ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    EXPECT_EQ(t.merge_ranks.at(merge_key("a", "")), 0);
    EXPECT_EQ(t.merge_ranks.at(merge_key("a", "b c")), 1);
}

TEST(TokenizerWordList, InitCharTakesTheListOver) {
    Tokenizer t;
    // Added before the list is set, to show that init_char drops earlier added tokens.
    t.add_token("<|old|>", 9);
    std::vector<std::string> words = {"h", "i", "hi", "h"};
    // The four ids are the unknown, start, end and blank tokens in that order, as the checks below
    // read them back.
    ASSERT_EQ(t.init_char(words, auralis::SpecialTokenIds{1, 2, 3, 0}), AURALIS_STATUS_OK);
    // The list is taken out of the caller's vector, so a caller that still needs the words must
    // keep a copy.
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(t.kind, auralis::kRawBytes);
    EXPECT_EQ(t.model_kind_name, "");
    EXPECT_EQ(t.pretokenizer_name, "");
    // The repeated "h" keeps its place as id 3, while the lookup by text gives the lower id 0.
    EXPECT_EQ(t.tokens.size(), 4u);
    EXPECT_EQ(t.token_id("h"), 0);
    EXPECT_EQ(t.token_id("<|old|>"), -1) << "the added tokens are cleared";
    EXPECT_EQ(t.unknown_id, 1);
    EXPECT_EQ(t.bos_id, 2);
    EXPECT_EQ(t.eos_id, 3);
    EXPECT_EQ(t.blank_id, 0);
    EXPECT_TRUE(t.can_encode());

    // init_char takes its list by non-const reference, so even an empty one has to be a named
    // variable.
    std::vector<std::string> empty;
    Tokenizer fresh;
    // An empty list is refused, and the tokenizer stays without tokens and unable to encode.
    EXPECT_EQ(fresh.init_char(empty, {}), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(fresh.tokens.empty());
    EXPECT_FALSE(fresh.can_encode());
}

TEST(TokenizerLookup, TokenIdPrefersTheVocabularyOverAddedTokens) {
    Tokenizer t;
    std::vector<std::string> words = {"a", "<|x|>"};
    ASSERT_EQ(t.init_char(words, {}), AURALIS_STATUS_OK);
    // This text is also word 1 of the vocabulary, which is searched first, so the lookup gives 1
    // and not 50. "<|y|>" exists only among the added tokens, and a text found in neither gives
    // -1.
    t.add_token("<|x|>", 50);
    t.add_token("<|y|>", 51);
    t.add_token("<|y|>", 52);  // a second add replaces the id
    EXPECT_EQ(t.token_id("<|x|>"), 1);
    EXPECT_EQ(t.token_id("<|y|>"), 52);
    EXPECT_EQ(t.token_id("<|z|>"), -1);
}

TEST(TokenizerLookup, TextControlAndSpecial) {
    fixture::GgufBuilder b;
    tokenizer_fixture::vocabulary(b, "unigram", {"<unk>", "<s>", "a", "<pad>", "x"});
    // Token 4, "x", has the ordinary type 1 and is named as the unknown token, so it is special
    // through its id alone.
    b.set_arr_i32("tokenizer.ggml.token_type", {1, 3, 1, 2, 1}).set_u32("tokenizer.ggml.unknown_token_id", 4);
    Tokenizer t;
    ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    struct Case {
        int32_t id;
        bool control;
        bool special;
    };
    // A control token is also special, but not the other way round. Id 5 is one past the last
    // token; it and the negative ids answer false to both questions instead of failing.
    const Case cases[] = {
        {0, false, true},                     // "<unk>" whatever its type
        {1, true, true},                      // control
        {2, false, false}, {3, false, true},  // type 2
        {4, false, true},                     // the unknown id
        {5, false, false}, {-1, false, false}, {-3, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.is_control(c.id), c.control) << c.id;
        EXPECT_EQ(t.is_special(c.id), c.special) << c.id;
    }
    EXPECT_EQ(t.token_text(2), "a");
    EXPECT_EQ(t.token_text(-3), "");
    EXPECT_EQ(t.token_text(5), "");
    // token_text returns a reference, so an id outside the range needs an object that outlives the
    // call; equal addresses show that both ends of the range share it.
    EXPECT_EQ(&t.token_text(-3), &t.token_text(99)) << "one shared empty text";

    Tokenizer fresh;  // unknown id -1 does not make -1 special
    EXPECT_FALSE(fresh.is_special(-1));
}

TEST(TokenizerLookup, CanEncode) {
    struct Case {
        const char* model;
        bool merges;
        bool can_encode;
    };
    // A byte-level vocabulary needs merges to encode, and a raw one does not. The SentencePiece
    // kinds answer false even with merges present; their text goes through encode_sentencepiece.
    const Case cases[] = {{"gpt2", true, true},
                          {"gpt2", false, false},
                          {"char", false, true},
                          {"unigram", false, false},
                          {"bpe", true, false}};
    for (const Case& c : cases) {
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, c.model, {"a", "b", "ab"});
        if (c.merges) b.set_arr_str("tokenizer.ggml.merges", {"a b"});
        Tokenizer t;
        ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
        EXPECT_EQ(t.can_encode(), c.can_encode) << c.model << " merges " << c.merges;
    }
}

// Makes a tokenizer of any kind without a file: init_char sets the raw kind, which is then
// overwritten. No token types or merges are set, so decoding has only the words and the kind to go
// by. The list is taken by value because init_char empties it.
Tokenizer from_words(std::vector<std::string> words, int32_t kind, const std::string& model) {
    Tokenizer t;
    EXPECT_EQ(t.init_char(words, {}), AURALIS_STATUS_OK);
    t.kind = kind;
    t.model_kind_name = model;
    return t;
}

TEST(TokenizerDecode, EachKind) {
    // Ids are positions in the list. "<0x4g>" has a bad digit and "<0x41" lacks its closing
    // bracket, so both have to be treated as plain text.
    const Tokenizer sentencepiece =
        from_words({"<0x41>", kWord + "b", "<0x4g>", "<0x0a>", "a" + kWord + kWord + "c", "<0x41", "<unk>"},
                   auralis::kSentencePiece, "unigram");
    // These tokens are in byte-table text, where U+0120 stands for a space and U+010A for a
    // newline. The euro sign lies outside that table, and the lone \xC3 is an incomplete UTF-8
    // sequence.
    const Tokenizer byte_level = from_words({kG + "hello", kG + "world", "\xC4\x8A", "\xE2\x82\xAC", "\xC3", "<|e|>"},
                                            auralis::kByteLevelBpe, "gpt2");
    const Tokenizer raw = from_words({"he", "llo", " ", "\xC3"}, auralis::kRawBytes, "");
    struct Case {
        // Points at one of the three tokenizers above, which therefore have to outlive the table.
        const Tokenizer* tokenizer;
        std::vector<int32_t> ids;
        std::string text;
    };
    // Ids outside the vocabulary add nothing and do not stop the decoding: in {2, -1, 6} on the
    // six byte-level tokens only id 2 counts, which gives the newline alone.
    const Case cases[] = {
        // A byte token, then a word start that becomes a space.
        {&sentencepiece, {0, 1}, "A b"},
        {&sentencepiece, {0, 1, 7}, "A b"},      // one past the vocabulary: nothing
        {&sentencepiece, {2}, "<0x4g>"},         // not hex: copied as text
        {&sentencepiece, {3}, "\n"},             // lowercase hex digits
        {&sentencepiece, {4}, "a  c"},           // every marker becomes a space
        {&sentencepiece, {5, 6}, "<0x41<unk>"},  // special tokens are not skipped
        {&sentencepiece, {1}, " b"},             // the leading space stays
        {&byte_level, {0, 1}, " hello world"},
        {&byte_level, {2, -1, 6}, "\n"},
        {&byte_level, {3}, "\xE2\x82\xAC"},   // outside the table: copied
        {&byte_level, {4, 0}, "\xC3 hello"},  // malformed: copied, no failure
        {&byte_level, {5}, "<|e|>"},
        {&raw, {0, 1, 2, 3}, "hello \xC3"},
        {&raw, {9, -2}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.tokenizer->decode(c.ids.data(), static_cast<int64_t>(c.ids.size())), c.text)
            << c.tokenizer->model_kind_name << " " << c.text;
    }
    // Id 0 is a valid token, "he", so the empty results below come from the count and not from the
    // id.
    const int32_t one = 0;
    // A null pointer gives an empty text even with a positive count, so the ids are not read.
    EXPECT_EQ(raw.decode(nullptr, 3), "");
    EXPECT_EQ(raw.decode(&one, 0), "");
    EXPECT_EQ(raw.decode(&one, -1), "");
}

}  // namespace
