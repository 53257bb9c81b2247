// MOSS transcripts into results: time and speaker tags, the turns they open
// and close, the times filled in where a tag is missing, the lead-in, and
// the diarize and timestamps requests.
#include "arch/moss/moss_result.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace ms = auralis::moss;

// A time needs digits on both sides of a point, if it has one. It is rounded to the nearest
// millisecond with halves going up, so 1.2344 gives 1234 and 2.0005 gives 2001. The longest number
// is the largest int64_t: it would fit as seconds but not once multiplied by 1000, so it is no
// tag.
TEST(MossResult, TagsAreReadOnlyInTheirExactForm) {
    struct Time {
        const char* text;
        bool tag;
        int64_t ms;
    } times[] = {
        {"[1.2346]", true, 1235}, {"[7]", true, 7000},
        {"[1.]", false, 0},       {"[.5]", false, 0},
        {"[0.00]", true, 0},      {"[1.5]", true, 1500},
        {"[1.2344]", true, 1234}, {"[2.0005]", true, 2001},
        {"[12", false, 0},        {"[9223372036854775807]", false, 0},
    };
    for (const Time& t : times) {
        int64_t ms = -1;
        size_t end = 0;
        EXPECT_EQ(ms::moss_time_tag(t.text, 0, ms, end), t.tag) << t.text;
        if (t.tag) {
            EXPECT_EQ(ms, t.ms) << t.text;
        }
    }
    // Speaker numbers run from 1 to the largest int32_t. Zero is no tag, which leaves 0 free to
    // mean a segment without a speaker.
    struct Speaker {
        const char* text;
        bool tag;
        int32_t speaker;
    } speakers[] = {
        {"[S1]", true, 1},           {"[S2147483647]", true, 2147483647},
        {"[S2147483648]", false, 0}, {"[S0]", false, 0},
        {"[S]", false, 0},           {"[S3", false, 0},
        {"[s1]", false, 0},
    };
    for (const Speaker& s : speakers) {
        int32_t speaker = -1;
        size_t end = 0;
        EXPECT_EQ(ms::moss_speaker_tag(s.text, 0, speaker, end), s.tag) << s.text;
        if (s.tag) {
            EXPECT_EQ(speaker, s.speaker) << s.text;
        }
    }
}

struct Seg {
    std::string text;
    int64_t start, end;
    int32_t speaker;
    bool operator==(const Seg& o) const {
        return text == o.text && start == o.start && end == o.end && speaker == o.speaker;
    }
};

// GoogleTest uses this to print segments when a comparison fails. It finds the operator through
// the type, so it must stay in the namespace of Seg.
std::ostream& operator<<(std::ostream& os, const Seg& s) {
    return os << "{\"" << s.text << "\" " << s.start << "-" << s.end << " S" << s.speaker << "}";
}

// A time tag right before a speaker tag is the start of that turn, and one at the end of the
// turn's text closes it. In [2.35][2.80][S2] the first closes speaker 1 and the second opens
// speaker 2. Any other time tag stays in the text, as [7] does between two words and the first of
// two tags does in the lead-in.
TEST(MossResult, SpeakerTagsBecomeTurns) {
    struct Case {
        const char* text;
        int64_t duration;
        // A turn without an end takes the start of the next turn, or the duration if it is the
        // last. An end is never before its start: with A at 1000 and B at 500, A becomes 1000 to
        // 1000 while B keeps 500. Text before the first turn gets speaker 0.
        std::vector<Seg> segments;
        // The trimmed segment texts joined by one space. An empty turn stays in the segments but
        // adds neither text nor a space here.
        std::string plain;
    } cases[] = {
        {"[0.00][S1]Hello.[1.50]", 2000, {{"Hello.", 0, 1500, 1}}, "Hello."},
        {"[S1]A[S2]B", 4000, {{"A", 0, 0, 1}, {"B", 0, 4000, 2}}, "A B"},
        {"Intro [1.0][S1]Text", 3000, {{"Intro", 0, 1000, 0}, {"Text", 1000, 3000, 1}}, "Intro Text"},
        {"[0.00][S1]Hi there.[2.35][2.80][S2]Hi![3.10]",
         4000,
         {{"Hi there.", 0, 2350, 1}, {"Hi!", 2800, 3100, 2}},
         "Hi there. Hi!"},
        {"[1.0][S1]A[0.5][S2]B", 3000, {{"A", 1000, 1000, 1}, {"B", 500, 3000, 2}}, "A B"},
        {"[S1][S2]  B  ", 500, {{"", 0, 0, 1}, {"B", 0, 500, 2}}, "B"},
        {"[S1]a [7] b [x]", 9000, {{"a [7] b [x]", 0, 9000, 1}}, "a [7] b [x]"},
        {"[1.0][2.0][S3]C", 5000, {{"[1.0]", 0, 2000, 0}, {"C", 2000, 5000, 3}}, "[1.0] C"},
    };
    for (const Case& c : cases) {
        std::vector<auralis_segment> segments;
        std::vector<auralis_speaker_turn> turns;
        std::string plain;
        ASSERT_TRUE(ms::moss_parse_speaker_tags(c.text, c.duration, segments, turns, plain)) << c.text;
        std::vector<Seg> got;
        for (const auralis_segment& s : segments) got.push_back({s.text, s.start_ms, s.end_ms, s.speaker});
        EXPECT_EQ(got, c.segments) << c.text;
        EXPECT_EQ(plain, c.plain) << c.text;
        size_t speaker_turns = 0;
        // A lead-in with speaker 0 opens no turn, while a tagged turn counts even if its text is
        // empty.
        for (const Seg& s : c.segments) speaker_turns += s.speaker > 0 ? 1 : 0;
        ASSERT_EQ(turns.size(), speaker_turns) << c.text;
        // NaN is unequal to itself, so this cannot be written as EXPECT_EQ.
        for (const auralis_speaker_turn& t : turns) EXPECT_TRUE(std::isnan(t.confidence)) << c.text;
    }
}

TEST(MossResult, TextWithoutSpeakerTagsStaysOnePlainSegment) {
    // The last two look like speaker tags but are out of range, so they count as plain text.
    // Spaces and brackets must come through untouched, since nothing is trimmed or removed without
    // a real speaker tag.
    for (const char* text : {"", " plain [1.00] text ", "[S0]text", "[S2147483648]x"}) {
        std::vector<auralis_segment> segments;
        std::vector<auralis_speaker_turn> turns;
        std::string plain;
        EXPECT_FALSE(ms::moss_parse_speaker_tags(text, 1000, segments, turns, plain)) << text;
        auralis_session session;
        auralis_run_params p;
        auralis_run_params_init(&p);
        p.timestamps = AURALIS_TIMESTAMPS_NONE;
        ms::moss_finish_result(session, &p, text, 4000);
        EXPECT_EQ(session.text, text);
        EXPECT_EQ(session.raw_text, text);
        ASSERT_EQ(session.segments.size(), 1u);
        EXPECT_EQ(session.segments[0].text, text);
        // The plain segment spans the whole duration even though no timestamps were asked for; in
        // a tagged transcript the same request sets the end to 0.
        EXPECT_EQ(session.segments[0].end_ms, 4000);
        EXPECT_TRUE(session.speaker_turns.empty());
        EXPECT_EQ(session.timestamps, AURALIS_TIMESTAMPS_NONE);
    }
}

// Only diarize 2 keeps speakers and turns; 0 and 1 both drop them but still strip the tags from
// the text and keep the times. Without timestamps the end becomes 0 while the speaker stays. AUTO
// is reported as SEGMENT, and null parameters act as no diarization and no timestamps.
TEST(MossResult, TheDiarizeAndTimestampsRequestsShapeTheResult) {
    struct Case {
        const char* what;
        bool params;
        int32_t diarize;
        int32_t timestamps;
        int64_t end;
        int32_t speaker;
        size_t turns;
        int32_t granularity;
    } cases[] = {
        {"diarize on", true, 2, AURALIS_TIMESTAMPS_AUTO, 1500, 1, 1, AURALIS_TIMESTAMPS_SEGMENT},
        {"diarize off", true, 1, AURALIS_TIMESTAMPS_SEGMENT, 1500, 0, 0, AURALIS_TIMESTAMPS_SEGMENT},
        {"diarize default", true, 0, AURALIS_TIMESTAMPS_AUTO, 1500, 0, 0, AURALIS_TIMESTAMPS_SEGMENT},
        {"no timestamps", true, 2, AURALIS_TIMESTAMPS_NONE, 0, 1, 1, AURALIS_TIMESTAMPS_NONE},
        {"no parameters", false, 0, 0, 0, 0, 0, AURALIS_TIMESTAMPS_NONE},
    };
    for (const Case& c : cases) {
        auralis_run_params p;
        auralis_run_params_init(&p);
        p.diarize = c.diarize;
        p.timestamps = c.timestamps;
        auralis_session session;
        ms::moss_finish_result(session, c.params ? &p : nullptr, "[0.00][S1]Hello.[1.50]", 2000);
        ASSERT_EQ(session.segments.size(), 1u) << c.what;
        EXPECT_EQ(session.segments[0].end_ms, c.end) << c.what;
        EXPECT_EQ(session.segments[0].speaker, c.speaker) << c.what;
        ASSERT_EQ(session.speaker_turns.size(), c.turns) << c.what;
        if (c.turns > 0) {
            // The turn must carry the same end as its segment, including the 0 when timestamps are
            // off.
            EXPECT_EQ(session.speaker_turns[0].end_ms, c.end) << c.what;
        }
        EXPECT_EQ(session.timestamps, c.granularity) << c.what;
        EXPECT_EQ(session.text, "Hello.") << c.what;
    }
}

}  // namespace
