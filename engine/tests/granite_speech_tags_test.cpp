// The Granite time and speaker tags: words between end-time tags with the
// ten-second wrap, malformed and oversized tags kept as text, speaker turns
// and the tags that are none.
#include "arch/granite_speech/granite_speech_tags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace gs = auralis::granite;

struct Word {
    std::string text;
    // Both in milliseconds; 64 bits because the largest accepted tag, 2147483647, stands for
    // 21474836470 ms.
    int64_t start, end;
};

TEST(GraniteSpeechTags, WordsRunBetweenTimeTags) {
    // A tag gives the end of the text before it in units of 10 ms, and the next word starts there.
    // When a number drops, ten seconds are added: after 990 (9900 ms) a tag of 10 means 1000 + 10,
    // so 10100 ms, and the 20 after it 10200 ms.
    const struct {
        const char* text;
        // The clip's length in milliseconds ends text that no tag follows: "tail" runs to 30000.
        // It never pulls an end before its start, so "lead" after a 70 ms tag in a 50 ms clip gets
        // 70 to 70.
        int64_t duration;
        // A lone "_" gives no word, but its tag still moves the start of the next one: "ok" begins
        // at 50. A tag with no number, a lower-case letter or a number past 32 bits stays in the
        // word's text.
        std::vector<Word> words;
    } cases[] = {
        {"hello [T:45] world [T:82]", 5000, {{"hello", 0, 450}, {"world", 450, 820}}},
        {"a [T:990] b [T:10] c [T:20] tail",
         30000,
         {{"a", 0, 9900}, {"b", 9900, 10100}, {"c", 10100, 10200}, {"tail", 10200, 30000}}},
        {"x [T: 12 ] y [T:] z", 1000, {{"x", 0, 120}, {"y [T:] z", 120, 1000}}},
        {"_ [T:5] ok [T:9]", 1000, {{"ok", 50, 90}}},
        {"[T:7]lead", 50, {{"lead", 70, 70}}},
        {"good morning [T:80]", 1000, {{"good morning", 0, 800}}},
        {"no tags at all", 1200, {{"no tags at all", 0, 1200}}},
        {"lower [t:5] case", 700, {{"lower [t:5] case", 0, 700}}},
        {"big [T:2147483648] x", 900, {{"big [T:2147483648] x", 0, 900}}},
        {"most [T:2147483647]", 0, {{"most", 0, int64_t{2147483647} * 10}}},
        {"tab [T:\t3\n] end", 100, {{"tab", 0, 30}, {"end", 30, 100}}},
        {"", 500, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<auralis_word> words;
        std::vector<auralis_segment> segments;
        const std::string clean = gs::granite_parse_word_timestamps(c.text, c.duration, words, segments);
        ASSERT_EQ(words.size(), c.words.size());
        std::string joined;
        for (size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text);
            EXPECT_EQ(words[i].start_ms, c.words[i].start);
            EXPECT_EQ(words[i].end_ms, c.words[i].end);
            // The returned text must be the words joined by single spaces, with the accepted tags
            // gone.
            joined += (i == 0 ? "" : " ") + c.words[i].text;
        }
        EXPECT_EQ(clean, joined);
        // Empty text gives no segment at all; otherwise a single segment spans the words.
        ASSERT_EQ(segments.size(), c.words.empty() ? 0u : 1u);
        // front() and back() below are undefined on an empty list.
        if (segments.empty()) continue;
        EXPECT_EQ(segments[0].text, joined);
        EXPECT_EQ(segments[0].start_ms, c.words.front().start);
        EXPECT_EQ(segments[0].end_ms, c.words.back().end);
        EXPECT_EQ(segments[0].first_word, 0);
        EXPECT_EQ(segments[0].n_words, int32_t(c.words.size()));
    }
}

struct Turn {
    // 0 marks text that stands before the first tag and belongs to no speaker.
    int32_t speaker;
    std::string text;
};

TEST(GraniteSpeechTags, SpeakerTagsOpenTurns) {
    const struct {
        const char* text;
        // False when the text holds no valid tag: speaker 0, a lower-case "speaker", a word for a
        // number, or 2147483648, one past the 32-bit range.
        bool found;
        std::vector<Turn> segments;
        const char* clean;
    } cases[] = {
        {"[Speaker 1]: hello there [Speaker 2]: hi", true, {{1, "hello there"}, {2, "hi"}}, "hello there hi"},
        {"intro [Speaker 1]: a", true, {{0, "intro"}, {1, "a"}}, "intro a"},
        {"[Speaker 12] hi", true, {{12, "hi"}}, "hi"},
        {"[Speaker 3]:", true, {{3, ""}}, ""},
        {"[Speaker 0]: x", false, {}, ""},
        {"[speaker 1]: x", false, {}, ""},
        {"[Speaker x]: y", false, {}, ""},
        {"[Speaker 2147483648]: y", false, {}, ""},
        {"[Speaker 2147483647]:y", true, {{2147483647, "y"}}, "y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Both lists start with one entry and the string with a marker. A refusal must leave all
        // three alone, and a success must replace the entries: appending would give three segments
        // where two are expected.
        std::vector<auralis_segment> segments(1);
        std::vector<auralis_speaker_turn> turns(1);
        std::string clean = "untouched";
        ASSERT_EQ(gs::granite_parse_speaker_turns(c.text, segments, turns, clean), c.found);
        if (!c.found) {
            EXPECT_EQ(segments.size(), 1u);
            EXPECT_EQ(turns.size(), 1u);
            EXPECT_EQ(clean, "untouched");
            continue;
        }
        EXPECT_EQ(clean, c.clean);
        ASSERT_EQ(segments.size(), c.segments.size());
        std::vector<int32_t> want_turns;
        for (size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].speaker, c.segments[i].speaker);
            EXPECT_EQ(segments[i].text, c.segments[i].text);
            // Text before the first tag makes a segment but no turn: "intro [Speaker 1]: a" gives
            // two segments and one turn.
            if (c.segments[i].speaker > 0) want_turns.push_back(c.segments[i].speaker);
        }
        ASSERT_EQ(turns.size(), want_turns.size());
        for (size_t i = 0; i < turns.size(); ++i) {
            EXPECT_EQ(turns[i].speaker, want_turns[i]);
            // NaN says that no confidence is known; it equals nothing, itself included, so it
            // needs isnan rather than EXPECT_EQ.
            EXPECT_TRUE(std::isnan(turns[i].confidence));
        }
    }
}

TEST(GraniteSpeechTags, SpeakerTagGivesWhereTheTurnStarts) {
    const struct {
        const char* text;
        // May lie past the end of the text, as 5 does in "x"; that is no match rather than a read
        // out of range.
        size_t pos;
        bool match;
        int32_t speaker;
        // "[Speaker 2]" takes 11 characters; a colon and one space after it are skipped too,
        // giving 13 for "[Speaker 2]: ab". Of two spaces only the first is skipped, giving 12.
        // After a tag that ends the text this is the text's length: 3 + 11 = 14.
        size_t start;
    } cases[] = {
        {"[Speaker 2]: ab", 0, true, 2, 13}, {"[Speaker 2]ab", 0, true, 2, 11},
        {"[Speaker 2]  ab", 0, true, 2, 12}, {"ab [Speaker 4]", 3, true, 4, 14},
        {"[Speaker 4", 0, false, 0, 0},      {"[Speaker ]", 0, false, 0, 0},
        {"[Speak", 0, false, 0, 0},          {"x", 5, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        int32_t speaker = 0;
        size_t start = 0;
        ASSERT_EQ(gs::granite_match_speaker_tag(c.text, c.pos, speaker, start), c.match);
        // The outputs have no expected value when nothing matched.
        if (!c.match) continue;
        EXPECT_EQ(speaker, c.speaker);
        EXPECT_EQ(start, c.start);
    }
}

}  // namespace
