// Tokenizer::encode on tiny vocabularies written with the fixture writer:
// merge order, byte fallback, the raw-bytes vocabulary, the refusals and
// their messages, and both merge loops against a plain reference that
// rescans every pair after each merge.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "text/pretokenizer.h"
#include "text/unicode.h"
#include "tokenizer_fixture.h"

namespace {

using auralis::Tokenizer;
using Ids = std::vector<int32_t>;

const std::string kG = "\xC4\xA0";  // U+0120: a space in byte-table text

// An empty merge list and a null pre are left out of the file entirely, so a test can tell a
// missing key from an empty value. The load is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value.
Tokenizer byte_level(const std::vector<std::string>& tokens, const std::vector<std::string>& merges,
                     const char* pre = "gpt2") {
    fixture::GgufBuilder b;
    tokenizer_fixture::vocabulary(b, "gpt2", tokens);
    // Null writes no key, while "" writes a key with an empty string; the pretokenizer test
    // expects qwen2 splitting from both but reaches it by these two routes.
    if (pre) b.set_str("tokenizer.ggml.pre", pre);
    if (!merges.empty()) b.set_arr_str("tokenizer.ggml.merges", merges);
    Tokenizer t;
    EXPECT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
    return t;
}

// No model file is involved: the position of a word in the list becomes its id, and that id is
// also its merge priority.
Tokenizer raw_bytes(std::vector<std::string> words) {
    Tokenizer t;
    EXPECT_EQ(t.init_char(words, {}), AURALIS_STATUS_OK);
    return t;
}

// The id list starts with a stale -99, so an empty result proves that encode cleared its output,
// on a refusal as well as on empty text. Refusals are checked by passing the expected status.
Ids encode(const Tokenizer& t, const std::string& text, auralis_status expected = AURALIS_STATUS_OK) {
    Ids ids = {-99};
    EXPECT_EQ(t.encode(text, ids), expected) << text;
    return ids;
}

TEST(BpeEncode, MergesByRankThenLeftmost) {
    struct Case {
        std::vector<std::string> merges;
        std::string text;
        std::vector<std::string> pieces;
    };
    const std::vector<std::string> tokens = {"a", "b", "c", "ab", "bc", "aa", kG, kG + "a", "abc"};
    // The position in the merge list is the rank. With "b c" first, "abc" joins b and c before a
    // and b can meet, and as no merge joins a with bc the result is a, bc. In "aaa" both pairs
    // have the same rank, so the left one wins and one a remains. In "ab a" the space starts the
    // second piece and appears as kG.
    const Case cases[] = {
        {{"a b", "b c"}, "abc", {"ab", "c"}},
        {{"b c", "a b"}, "abc", {"a", "bc"}},
        {{"a a"}, "aaa", {"aa", "a"}},
        {{"a b", "ab c"}, "abc", {"abc"}},
        {{"a b", kG + " a"}, "ab a", {"ab", kG + "a"}},
        {{}, "", {}},
        {{"x y"}, "cab", {"c", "a", "b"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> merges = c.merges;
        if (merges.empty()) merges = {"x y"};  // encode needs at least one merge
        const Tokenizer t = byte_level(tokens, merges);
        Ids expected;
        // Expected ids are looked up by text, so the cases stay valid if the token list is
        // reordered.
        for (const std::string& piece : c.pieces) expected.push_back(t.token_id(piece));
        EXPECT_EQ(encode(t, c.text), expected) << c.text;
    }
}

TEST(BpeEncode, ByteFallbackGivesOneIdPerByte) {
    // The merge of a and b exists but its result is no token.
    const Tokenizer t = byte_level({"a", "b", "\xC3\x83", "\xC2\xA9"}, {"a b"});
    // The pair does merge, but as the joined text has no id the encoder goes back to its parts and
    // emits 0 and 1.
    EXPECT_EQ(encode(t, "ab"), (Ids{0, 1}));
    // é is the bytes C3 A9, written U+00C3 U+00A9, each a token here.
    EXPECT_EQ(encode(t, "\xC3\xA9"), (Ids{2, 3}));

    // Capture starts before the load, so the single expected line also shows that loading logs
    // nothing.
    log_capture::LogCapture log;
    // The merge "a a" never applies to "ab"; it is there because without any merges encode would
    // refuse earlier, with a different message.
    const Tokenizer missing = byte_level({"a"}, {"a a"});
    encode(missing, "ab", AURALIS_STATUS_GGUF_LOAD_ERROR);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, auralis::kLogError);
    EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: byte-fallback piece not in vocab (\"b\")");
}

TEST(BpeEncode, PretokenizerByNameWithAWarnedFallback) {
    const std::vector<std::string> tokens = {"1", "2", "3", "12", "123", kG, "x"};
    const std::vector<std::string> merges = {"1 2", "12 3"};
    struct Case {
        const char* pre;
        Ids ids;
        size_t warnings;
    };
    // The digits show which rules ran. The gpt2 rules keep "123" as one piece, which merges to 12
    // and then to 123, id 4. The qwen2 rules make each digit its own piece, and since merges never
    // cross pieces the ids stay 0, 1, 2.
    const Case cases[] = {
        {"gpt2", {4}, 0},         {"granite", {4}, 0},         {"qwen2", {0, 1, 2}, 0},
        {"tekken", {0, 1, 2}, 0}, {"llama-bpe", {0, 1, 2}, 1},  // unknown: qwen2 rules, a warning per call
        {"", {0, 1, 2}, 0},                                     // empty: qwen2 rules, silently
    };
    for (const Case& c : cases) {
        const Tokenizer t = byte_level(tokens, merges, c.pre);
        // Created after the load, so just the lines written by the two encode calls are counted.
        log_capture::LogCapture log;
        EXPECT_EQ(encode(t, "123"), c.ids) << c.pre;
        // The second call proves that the warning is repeated on each call: one warning per call
        // makes two lines in total.
        EXPECT_EQ(encode(t, "123"), c.ids) << c.pre;
        ASSERT_EQ(log.lines().size(), 2 * c.warnings) << c.pre;
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.level, auralis::kLogWarning);
            EXPECT_EQ(line.text, "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2");
        }
    }
    // Without tokenizer.ggml.pre the file's rules are qwen2's.
    EXPECT_EQ(encode(byte_level(tokens, merges, nullptr), "123"), (Ids{0, 1, 2}));
}

TEST(BpeEncode, RefusalsAndTheirMessages) {
    {
        log_capture::LogCapture log;
        const Tokenizer t = byte_level({"a"}, {});
        EXPECT_TRUE(encode(t, "a", AURALIS_STATUS_GGUF_LOAD_ERROR).empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text,
                  "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    }
    // These models load without error and are refused only when encoding. Merges are supplied so
    // that the refusal cannot come from a lack of them.
    for (const char* model : {"unigram", "bpe"}) {
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, model, {"a", "b"});
        b.set_arr_str("tokenizer.ggml.merges", {"a b"});
        Tokenizer t;
        ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
        EXPECT_TRUE(encode(t, "ab", AURALIS_STATUS_NOT_IMPLEMENTED).empty()) << model;
    }
    // Setting the kind by hand skips init_char, which leaves a raw-bytes tokenizer without a
    // vocabulary.
    Tokenizer empty_raw;
    empty_raw.kind = auralis::kRawBytes;
    EXPECT_TRUE(encode(empty_raw, "a", AURALIS_STATUS_GGUF_LOAD_ERROR).empty());
}

TEST(BpeEncode, MalformedTextRaisesTheUnicodeError) {
    const Tokenizer t = byte_level({"a"}, {"a a"});
    Ids ids;
    // A try block instead of EXPECT_THROW, because the message is compared too. FF can never start
    // a UTF-8 sequence.
    try {
        t.encode("a\xFF", ids);
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "auralis::unicode: malformed UTF-8 lead byte");
    }
    const Tokenizer raw = raw_bytes({"a"});
    // C0 80 is an overlong form of the zero character, which UTF-8 forbids. The raw-bytes
    // vocabulary works on bytes, yet its text must still be valid UTF-8.
    EXPECT_THROW(raw.encode("a\xC0\x80", ids), std::invalid_argument);
}

TEST(RawBytesEncode, MergesByTokenIdAndFallsBackToBytes) {
    struct Case {
        std::vector<std::string> tokens;
        std::string text;
        std::vector<std::string> pieces;
    };
    // There is no merge list here: two neighbours may join when their joined text is a token, and
    // that token's id is the rank.
    const Case cases[] = {
        {{"h", "i", "hi"}, "hi", {"hi"}},
        // The lowest id of the joined text merges first: "bc" (1) before "ab" (2).
        {{"a", "bc", "ab", "b", "c"}, "abc", {"a", "bc"}},
        {{"a", "ab", "bc", "b", "c"}, "abc", {"ab", "c"}},
        // é is two bytes; its token forms from them.
        {{"\xC3", "\xA9", "\xC3\xA9"}, "\xC3\xA9", {"\xC3\xA9"}},
        // Pieces follow the gpt2 rules: the space joins the word after it.
        {{"a", " ", "b", " b", "ab"}, "a b", {"a", " b"}},
        {{"x"}, "", {}},
    };
    for (const Case& c : cases) {
        const Tokenizer t = raw_bytes(c.tokens);
        Ids expected;
        for (const std::string& piece : c.pieces) expected.push_back(t.token_id(piece));
        EXPECT_EQ(encode(t, c.text), expected) << c.text;
    }
}

TEST(RawBytesEncode, RefusalsAndTheirMessages) {
    {
        log_capture::LogCapture log;
        const Tokenizer t = raw_bytes({"a", "b"});
        // Neither byte of the character has a token, but only the first is reported, since
        // encoding stops there.
        encode(t, "\xC3\xA9", AURALIS_STATUS_GGUF_LOAD_ERROR);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: byte 0xC3 not in vocab");
    }
    {
        // A "char" file without tokenizer.ggml.pre carries "qwen2", which the
        // raw-bytes encoder refuses; the empty text is still fine.
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, "char", {"a"});
        Tokenizer t;
        ASSERT_EQ(tokenizer_fixture::load(b, t), AURALIS_STATUS_OK);
        log_capture::LogCapture log;
        encode(t, "a", AURALIS_STATUS_INVALID_ARGUMENT);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");
        EXPECT_TRUE(encode(t, "").empty());
    }
}

// The reference: merge the best pair, rescan all pairs, repeat.
template <typename RankOf>
std::vector<std::string> reference_merge(std::vector<std::string> symbols, RankOf rank_of) {
    // Each round joins one pair and shortens the list by one, so the loop ends. With ranks 1 for
    // a+b and 0 for b+c, the symbols a, b, c become a, bc in the first round.
    for (;;) {
        int32_t best = -1;
        size_t at = 0;
        // Written as i + 1 < size so that an empty list does not wrap around, as size - 1 would.
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            const int32_t rank = rank_of(symbols[i], symbols[i + 1]);
            // A negative rank means the pair cannot merge. The strict comparison keeps the
            // leftmost of equally ranked pairs, which is the tie rule the encoder is held to.
            if (rank >= 0 && (best < 0 || rank < best)) best = rank, at = i;
        }
        if (best < 0) return symbols;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<ptrdiff_t>(at) + 1);
    }
}

// Splits by the length each lead byte announces, so the two bytes of kG stay one symbol. The input
// must be valid UTF-8, as the index advances by that length alone.
std::vector<std::string> characters_of(const std::string& piece) {
    std::vector<std::string> out;
    for (size_t i = 0; i < piece.size();) {
        const size_t n = auralis::unicode::utf8_len(static_cast<uint8_t>(piece[i]));
        out.push_back(piece.substr(i, n));
        i += n;
    }
    return out;
}

// Gives 1 to max_length characters, both ends included. The alphabet must not be empty, or size -
// 1 would wrap, and must be ASCII, because single bytes are picked.
std::string random_text(std::mt19937& rng, const std::string& alphabet, size_t max_length) {
    std::uniform_int_distribution<size_t> length(1, max_length);
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += alphabet[pick(rng)];
    return text;
}

TEST(BpeEncode, MatchesTheRescanningReferenceOnRandomVocabularies) {
    std::mt19937 rng(7);
    const std::string alphabet = "abc ";
    for (int trial = 0; trial < 40; ++trial) {
        // Tokens: the letters, the space, then random joins of existing tokens;
        // merges: a random order over pairs whose join is a token.
        std::vector<std::string> tokens = {"a", "b", "c", kG};
        std::vector<std::string> merges;
        // Covers the full size_t range; the modulo below fits each draw to the token list, which
        // grows with every join.
        std::uniform_int_distribution<size_t> pick_token;
        for (int k = 0; k < 12; ++k) {
            const std::string& left = tokens[pick_token(rng) % tokens.size()];
            const std::string& right = tokens[pick_token(rng) % tokens.size()];
            // The plain space separates the two halves. Tokens write their own space as kG, so it
            // is the only one in the entry.
            merges.push_back(left + " " + right);
            // Appending may move the strings, so left and right must not be used after this line.
            tokens.push_back(left + right);
        }
        // Without the shuffle, a merge would always rank after those that build its parts; now a
        // long join can outrank them.
        std::shuffle(merges.begin(), merges.end(), rng);
        const Tokenizer t = byte_level(tokens, merges);
        // Ranks come from the loaded tokenizer, so when random joins produce the same merge twice,
        // both sides use the same rank for it.
        auto rank_of = [&](const std::string& l, const std::string& r) {
            auto found = t.merge_ranks.find(l + auralis::kMergeSeparator + r);
            return found == t.merge_ranks.end() ? -1 : found->second;
        };
        for (int k = 0; k < 10; ++k) {
            const std::string text = random_text(rng, alphabet, 16);
            Ids expected;
            // Merging runs inside each piece separately, just as in the encoder, so no symbol
            // spans two pieces.
            for (const std::string& piece : auralis::pretokenize_gpt2(text)) {
                for (const std::string& symbol : reference_merge(characters_of(piece), rank_of)) {
                    if (t.token_id(symbol) >= 0) {
                        expected.push_back(t.token_id(symbol));
                    } else {
                        for (const std::string& ch : characters_of(symbol)) expected.push_back(t.token_id(ch));
                    }
                }
            }
            EXPECT_EQ(encode(t, text), expected) << "trial " << trial << " text '" << text << "'";
        }
    }
}

TEST(RawBytesEncode, MatchesTheRescanningReferenceOnRandomVocabularies) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<std::string> tokens = {"a", "b", "c", " "};
        std::uniform_int_distribution<size_t> pick_token;
        for (int k = 0; k < 12; ++k) {
            tokens.push_back(tokens[pick_token(rng) % tokens.size()] + tokens[pick_token(rng) % tokens.size()]);
        }
        // Ids are ranks here, so shuffling the tokens is what varies the merge order; otherwise
        // the single letters would hold the lowest ids and joins would rank by age.
        std::shuffle(tokens.begin(), tokens.end(), rng);
        const Tokenizer t = raw_bytes(tokens);
        auto rank_of = [&](const std::string& l, const std::string& r) { return t.token_id(l + r); };
        for (int k = 0; k < 10; ++k) {
            const std::string text = random_text(rng, "abc ", 16);
            Ids expected;
            for (const std::string& piece : auralis::pretokenize_for_char(text)) {
                std::vector<std::string> bytes;
                // The raw-bytes encoder starts from single bytes, not characters.
                for (char ch : piece) bytes.emplace_back(1, ch);
                // No byte fallback is needed: the four starting bytes are tokens, and a merge
                // happens only when its result is one.
                for (const std::string& symbol : reference_merge(bytes, rank_of))
                    expected.push_back(t.token_id(symbol));
            }
            EXPECT_EQ(encode(t, text), expected) << "trial " << trial << " text '" << text << "'";
        }
    }
}

}  // namespace
