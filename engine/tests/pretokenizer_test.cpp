// The four pre-tokenizer rule sets on texts that tell them apart, the
// byte-table rewriting of the pieces and the raw-bytes pieces.
#include "text/pretokenizer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/unicode.h"

namespace {

using Pieces = std::vector<std::string>;

// The pieces as plain UTF-8 (the splitters' output, without rewriting).
Pieces plain_pieces(const std::string& text,
                    std::vector<size_t> (*split)(const std::vector<uint32_t>&, size_t, size_t)) {
    const std::vector<uint32_t> cpts = auralis::unicode::unicode_cpts_from_utf8(text);
    Pieces pieces;
    size_t begin = 0;
    for (size_t end : split(cpts, 0, cpts.size())) {
        std::string piece;
        for (size_t i = begin; i < end; ++i) piece += auralis::unicode::utf8_encode(cpts[i]);
        pieces.push_back(piece);
        begin = end;
    }
    return pieces;
}

Pieces gpt2(const std::string& t) { return plain_pieces(t, auralis::split_gpt2_offsets); }
Pieces qwen2(const std::string& t) { return plain_pieces(t, auralis::split_qwen2_offsets); }
Pieces granite(const std::string& t) { return plain_pieces(t, auralis::split_granite_offsets); }
Pieces tekken(const std::string& t) { return plain_pieces(t, auralis::split_tekken_offsets); }

Pieces digits(const std::string& text) {
    Pieces pieces;
    for (char c : text) pieces.emplace_back(1, c);
    return pieces;
}

struct Row {
    std::string text;
    Pieces gpt2;
    Pieces qwen2;
    Pieces granite;
    Pieces tekken;
};

const std::string kAcute = "\xCC\x81";  // U+0301 combining acute accent

const Row kRows[] = {
    // gpt2 cuts a white-space run before a word into single spaces.
    {"a   b", {"a", " ", " ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}, {"a", "  ", " b"}},
    {"I'M DON'T",
     {"I", "'", "M", " DON", "'", "T"},
     {"I", "'M", " DON", "'T"},
     {"I", "'M", " DON", "'T"},
     {"I", "'M", " DON", "'T"}},
    {"12 345", {"12", " 345"}, {"1", "2", " ", "3", "4", "5"}, {"12", " ", "345"}, {"1", "2", " ", "3", "4", "5"}},
    {"1234567", {"1234567"}, digits("1234567"), {"123", "456", "7"}, digits("1234567")},
    {"ok?!\n\nno",
     {"ok", "?!", "\n", "\n", "no"},
     {"ok", "?!\n\n", "no"},
     {"ok", "?!", "\n\n", "no"},
     {"ok", "?!\n\n", "no"}},
    {"a/\n/b", {"a", "/", "\n", "/", "b"}, {"a", "/\n", "/b"}, {"a", "/", "\n", "/b"}, {"a", "/\n/", "b"}},
    {"\t\tabc", {"\t", "\t", "abc"}, {"\t", "\tabc"}, {"\t", "\tabc"}, {"\t", "\tabc"}},
    {"McDonald's", {"McDonald", "'s"}, {"McDonald", "'s"}, {"McDonald", "'s"}, {"Mc", "Donald", "'s"}},
    {"\xC3\x89"
     "COLE",
     {"\xC3\x89"
      "COLE"},
     {"\xC3\x89"
      "COLE"},
     {"\xC3\x89"
      "COLE"},
     {"\xC3\x89", "COLE"}},
    {"x  \n y", {"x", " ", " ", "\n", " y"}, {"x", "  \n", " y"}, {"x", "  \n", " y"}, {"x", "  \n", " y"}},
    {"a  ", {"a", "  "}, {"a", "  "}, {"a", "  "}, {"a", "  "}},
    {"x 's", {"x", " '", "s"}, {"x", " '", "s"}, {"x", " '", "s"}, {"x", " '", "s"}},
    // A combining mark leads the word in qwen2 and granite, joins it in tekken.
    {"e" + kAcute + "t\xC3\xA9",
     {"e", kAcute, "t\xC3\xA9"},
     {"e", kAcute + "t\xC3\xA9"},
     {"e", kAcute + "t\xC3\xA9"},
     {"e" + kAcute + "t\xC3\xA9"}},
    // A lone space after a word ends the text as its own piece.
    {"word ", {"word", " "}, {"word", " "}, {"word", " "}, {"word", " "}},
    // Contractions: gpt2 knows only lowercase ones, qwen2 any case.
    {"we'RE they're",
     {"we", "'", "RE", " they", "'re"},
     {"we", "'RE", " they", "'re"},
     {"we", "'RE", " they", "'re"},
     {"we", "'RE", " they", "'re"}},
    {"", {}, {}, {}, {}},
};

TEST(Pretokenizer, RuleSetsSplitTheTableTexts) {
    for (const Row& row : kRows) {
        EXPECT_EQ(gpt2(row.text), row.gpt2) << "gpt2: " << row.text;
        EXPECT_EQ(qwen2(row.text), row.qwen2) << "qwen2: " << row.text;
        EXPECT_EQ(granite(row.text), row.granite) << "granite: " << row.text;
        EXPECT_EQ(tekken(row.text), row.tekken) << "tekken: " << row.text;
    }
}

// gpt2 differs on purpose from the other rule sets here: a white-space run
// of n >= 2 that does not end the text gives n - 1 single pieces, and the
// run's last code point starts the next piece.
TEST(Pretokenizer, Gpt2CutsWhiteSpaceRunsIntoSinglePieces) {
    const std::pair<std::string, Pieces> cases[] = {
        {"a    b", {"a", " ", " ", " ", " b"}},
        {"a \n\nb", {"a", " ", "\n", "\n", "b"}},
        {"a\t\t\tb", {"a", "\t", "\t", "\t", "b"}},
        {"a \t 1", {"a", " ", "\t", " 1"}},
        {"   ", {"   "}},  // a run that ends the text stays whole
        {"a\t\t", {"a", "\t\t"}},
        {" x", {" x"}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(gpt2(text), pieces) << text;
    }
    EXPECT_EQ(qwen2("a    b"), (Pieces{"a", "   ", " b"})) << "the other rule sets keep n - 1 together";
}

// Line breaks inside a white-space run: the qwen2 family cuts after the last
// one; a carriage return counts like a line feed.
TEST(Pretokenizer, QwenFamilyCutsAfterTheLastLineBreak) {
    const std::pair<std::string, Pieces> cases[] = {
        {"a\r\n b", {"a", "\r\n", " b"}},
        {"a \r\n\t\n  b", {"a", " \r\n\t\n", " ", " b"}},
        {"a.\r\nb", {"a", ".\r\n", "b"}},
        {"'", {"'"}},
        {"x'", {"x", "'"}},
        {"x'LL", {"x", "'LL"}},
    };
    for (const auto& [text, pieces] : cases) {
        EXPECT_EQ(qwen2(text), pieces) << text;
    }
}

TEST(Pretokenizer, PieceEndsAreAscendingAndCoverTheText) {
    const std::vector<uint32_t> cpts = auralis::unicode::unicode_cpts_from_utf8("Hi,  there!\r\n\t 42x\xE6\x97\xA5 ");
    using Split = std::vector<size_t> (*)(const std::vector<uint32_t>&, size_t, size_t);
    for (Split split : {Split{auralis::split_gpt2_offsets}, Split{auralis::split_qwen2_offsets},
                        Split{auralis::split_granite_offsets}, Split{auralis::split_tekken_offsets}}) {
        const std::vector<size_t> ends = split(cpts, 0, cpts.size());
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.back(), cpts.size());
        for (size_t i = 1; i < ends.size(); ++i) EXPECT_LT(ends[i - 1], ends[i]);
        // A window of the text is split as if it were the whole text.
        const std::vector<uint32_t> window(cpts.begin() + 4, cpts.end());
        std::vector<size_t> inner = split(cpts, 4, cpts.size());
        for (size_t& end : inner) end -= 4;
        EXPECT_EQ(inner, split(window, 0, window.size()));
    }
}

TEST(Pretokenizer, ByteLevelPiecesAreWrittenWithTheByteTable) {
    // " é" is the bytes 20 C3 A9: U+0120, U+00C3, U+00A9.
    const Pieces expected = {"hi", "\xC4\xA0\xC3\x83\xC2\xA9"};
    EXPECT_EQ(auralis::pretokenize_gpt2("hi \xC3\xA9"), expected);
    EXPECT_EQ(auralis::pretokenize_qwen2("hi \xC3\xA9"), expected);
    EXPECT_EQ(auralis::pretokenize_granite("hi \xC3\xA9"), expected);
    EXPECT_EQ(auralis::pretokenize_tekken("hi \xC3\xA9"), expected);
    EXPECT_EQ(auralis::pretokenize_qwen2("a\n"), (Pieces{"a", "\xC4\x8A"}));  // 0x0A -> U+010A
    EXPECT_TRUE(auralis::pretokenize_gpt2("").empty());
}

TEST(Pretokenizer, RawBytesPiecesAreTheGpt2PiecesUnchanged) {
    for (const Row& row : kRows) {
        EXPECT_EQ(auralis::pretokenize_for_char(row.text), row.gpt2) << row.text;
    }
}

TEST(Pretokenizer, MalformedTextRaisesTheDecoderError) {
    using Pretokenize = std::vector<std::string> (*)(std::string_view);
    for (Pretokenize pretokenize : {Pretokenize{auralis::pretokenize_gpt2}, Pretokenize{auralis::pretokenize_qwen2},
                                    Pretokenize{auralis::pretokenize_granite}, Pretokenize{auralis::pretokenize_tekken},
                                    Pretokenize{auralis::pretokenize_for_char}}) {
        for (const char* text : {"abc\xC3", "\x80", "x\xED\xA0\x80", "\xF5\x80\x80\x80"}) {
            try {
                pretokenize(text);
                ADD_FAILURE() << "no error";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(std::string(e.what()).rfind("auralis::unicode: malformed UTF-8", 0), 0u) << e.what();
            }
        }
    }
}

}  // namespace
