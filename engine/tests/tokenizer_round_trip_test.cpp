// The engine's tokenizers over the fixture's tiny vocabularies: text to ids
// and back for ASCII, CJK and emoji, the byte tokens of both kinds, and
// control tokens found by their text and refused in caller text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "log_capture.h"
#include "text/control_tokens.h"
#include "text/tokenizer.h"
#include "tiny_tokenizers.h"
#include "tokenizer_fixture.h"

namespace {

// Each of the four characters takes three bytes, which is where the expected pieces below are cut.
const std::string kCjk = "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C";  // 你好世界
const std::string kEmoji = "\xF0\x9F\x98\x80";                                // 😀

class RoundTrip : public ::testing::Test {
protected:
    // Builds a description with `add` and loads it through a real file. EXPECT is used because a
    // fatal ASSERT cannot be used in a function that returns a value, so after a failure the
    // caller still gets a tokenizer.
    static auralis::Tokenizer load(void (*add)(fixture::ModelSpec&)) {
        fixture::ModelSpec description;
        add(description);
        auralis::Tokenizer tokenizer;
        EXPECT_EQ(tokenizer_fixture::load(description, tokenizer), AURALIS_STATUS_OK);
        return tokenizer;
    }
    static std::string decode(const auralis::Tokenizer& t, const std::vector<int32_t>& ids) {
        return t.decode(ids.data(), int64_t(ids.size()));
    }
};

TEST_F(RoundTrip, SentencePiece) {
    const auralis::Tokenizer t = load(&fixture::add_sentencepiece_vocabulary);
    // Ids are positions in this list, so the order is checked before any id is compared.
    ASSERT_EQ(t.tokens, fixture::sentencepiece_tokens());
    const auto id = [&](const char* text) { return t.token_id(text); };
    const struct {
        std::string text;
        std::vector<int32_t> ids;
    } cases[] = {
        {"hello world", {id("\xE2\x96\x81hello"), id("\xE2\x96\x81world")}},
        {"  hold,  the\tworld.", {}},  // spaces collapse; the pieces are the encoder's choice
        {kCjk, {id("\xE2\x96\x81\xE4\xBD\xA0\xE5\xA5\xBD"), id("\xE4\xB8\x96\xE7\x95\x8C")}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> ids;
        ASSERT_EQ(t.encode_sentencepiece(c.text, ids, 0, -1, true), AURALIS_STATUS_OK) << c.text;
        // An empty list means that only the round trip is checked for this text.
        if (!c.ids.empty()) {
            EXPECT_EQ(ids, c.ids) << c.text;
        }
        // is_special also covers the unknown id, so this fails if some character had no piece.
        for (int32_t i : ids) EXPECT_FALSE(t.is_special(i)) << c.text << ": every character has a piece";
        std::string collapsed;
        // Builds the text the encoder is expected to keep: tabs become spaces, runs shrink to one
        // space and leading spaces go. "  hold,  the\tworld." becomes "hold, the world.".
        for (char ch : c.text) {
            const char space = ch == '\t' ? ' ' : ch;
            if (space != ' ' || (!collapsed.empty() && collapsed.back() != ' ')) collapsed += space;
        }
        // The first piece carries the word-start marker, so decoding puts one space in front that
        // the caller's text did not have.
        EXPECT_EQ(decode(t, ids), " " + collapsed) << "a word start decodes as a space";
    }

    // What has no piece becomes one unknown token; its bytes decode from
    // the byte tokens, and every byte token decodes to its byte.
    std::vector<int32_t> ids;
    ASSERT_EQ(t.encode_sentencepiece(kEmoji, ids, 0, -1, true), AURALIS_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{id("\xE2\x96\x81"), t.unknown_id}));
    EXPECT_EQ(decode(t, {id("<0xF0>"), id("<0x9F>"), id("<0x98>"), id("<0x80>")}), kEmoji);
    for (int byte = 0; byte < 256; ++byte) {
        // "<0xFF>" is six characters plus the terminator. The %02X keeps two uppercase digits, so
        // byte 10 is looked up as "<0x0A>".
        char name[7];
        std::snprintf(name, sizeof name, "<0x%02X>", byte);
        // The string is built with an explicit length of 1, so byte 0 is compared as a real
        // one-byte string and not as an empty one.
        ASSERT_EQ(decode(t, {id(name)}), std::string(1, char(byte))) << name;
    }

    // A control token is found by its text, decodes to it, is never made
    // from caller text, and is refused inside it.
    const int32_t en = id("<|en|>");
    // A missing token would give -1, which no encoding is likely to hold, and the count of 0 below
    // would then prove nothing.
    ASSERT_GE(en, 0);
    EXPECT_TRUE(t.is_control(en));
    EXPECT_EQ(decode(t, {en}), "<|en|>");
    ASSERT_EQ(t.encode_sentencepiece("<|en|> hello", ids, 0, -1, true), AURALIS_STATUS_OK);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), en), 0);
    log_capture::LogCapture log;
    EXPECT_EQ(auralis::check_control_tokens(t, "say <|en|> now", "prompt"), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("prompt contains the control token \"<|en|>\""));
    EXPECT_EQ(t.bos_id, id("<s>"));
    EXPECT_EQ(t.eos_id, id("</s>"));
}

TEST_F(RoundTrip, ByteLevelBpe) {
    const auralis::Tokenizer t = load(&fixture::add_byte_bpe_vocabulary);
    ASSERT_EQ(t.tokens, fixture::byte_bpe_tokens());
    ASSERT_TRUE(t.can_encode());
    // The vocabulary stores tokens in byte-table text, so raw bytes are converted before the
    // lookup; the space in " world" becomes U+0120.
    const auto id = [&](const std::string& bytes) { return t.token_id(fixture::byte_symbols(bytes)); };
    // The two CJK characters have a token of their own, while the emoji has none and falls apart
    // into its four byte tokens. As above, an empty id list leaves only the round trip to check.
    const struct {
        std::string text;
        std::vector<int32_t> ids;
    } cases[] = {
        {"hello world", {id("hello"), id(" world")}},
        {"the world, hello", {}},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", {id("\xE4\xBD\xA0\xE5\xA5\xBD")}},
        {kEmoji, {id("\xF0"), id("\x9F"), id("\x98"), id("\x80")}},
        {"mixed " + kCjk + " " + kEmoji + "!", {}},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> ids;
        ASSERT_EQ(t.encode(c.text, ids), AURALIS_STATUS_OK) << c.text;
        if (!c.ids.empty()) {
            EXPECT_EQ(ids, c.ids) << c.text;
        }
        // Here the text comes back unchanged: no space is added in front and none are collapsed.
        EXPECT_EQ(decode(t, ids), c.text);
    }
    for (int byte = 0; byte < 256; ++byte) {
        // In this vocabulary ids 0 to 255 are the single bytes in order, so the byte value serves
        // as the id.
        ASSERT_EQ(decode(t, {byte}), std::string(1, char(byte))) << "the byte tables agree on " << byte;
    }

    for (const char* control : {"<|im_start|>", "<|im_end|>", "[INST]"}) {
        const int32_t control_id = t.token_id(control);
        // Ids below 256 are the byte tokens, so this bound rules out both a missing token and a
        // clash with one of them.
        ASSERT_GE(control_id, 256) << control;
        EXPECT_TRUE(t.is_control(control_id)) << control;
        EXPECT_EQ(decode(t, {control_id}), control);
        log_capture::LogCapture log;
        EXPECT_EQ(auralis::check_control_tokens(t, std::string("a ") + control + " b", "vocabulary"),
                  AURALIS_STATUS_INVALID_ARGUMENT)
            << control;
    }
    EXPECT_EQ(t.eos_id, t.token_id("<|im_end|>"));
}

}  // namespace
