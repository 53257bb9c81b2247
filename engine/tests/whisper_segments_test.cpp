// The texts and segments of Whisper windows: the cases of segment assembly
// (no tokens, no closed pair, closed pairs with and without a single
// ending, slices that are not segments, reversed times, timestamps off),
// the raw text with timestamps written out, the segment trim, and the
// compression ratio against a plain packing.
#include "arch/whisper/whisper_segments.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>

#include "arch/whisper/whisper_text.h"
#include "whisper_graph_session.h"

namespace {

namespace aw = auralis::whisper;

// One tiny model, loaded once, lends its tokenizer and timestamp ids to the tests below, which
// only read them. cut() passes a hand-written token list off as the output of a window that starts
// at 30 s, so an expected time carries that offset as well as its own timestamp.
class WhisperSegments : public ::testing::Test {
protected:
    // Only the vocabulary and the token ids matter here, so the layers are as small as the fixture
    // goes.
    static void SetUpTestSuite() {
        whisper_fixture::Options o;
        o.enc_layers = 1;
        o.dec_layers = 1;
        o.d_model = 8;
        o.ffn = 16;
        loaded_ = new whisper_graphs::Loaded(whisper_fixture::describe(o));
    }
    static void TearDownTestSuite() {
        delete loaded_;
        loaded_ = nullptr;
    }

    const auralis::Tokenizer& tokenizer() const { return loaded_->model().vocabulary; }
    int32_t ts_begin() const { return loaded_->description.ids.timestamp_begin; }
    int32_t n_vocab() const { return int32_t(loaded_->description.o.vocab); }
    // The timestamp token of `seconds`.
    int32_t T(double seconds) const { return ts_begin() + int32_t(seconds / 0.02 + 0.5); }

    aw::WindowSegments cut(const std::vector<int32_t>& tokens, bool want_ts = true) const {
        // A window of 3000 frames is 30 s at 10 ms a frame, so one timestamp step covers two
        // frames.
        return aw::whisper_window_segments(tokens, tokenizer(), 30000, 3000, want_ts, ts_begin(), n_vocab());
    }

    static whisper_graphs::Loaded* loaded_;
};

whisper_graphs::Loaded* WhisperSegments::loaded_ = nullptr;

// A character's code doubles as its token id, as the fixture's vocabulary decodes these ids to the
// same characters.
constexpr int32_t a = 'a', b = 'b', c = 'c', d = 'd', space = ' ';

struct Expected {
    std::string text;
    int64_t start, end;
};

void expect_segments(const aw::WindowSegments& got, const std::vector<Expected>& want) {
    // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves only this
    // helper, so the caller still checks its other fields.
    ASSERT_EQ(got.segments.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got.segments[i].text, want[i].text) << i;
        EXPECT_EQ(got.segments[i].start_ms, want[i].start) << i;
        EXPECT_EQ(got.segments[i].end_ms, want[i].end) << i;
        EXPECT_EQ(got.segments[i].n_tokens, 0);
    }
}

// Two timestamps in a row end one slice and open the next. A closing time before its opening is
// raised to it: T(3) to T(1) gives 33000 to 33000. A slice that opens with text yields neither a
// segment nor a token list.
TEST_F(WhisperSegments, WindowsAreCutAtTheirTimestampPairs) {
    const struct {
        const char* what;
        std::vector<int32_t> tokens;
        std::vector<Expected> segments;
        // Can exceed the segments: T(0), T(1), T(1), a, T(2) splits into three lists, and the two
        // without text give no segment.
        size_t token_lists;
        // The whole window unless text follows the last pair; then decoding resumes at that pair,
        // so T(2) gives 2 s, or 200 frames.
        int32_t consumed;
        size_t consumed_tokens;  // those the run's text takes when a window follows
    } cases[] = {
        {"no tokens", {}, {}, 0, 3000, 0},
        {"no closed pair", {T(0), a, b, T(2)}, {{"ab", 30000, 32000}}, 1, 3000, 4},
        {"no closed pair, no timestamp", {space, a, space}, {{"a", 30000, 60000}}, 1, 3000, 3},
        {"a single ending", {T(0), a, T(1), T(1), b, T(2)}, {{"a", 30000, 31000}, {"b", 31000, 32000}}, 2, 3000, 6},
        {"text after the last pair", {T(0), a, b, T(2), T(2), c, d}, {{"ab", 30000, 32000}}, 1, 200, 5},
        {"a closing pair at the window start", {T(0), a, T(0), T(0), b}, {{"a", 30000, 30000}}, 1, 0, 5},
        {"a slice that opens with text", {a, T(1), T(1), b, T(2)}, {{"b", 31000, 32000}}, 1, 3000, 5},
        {"a closing time before the opening",
         {T(3), a, T(1), T(1), b, T(2)},
         {{"a", 33000, 33000}, {"b", 31000, 32000}},
         2,
         3000,
         6},
        {"slices of timestamps only", {T(0), T(1), T(1), a, T(2)}, {{"a", 31000, 32000}}, 3, 3000, 5},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const aw::WindowSegments got = cut(k.tokens);
        expect_segments(got, k.segments);
        EXPECT_EQ(got.token_lists.size(), k.token_lists);
        EXPECT_EQ(got.consumed_frames, k.consumed);
        EXPECT_EQ(got.consumed_tokens, k.consumed_tokens);
    }
    // With text left over, the list keeps both timestamps of the last pair and drops c and d,
    // which belong to the part that is decoded again.
    const aw::WindowSegments kept = cut({T(0), a, b, T(2), T(2), c, d});
    EXPECT_EQ(kept.token_lists[0], (std::vector<int32_t>{T(0), a, b, T(2), T(2)}));
}

TEST_F(WhisperSegments, WithoutTimestampsTheWindowIsOneTokenListAndNoSegment) {
    const aw::WindowSegments got = cut({a, b, c}, false);
    EXPECT_TRUE(got.segments.empty());
    ASSERT_EQ(got.token_lists.size(), 1u);
    EXPECT_EQ(got.token_lists[0], (std::vector<int32_t>{a, b, c}));
    EXPECT_EQ(got.consumed_frames, 3000);
}

TEST_F(WhisperSegments, TextsKeepTimestampsInTheRawTextAndLeaveSpecialsOut) {
    const int32_t special = 50258;  // below timestamp_begin, above the text ids
    // The range takes in all six tokens. The special and the timestamp vanish, and the outer
    // spaces are trimmed after decoding.
    EXPECT_EQ(aw::segment_text({space, a, special, b, space, T(1)}, 0, 6, ts_begin(), n_vocab(), tokenizer()), "ab");
    // Raw text is not trimmed, so the space before "ab" stays.
    EXPECT_EQ(aw::timestamp_token_text(tokenizer(), {T(0), space, a, b, T(0.6)}, ts_begin()), "<|0.00|> ab<|0.60|>");
    EXPECT_EQ(aw::timestamp_token_text(tokenizer(), {T(30)}, ts_begin()), "<|30.00|>");
    EXPECT_EQ(aw::trim_whitespace(" \t\r\n a b\n"), "a b");
    // Vertical tab and form feed are not trimmed, unlike with isspace, and so they also shield the
    // space between them.
    EXPECT_EQ(aw::trim_whitespace("\v a\f"), "\v a\f");
    EXPECT_EQ(aw::trim_whitespace(" \n"), "");
}

// The ratio of a plain packing: `width` bytes per id, least significant first.
float plain_ratio(const std::vector<int32_t>& ids, size_t width) {
    std::vector<Bytef> packed;
    for (const int32_t id : ids) {
        // For a width of 2, id 440 (0x01B8) becomes the bytes B8 01.
        for (size_t i = 0; i < width; ++i) packed.push_back(Bytef((uint32_t(id) >> (8 * i)) & 0xFF));
    }
    // compress2 reads this as the room in the output and overwrites it with the bytes written,
    // which is why the ratio divides by it afterwards.
    uLongf size = compressBound(uLong(packed.size()));
    std::vector<Bytef> out(size);
    compress2(out.data(), &size, packed.data(), uLong(packed.size()), Z_DEFAULT_COMPRESSION);
    return float(packed.size()) / float(size);
}

TEST(WhisperCompressionRatio, PacksTheIdsInTheBytesTheVocabularyNeeds) {
    std::vector<int32_t> varied;
    // The multiplier shares no factor with 51865, so the 60 ids are distinct and scattered, which
    // compresses poorly.
    for (int32_t i = 0; i < 60; ++i) varied.push_back((i * 7919) % 51865);
    const std::vector<int32_t> repeated(100, 440);
    // No ids give 0 rather than a division of nothing by the size of an empty stream.
    EXPECT_EQ(aw::whisper_compression_ratio({}, 51865), 0.0f);
    // The 200 packed bytes must shrink to at most 83 to pass 2.4.
    EXPECT_GT(aw::whisper_compression_ratio(repeated, 51865), 2.4f);
    EXPECT_FLOAT_EQ(aw::whisper_compression_ratio(repeated, 51865), plain_ratio(repeated, 2));
    EXPECT_FLOAT_EQ(aw::whisper_compression_ratio(varied, 51865), plain_ratio(varied, 2));
    const std::vector<int32_t> bytes{1, 2, 3, 200, 255, 7};
    // The width follows the vocabulary size, not the largest id: a size of 256 already takes two
    // bytes, though its ids would fit in one.
    EXPECT_FLOAT_EQ(aw::whisper_compression_ratio(bytes, 256), plain_ratio(bytes, 2));
    EXPECT_FLOAT_EQ(aw::whisper_compression_ratio(bytes, 255), plain_ratio(bytes, 1));
    EXPECT_FLOAT_EQ(aw::whisper_compression_ratio(bytes, 1), plain_ratio(bytes, 1));
}

}  // namespace
