// Tokenizer::encode_sentencepiece: normalisation, word starts, id ranges,
// unknown pieces, control tokens, refusals, and the greedy merge against a
// plain reference that rescans every adjacent pair after each merge.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tokenizer_fixture.h"

namespace {

using auralis::Tokenizer;
using Ids = std::vector<int32_t>;

const std::string kW = "\xE2\x96\x81";  // U+2581

Tokenizer sentencepiece(std::vector<std::string> tokens, std::vector<int32_t> types = {}, int32_t unknown_id = -1) {
    fixture::GgufBuilder b;
    tokenizer_fixture::vocabulary(b, "unigram", tokens);
    if (!types.empty()) b.set_arr_i32("tokenizer.ggml.token_type", types);
    if (unknown_id >= 0) b.set_i32("tokenizer.ggml.unknown_token_id", unknown_id);
    Tokenizer t;
    EXPECT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    return t;
}

// The text of each id, for readable expectations.
std::vector<std::string> texts_of(const Tokenizer& t, const Ids& ids) {
    std::vector<std::string> out;
    for (int32_t id : ids) out.push_back(t.token_text(id));
    return out;
}

std::vector<std::string> pieces(const Tokenizer& t, const std::string& text, bool collapse, int32_t first = 0,
                                int32_t end = -1) {
    Ids ids = {-99};
    EXPECT_EQ(t.encode_sentencepiece(text, ids, first, end, collapse), AURALIS_STATUS_OK) << text;
    return texts_of(t, ids);
}

// Single characters only, so every symbol before merging shows as a piece.
const std::vector<std::string> kCharacters = {"<unk>", kW,  "h", "e", "l", "o", "w", "r",  "d",
                                              "a",     "b", "c", "f", "i", ".", "A", "\t", "\x0B"};

TEST(SentencePiece, NormalisesAndMarksWordStarts) {
    const Tokenizer t = sentencepiece(kCharacters);
    using P = std::vector<std::string>;
    struct Case {
        std::string text;
        bool collapse;
        P pieces;
    };
    const Case cases[] = {
        {"  hello   world ", true, {kW, "h", "e", "l", "l", "o", kW, "w", "o", "r", "l", "d"}},
        {" a", false, {kW, kW, "a"}},  // a leading space is a second word start
        {"a\tb\nc\rd", false, {kW, "a", kW, "b", kW, "c", kW, "d"}},
        {"\t", false, {kW, kW}},
        {"a\x0B"
         "b",
         false,
         {kW, "a", "\x0B", "b"}},                            // vertical tab is copied
        {"a\xE2\x80\xA6", false, {kW, "a", ".", ".", "."}},  // U+2026
        {"\xEF\xBC\xA1", false, {kW, "A"}},                  // U+FF21 full-width A
        {"\xEF\xAC\x81", false, {kW, "f", "i"}},             // U+FB01 ligature fi
        {"\xEF\xAC\x84", false, {kW, "f", "f", "l"}},        // U+FB04 ligature ffl
        {"a\xC2\xA0"
         "b\xE3\x80\x80"
         "c",
         false,
         {kW, "a", kW, "b", kW, "c"}},  // U+00A0, U+3000
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pieces(t, c.text, c.collapse), c.pieces) << c.text;
    }
}

TEST(SentencePiece, EmptyAfterNormalisingGivesNoIds) {
    const Tokenizer t = sentencepiece(kCharacters);
    for (const char* text : {"", " ", "\t", "  \n "}) {
        Ids ids = {5};
        EXPECT_EQ(t.encode_sentencepiece(text, ids, 0, -1, true), AURALIS_STATUS_OK) << text;
        EXPECT_TRUE(ids.empty()) << text;
    }
    Ids ids;
    EXPECT_EQ(t.encode_sentencepiece("", ids, 0, -1, false), AURALIS_STATUS_OK);
    EXPECT_TRUE(ids.empty());
}

TEST(SentencePiece, MergesTheLowestIdFirst) {
    // ab is id 10, bc id 7: b joins c first.
    std::vector<std::string> tokens(11, "");
    tokens[0] = "<unk>";
    tokens[1] = kW, tokens[2] = "a", tokens[3] = "b", tokens[4] = "c";
    tokens[7] = "bc", tokens[10] = "ab";
    const Tokenizer t = sentencepiece(tokens);
    EXPECT_EQ(pieces(t, "abc", false), (std::vector<std::string>{kW, "a", "bc"}));
    EXPECT_EQ(pieces(t, "ab", false), (std::vector<std::string>{kW, "ab"}));
}

TEST(SentencePiece, UnknownPiecesCollapseIntoOneId) {
    // Type 2 marks the unknown token of the range; z and q are missing.
    const Tokenizer t = sentencepiece({"<s>", "?", kW, "a", "<unk>"}, {3, 2, 1, 1, 1}, 4);
    Ids ids;
    ASSERT_EQ(t.encode_sentencepiece("azq a", ids, 0, -1, false), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{2, 3, 1, 2, 3})) << "one unknown id (1, of type 2) for z and q, not the tokenizer's 4";
    // A control token written out in the text is ordinary characters.
    ASSERT_EQ(t.encode_sentencepiece("<s>", ids, 0, -1, false), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{2, 1}));
}

TEST(SentencePiece, TheTokenizersUnknownIdServesARangeWithoutOne) {
    const Tokenizer t = sentencepiece({"x", kW, "a"}, {}, 0);
    Ids ids;
    ASSERT_EQ(t.encode_sentencepiece("ab", ids, 0, -1, false), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{1, 2, 0}));
    // The unknown id is never produced twice in a row, even when it is a piece.
    ASSERT_EQ(t.encode_sentencepiece("xbb", ids, 0, -1, false), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{1, 0}));
}

TEST(SentencePiece, UsesOnlyTheSelectedRange) {
    // Two per-language vocabularies: [0, 4) and [4, 8).
    const Tokenizer t = sentencepiece({"<unk>", kW, "a", kW + "a", "<unk>", kW, "a", "b"});
    Ids ids;
    ASSERT_EQ(t.encode_sentencepiece("a", ids, 0, 4, true), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{3}));
    ASSERT_EQ(t.encode_sentencepiece("ab", ids, 4, 8, true), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{5, 6, 7}));
    ASSERT_EQ(t.encode_sentencepiece("b", ids, 0, 4, true), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{1, 0}));
    // A negative first id counts as 0, a negative or too large end as the size.
    ASSERT_EQ(t.encode_sentencepiece("a", ids, -5, 99, true), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (Ids{3}));
}

TEST(SentencePiece, Refusals) {
    const Tokenizer no_unknown = sentencepiece({kW, "a"});
    Ids ids = {1};
    EXPECT_EQ(no_unknown.encode_sentencepiece("a", ids, 0, -1, false), AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(ids.empty());

    const Tokenizer range_without_unknown = sentencepiece({"<unk>", kW, "a"});
    EXPECT_EQ(range_without_unknown.encode_sentencepiece("a", ids, 1, 3, false), AURALIS_STATUS_GGUF_LOAD_ERROR);

    for (const char* model : {"gpt2", "char"}) {
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, model, {"<unk>", "a"});
        Tokenizer t;
        ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
        EXPECT_EQ(t.encode_sentencepiece("a", ids, 0, -1, false), AURALIS_STATUS_NOT_IMPLEMENTED) << model;
    }
}

TEST(SentencePiece, MalformedBytesAreCopiedNeverRefused) {
    const Tokenizer t = sentencepiece({"<unk>", kW, "a"});
    for (const char* text : {"a\xFF", "\x80\x80\x80", "a\xC3", "\xED\xA0\x80"}) {
        Ids ids;
        EXPECT_EQ(t.encode_sentencepiece(text, ids, 0, -1, false), AURALIS_STATUS_OK) << text;
        EXPECT_EQ(ids.back(), 0) << text;
    }
}

// The reference: scan every adjacent pair, join the one with the lowest id
// (leftmost among equals), repeat until no pair joins.
std::vector<std::string> reference_merge(std::vector<std::string> symbols, const Tokenizer& t) {
    for (;;) {
        int32_t best = -1;
        size_t at = 0;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const int32_t id = t.token_id(symbols[i] + symbols[i + 1]);
            if (id >= 0 && (best < 0 || id < best)) best = id, at = i;
        }
        if (best < 0) return symbols;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<ptrdiff_t>(at) + 1);
    }
}

TEST(SentencePiece, MatchesTheRescanningReferenceOnRandomVocabularies) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<size_t> pick;
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<std::string> tokens = {kW, "a", "b", "c"};
        for (int k = 0; k < 14; ++k) {
            tokens.push_back(tokens[pick(rng) % tokens.size()] + tokens[pick(rng) % tokens.size()]);
        }
        std::shuffle(tokens.begin(), tokens.end(), rng);
        tokens.push_back("<unk>");
        const Tokenizer t = sentencepiece(tokens);
        const int32_t unknown = static_cast<int32_t>(tokens.size()) - 1;
        for (int k = 0; k < 10; ++k) {
            std::string text;
            for (size_t n = 1 + pick(rng) % 14; n > 0; --n) text += "abc d"[pick(rng) % 5];
            std::vector<std::string> symbols = {kW};
            for (char c : text) symbols.push_back(c == ' ' ? kW : std::string(1, c));
            Ids expected;
            for (const std::string& symbol : reference_merge(symbols, t)) {
                const int32_t id = t.token_id(symbol) >= 0 ? t.token_id(symbol) : unknown;
                if (id == unknown && !expected.empty() && expected.back() == unknown) continue;
                expected.push_back(id);
            }
            Ids ids;
            ASSERT_EQ(t.encode_sentencepiece(text, ids, 0, -1, false), AURALIS_STATUS_OK);
            EXPECT_EQ(ids, expected) << "trial " << trial << " text '" << text << "'";
        }
    }
}

}  // namespace
