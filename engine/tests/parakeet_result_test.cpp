// Result assembly from decoded tokens: millisecond times, words split at
// U+2581, special and locale-tag tokens, the segment text and the
// granularity rules.
#include <gtest/gtest.h>

#include "runtime/result_assembly.h"
#include "tokenizer_fixture.h"

namespace {

using auralis::DecodedToken;

// Feeds hand-made decoded tokens through result assembly over a vocabulary of eight pieces and
// checks the session it fills. The fixture builds the tokenizer once per test, and each assemble
// call starts from a new session, so a test can change the run parameters and assemble again
// without leftovers. The pieces are chosen for their edges: a word start, a continuation, a bare
// space, a doubled space, a locale tag and special tokens.
const std::vector<std::string> kPieces{
    "<unk>", "\xE2\x96\x81he", "llo", "\xE2\x96\x81world", "<en-US>", "\xE2\x96\x81", "\xE2\x96\x81\xE2\x96\x81x",
    "<blk>"};
// Token ids are positions in kPieces, so both lists must keep the same order.
enum : int32_t { kUnk, kHe, kLlo, kWorld, kLocale, kSpace, kDoubleSpace, kBlank };

class ParakeetResult : public ::testing::Test {
protected:
    void SetUp() override {
        fixture::GgufBuilder b;
        tokenizer_fixture::vocabulary(b, "unigram", kPieces);
        // One type per piece: the first is unknown (2), the last control (3), the others normal
        // (1). The locale tag is normal too, so it has to be recognised by its form and not by its
        // type.
        b.set_arr_i32("tokenizer.ggml.token_type", {2, 1, 1, 1, 1, 1, 1, 3});
        ASSERT_EQ(tokenizer_fixture::load(b, tokenizer_), AURALIS_STATUS_OK);
        auralis_run_params_init(&params_);
    }
    // The returned reference points into session_ and is valid until the next call, which replaces
    // the session.
    auralis_session& assemble(const std::vector<DecodedToken>& decoded, double ms_per_frame = 80.0) {
        session_ = std::make_unique<auralis_session>();
        EXPECT_EQ(auralis::assemble_result(*session_, tokenizer_, decoded, ms_per_frame, params_), AURALIS_STATUS_OK);
        return *session_;
    }
    auralis::Tokenizer tokenizer_;
    auralis_run_params params_{};
    std::unique_ptr<auralis_session> session_;
};

TEST_F(ParakeetResult, TimesFollowFramesDurationsAndTheFrameLength) {
    struct Case {
        double ms_per_frame;
        int32_t frame, duration;
        int64_t start, end;
    };
    // Both ends are rounded from the frame position. At 53.33 ms a frame, frame 1 ends at 106.67,
    // so 107, where adding a rounded length to the rounded start would give 106.
    const Case cases[] = {
        {80.0, 10, 2, 800, 960},                    // a TDT token
        {80.0, 10, 1, 800, 880},                    // an RNN-T or CTC token
        {8 * 1000.0 * 160 / 24000, 1, 1, 53, 107},  // 24 kHz: 53.33 ms a frame
        {80.0, 3, 0, 240, 240},                     // duration 0
    };
    for (const Case& c : cases) {
        const auralis_session& s = assemble({{kWorld, 0.5f, c.frame, c.duration}}, c.ms_per_frame);
        ASSERT_EQ(s.tokens.size(), 1u);
        EXPECT_EQ(s.tokens[0].start_ms, c.start);
        EXPECT_EQ(s.tokens[0].end_ms, c.end);
        EXPECT_FLOAT_EQ(s.tokens[0].confidence, 0.5f);
    }
}

TEST_F(ParakeetResult, WordsOpenAtWordStartPieces) {
    const auralis_session& s = assemble({{kHe, 0.9f, 1, 1}, {kLlo, 0.8f, 2, 2}, {kWorld, 0.7f, 5, 1}});
    EXPECT_EQ(s.text, "hello world");
    // The raw text keeps the space that the first word-start piece brings, and the final text
    // drops it.
    EXPECT_EQ(s.raw_text, " hello world");
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[0].text, "hello");
    EXPECT_EQ(s.words[0].start_ms, 80);
    // "llo" starts on frame 2 and lasts 2 frames, so the word ends at 4 * 80 = 320 ms, the end of
    // its last token.
    EXPECT_EQ(s.words[0].end_ms, 320);
    EXPECT_EQ(s.words[0].first_token, 0);
    EXPECT_EQ(s.words[0].n_tokens, 2);
    EXPECT_EQ(s.words[1].text, "world");
    EXPECT_EQ(s.words[1].first_token, 2);
    EXPECT_EQ(s.tokens[0].word, 0);
    EXPECT_EQ(s.tokens[1].word, 0);
    EXPECT_EQ(s.tokens[2].word, 1);
    EXPECT_EQ(s.tokens[1].text, "llo");
    ASSERT_EQ(s.segments.size(), 1u);
    // The segment runs from the first token's start to the last token's end, frame 6 * 80 = 480,
    // across the silent gap between the words.
    EXPECT_EQ(s.segments[0].start_ms, 80);
    EXPECT_EQ(s.segments[0].end_ms, 480);
    EXPECT_EQ(s.segments[0].n_words, 2);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    EXPECT_EQ(s.segments[0].speaker, 0);
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.timestamps, AURALIS_TIMESTAMPS_TOKEN);
}

TEST_F(ParakeetResult, AFirstTokenWithoutWordStartStillOpensAWord) {
    const auralis_session& s = assemble({{kLlo, 1.0f, 0, 1}, {kWorld, 1.0f, 1, 1}});
    ASSERT_EQ(s.words.size(), 2u);
    EXPECT_EQ(s.words[0].text, "llo");
    EXPECT_EQ(s.text, "llo world");
}

TEST_F(ParakeetResult, SpecialTokensAreDroppedUnlessAskedFor) {
    const std::vector<DecodedToken> decoded{
        {kLocale, 1.0f, 0, 1}, {kHe, 1.0f, 1, 1}, {kUnk, 1.0f, 2, 1}, {kLlo, 1.0f, 3, 1}};
    {
        // Dropped tokens do not split a word: "he" and "llo" join although the unknown token stood
        // between them. The tag is gone from the text but still found in the raw text.
        const auralis_session& s = assemble(decoded);
        ASSERT_EQ(s.tokens.size(), 2u);
        EXPECT_EQ(s.text, "hello");
        EXPECT_NE(s.raw_text.find("<en-US>"), std::string::npos);
        EXPECT_EQ(s.words.size(), 1u);
    }
    params_.include_special_tokens = true;
    {
        const auralis_session& s = assemble(decoded);
        ASSERT_EQ(s.tokens.size(), 4u);
        // The tag opens word 0 as the first token; "▁he" opens word 1.
        ASSERT_EQ(s.words.size(), 2u);
        // Word indices count the tag's word as well, so "hello" moves to index 1. With two words
        // in all, the unknown token does not open a third.
        EXPECT_EQ(s.tokens[0].word, 0);
        EXPECT_EQ(s.tokens[1].word, 1);
        EXPECT_EQ(s.tokens[3].word, 1);
    }
}

TEST_F(ParakeetResult, OnlySpecialTokensGiveAnInvalidEmptyResult) {
    // Assembly still returns OK here, and only the valid flag tells that nothing was recognised.
    // The raw text is empty too, although a tag beside real tokens is kept in it.
    const auralis_session& s = assemble({{kLocale, 1.0f, 0, 1}, {kUnk, 1.0f, 1, 1}});
    EXPECT_FALSE(s.valid);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.text, "");
    EXPECT_EQ(s.raw_text, "");
}

TEST_F(ParakeetResult, SegmentTextKeepsSingleSpacesOnly) {
    const auralis_session& s = assemble({{kSpace, 1.0f, 0, 1},
                                         {kDoubleSpace, 1.0f, 1, 1},
                                         {kSpace, 1.0f, 2, 1},
                                         {kWorld, 1.0f, 3, 1},
                                         {kSpace, 1.0f, 4, 1}});
    // The pieces spell three spaces, x, two spaces, world and one space. Runs shrink to a single
    // space and both ends are trimmed, while the raw text keeps every one.
    EXPECT_EQ(s.text, "x world");
    EXPECT_EQ(s.raw_text, "   x  world ");
}

TEST_F(ParakeetResult, GranularityKeepsWhatWasAskedFor) {
    struct Case {
        // The asked and the produced level differ only for AUTO, which resolves to TOKEN.
        int32_t asked, produced;
        size_t tokens, words;
        int64_t start, end;
        int32_t n_words, n_tokens, word_tokens;
    };
    // Counts follow what is kept: at WORD level the words stay but report 0 tokens, as there is no
    // token list to index. NONE still gives one segment, with its times at 0.
    const Case cases[] = {
        {AURALIS_TIMESTAMPS_NONE, AURALIS_TIMESTAMPS_NONE, 0, 0, 0, 0, 0, 0, 0},
        {AURALIS_TIMESTAMPS_AUTO, AURALIS_TIMESTAMPS_TOKEN, 3, 2, 80, 480, 2, 3, 2},
        {AURALIS_TIMESTAMPS_SEGMENT, AURALIS_TIMESTAMPS_SEGMENT, 0, 0, 80, 480, 0, 0, 0},
        {AURALIS_TIMESTAMPS_WORD, AURALIS_TIMESTAMPS_WORD, 0, 2, 80, 480, 2, 0, 0},
        {AURALIS_TIMESTAMPS_TOKEN, AURALIS_TIMESTAMPS_TOKEN, 3, 2, 80, 480, 2, 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        params_.timestamps = c.asked;
        const auralis_session& s = assemble({{kHe, 1.0f, 1, 1}, {kLlo, 1.0f, 2, 2}, {kWorld, 1.0f, 5, 1}});
        EXPECT_EQ(s.timestamps, c.produced);
        EXPECT_EQ(s.text, "hello world");
        EXPECT_EQ(s.tokens.size(), c.tokens);
        ASSERT_EQ(s.words.size(), c.words);
        ASSERT_EQ(s.segments.size(), 1u);
        EXPECT_EQ(s.segments[0].start_ms, c.start);
        EXPECT_EQ(s.segments[0].end_ms, c.end);
        EXPECT_EQ(s.segments[0].n_words, c.n_words);
        EXPECT_EQ(s.segments[0].n_tokens, c.n_tokens);
        if (!s.words.empty()) {
            EXPECT_EQ(s.words[0].n_tokens, c.word_tokens);
        }
    }
}

TEST(ParakeetLocaleTag, RecognisesTheTagForm) {
    struct Case {
        const char* piece;
        bool tag;
    };
    // The accepted form is 2 or 3 lowercase letters, a hyphen and 2 to 4 letters of either case,
    // all inside angle brackets. The refused rows each break one part: a length, the case, the
    // brackets, the separator or a digit.
    const Case cases[] = {{"<en-US>", true},    {"<yue-Hant>", true}, {"<en-us>", true},     {"<e-US>", false},
                          {"<engl-US>", false}, {"<en-U>", false},    {"<en-USAXY>", false}, {"<EN-US>", false},
                          {"en-US", false},     {"<en_US>", false},   {"<en-U1>", false},    {"<enUS>", false}};
    for (const Case& c : cases) EXPECT_EQ(auralis::is_locale_tag(c.piece), c.tag) << c.piece;
}

}  // namespace
