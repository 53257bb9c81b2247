// The multitalker run through auralis_run with diarize ON: a forced
// diarizer (speaker head weights 0, biases fixing who is active) over a
// forced transcript, through the streaming and the offline per-speaker
// paths in both modes; the merged result, its speaker turns and its
// granularity; the refusals of the streaming path.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "arch/parakeet/multitalker_attribution.h"
#include "arch/parakeet/parakeet_model.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "parakeet_multitalker_fixture.h"
#include "parakeet_stream_support.h"

namespace {

using parakeet_fixture::Head;
using parakeet_fixture::ParakeetFile;
using parakeet_multitalker_fixture::Diarizer;
using parakeet_stream_support::Loaded;

constexpr const char* kText = "hello world";
// Biases of 8 and -8 give probabilities of about 0.9997 and 0.0003, far from the 0.5 boundary, so
// who is active does not hang on rounding. Position 0 is the speaker reported as 1.
const std::vector<float> kFirstOnly{8.0f, -8.0f, -8.0f, -8.0f};
const std::vector<float> kFirstTwo{8.0f, 8.0f, -8.0f, -8.0f};
const std::vector<float> kNobody{-8.0f, -8.0f, -8.0f, -8.0f};

enum class Style { kCacheAware, kRegular };

// Builds the model in layers: the base file with its forced transcript, cache-aware streaming if
// asked for, speaker kernels, then the diarizer. The kernels take o.d_model as their width, so
// they must be given the options the base file was made from.
ParakeetFile multitalker_model(Head head, Style style, const std::vector<float>& biases) {
    parakeet_fixture::Options o;
    o.head = head;
    o.forced_text = kText;
    ParakeetFile f = parakeet_fixture::make_parakeet_file(o);
    if (style == Style::kCacheAware) f = parakeet_fixture::with_cache_aware(f, {{8, 3}}, 1, o.kernel);
    f = parakeet_multitalker_fixture::with_speaker_kernels(f, o.d_model);
    return parakeet_multitalker_fixture::with_embedded_diarizer(f, Diarizer{"", biases, false});
}

// One way through the multitalker run, chosen by environment variables and not by run parameters.
struct Path {
    const char* name;
    bool offline;
    const char* mode;  // AURALIS_MULTITALKER_MODE, or null
};
// The order matters: tests below pick kPaths[0] as the streaming path and kPaths[2] as the offline
// one, both with the mode variable unset. The last row differs from "masked" only in its capital
// letter.
const Path kPaths[] = {
    {"streaming, gathered", false, nullptr},
    {"streaming, masked", false, "masked"},
    {"offline, gathered", true, nullptr},
    {"offline, masked", true, "masked"},
    {"offline, Masked is gathered", true, "Masked"},
};

class ParakeetMultitalkerRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_multitalker_run"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const ParakeetFile& f) {
        const std::string path = folder_ + "/m" + std::to_string(count_++) + ".gguf";
        f.write(path);
        return path;
    }
    // The two guards live until the run has returned, so a row's settings hold for that call only.
    // One loaded session serves all the rows, which works only if the variables are read at each
    // run and not once per process.
    auralis_status run(const Loaded& l, const Path& path, int32_t timestamps = AURALIS_TIMESTAMPS_AUTO) {
        log_capture::ScopedEnv offline("AURALIS_MULTITALKER_OFFLINE",
                                       path.offline ? std::optional<std::string>("1") : std::nullopt);
        log_capture::ScopedEnv mode("AURALIS_MULTITALKER_MODE",
                                    path.mode != nullptr ? std::optional<std::string>(path.mode) : std::nullopt);
        return parakeet_multitalker_fixture::run_diarized(l.session, pcm_, timestamps);
    }
    std::string folder_;
    int count_ = 0;
    std::vector<float> pcm_ = parakeet_stream_support::clip(2.0);
};

// 2 s give 200 diarizer mel frames, 25 diarization frames of 80 ms.
constexpr int64_t kClipMs = 2000;

// The session is reused from path to path, so the exact text also shows that a run replaces the
// earlier result: appended output would read "hello world" twice from the second row on.
TEST_F(ParakeetMultitalkerRun, OneSpeakerThroughoutGivesTheTranscriptAndOneTurn) {
    Loaded l;
    parakeet_stream_support::load(l, write(multitalker_model(Head::kRnnt, Style::kCacheAware, kFirstOnly)));
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(run(l, path), AURALIS_STATUS_OK);
        const auralis::ParakeetSession& s = l.parakeet();
        EXPECT_EQ(s.text, kText);
        // The request was AUTO; the session reports the granularity it settled on.
        EXPECT_EQ(s.timestamps, AURALIS_TIMESTAMPS_TOKEN);
        ASSERT_FALSE(s.segments.empty());
        for (const auralis_segment& segment : s.segments) EXPECT_EQ(segment.speaker, 1);
        ASSERT_EQ(s.speaker_turns.size(), 1u);
        // The speaker is active in all 25 frames, which join into one turn of 25 * 80 = 2000 ms.
        EXPECT_EQ(s.speaker_turns[0].start_ms, 0);
        EXPECT_EQ(s.speaker_turns[0].end_ms, kClipMs);
        EXPECT_EQ(s.speaker_turns[0].speaker, 1);
        // NaN marks a turn that has no confidence. It needs isnan, since NaN compares unequal even
        // to itself.
        EXPECT_TRUE(std::isnan(s.speaker_turns[0].confidence));
        EXPECT_EQ(s.words.size(), 2u);
        EXPECT_GT(s.encode_us, 0);
    }
}

// Both speakers are given the same forced transcript, so their segments start at the same moment
// and only the tie rule can order them.
TEST_F(ParakeetMultitalkerRun, TwoSpeakersMergeInTimeOrderWithSpeakerOneFirstOnTies) {
    Loaded l;
    parakeet_stream_support::load(l, write(multitalker_model(Head::kRnnt, Style::kCacheAware, kFirstTwo)));
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(run(l, path), AURALIS_STATUS_OK);
        const auralis::ParakeetSession& s = l.parakeet();
        EXPECT_EQ(s.text, "hello world hello world");
        ASSERT_EQ(s.segments.size(), 2u);
        EXPECT_EQ(s.segments[0].speaker, 1);
        EXPECT_EQ(s.segments[1].speaker, 2);
        EXPECT_EQ(s.segments[0].start_ms, s.segments[1].start_ms);
        // Indices inside the second speaker's own result start at 0; merging has to shift them by
        // the 2 words and 2 tokens placed before them.
        EXPECT_EQ(s.segments[1].first_word, 2);
        EXPECT_EQ(s.segments[1].first_token, 2);
        ASSERT_EQ(s.tokens.size(), 4u);
        ASSERT_EQ(s.words.size(), 4u);
        for (int32_t i = 0; i < 4; ++i) {
            // With two tokens per segment, i / 2 maps tokens 0 and 1 to segment 0, and 2 and 3 to
            // segment 1. Each word is a single token, so word and token indices coincide.
            EXPECT_EQ(s.tokens[size_t(i)].segment, i / 2);
            EXPECT_EQ(s.tokens[size_t(i)].word, i);
            EXPECT_EQ(s.words[size_t(i)].segment, i / 2);
            EXPECT_EQ(s.words[size_t(i)].first_token, i);
        }
        ASSERT_EQ(s.speaker_turns.size(), 2u);
        EXPECT_EQ(s.speaker_turns[1].speaker, 2);
        // Both turns reach the end of the clip: turns of different speakers may overlap and are
        // not cut against each other.
        EXPECT_EQ(s.speaker_turns[1].end_ms, kClipMs);
    }
}

// Each finer level keeps what the coarser ones have: SEGMENT adds segment times, WORD adds the 4
// words, TOKEN adds the 4 tokens. AUTO must come out the same as TOKEN.
TEST_F(ParakeetMultitalkerRun, TheRequestedGranularityTrimsTheMergedResult) {
    Loaded l;
    parakeet_stream_support::load(l, write(multitalker_model(Head::kRnnt, Style::kCacheAware, kFirstTwo)));
    struct Case {
        int32_t timestamps;
        size_t tokens, words;
        bool segment_times;
    };
    const Case cases[] = {
        {AURALIS_TIMESTAMPS_NONE, 0, 0, false}, {AURALIS_TIMESTAMPS_SEGMENT, 0, 0, true},
        {AURALIS_TIMESTAMPS_WORD, 0, 4, true},  {AURALIS_TIMESTAMPS_TOKEN, 4, 4, true},
        {AURALIS_TIMESTAMPS_AUTO, 4, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timestamps);
        ASSERT_EQ(run(l, kPaths[0], c.timestamps), AURALIS_STATUS_OK);
        const auralis::ParakeetSession& s = l.parakeet();
        EXPECT_EQ(s.timestamps, c.timestamps == AURALIS_TIMESTAMPS_AUTO ? AURALIS_TIMESTAMPS_TOKEN : c.timestamps);
        EXPECT_EQ(s.tokens.size(), c.tokens);
        EXPECT_EQ(s.words.size(), c.words);
        ASSERT_EQ(s.segments.size(), 2u);
        // The second segment is the one inspected, because its speaker and counts show that
        // trimming happens without losing the merge.
        EXPECT_EQ(s.segments[1].speaker, 2);
        EXPECT_EQ(s.segments[1].end_ms > 0, c.segment_times);
        // When the tokens are dropped the segment's count has to go to 0 too, or it would point
        // into an empty vector.
        EXPECT_EQ(s.segments[1].n_tokens, c.tokens == 0 ? 0 : 2);
        // Speaker turns do not depend on the granularity and remain even with NONE.
        EXPECT_EQ(s.speaker_turns.size(), 2u);
    }
}

// Silence is a success with nothing in it, not an error. AUTO settles on NONE here, as there is
// nothing to time.
TEST_F(ParakeetMultitalkerRun, NobodySpeakingGivesAnEmptyResult) {
    Loaded l;
    parakeet_stream_support::load(l, write(multitalker_model(Head::kRnnt, Style::kCacheAware, kNobody)));
    for (const Path& path : kPaths) {
        SCOPED_TRACE(path.name);
        ASSERT_EQ(run(l, path), AURALIS_STATUS_OK);
        const auralis::ParakeetSession& s = l.parakeet();
        EXPECT_TRUE(s.text.empty());
        EXPECT_TRUE(s.segments.empty());
        EXPECT_TRUE(s.tokens.empty());
        EXPECT_TRUE(s.speaker_turns.empty());
        EXPECT_EQ(s.timestamps, AURALIS_TIMESTAMPS_NONE);
        // Zero front-end and decode times show that no speaker's recognition was started.
        EXPECT_EQ(s.frontend_us, 0);
        EXPECT_EQ(s.decode_us, 0);
    }
}

// Each case breaks one of the two requirements and keeps the other, so each refusal is seen alone.
// The offline run then succeeds on the same session: a refusal leaves it usable, and the offline
// path has neither requirement.
TEST_F(ParakeetMultitalkerRun, TheStreamingPathServesOnlyCacheAwareRnntModels) {
    struct Case {
        const char* name;
        Head head;
        Style style;
        const char* message;
    };
    const Case cases[] = {
        {"tdt head", Head::kTdt, Style::kCacheAware, "streaming decode requires an RNN-T head"},
        {"regular style", Head::kRnnt, Style::kRegular,
         "parakeet multitalker: the streaming path needs a cache-aware model; set AURALIS_MULTITALKER_OFFLINE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Loaded l;
        parakeet_stream_support::load(l, write(multitalker_model(c.head, c.style, kFirstOnly)));
        // Declared inside the loop, so one case's message cannot satisfy the next case's check.
        log_capture::LogCapture log;
        EXPECT_EQ(run(l, kPaths[0]), AURALIS_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.has(c.message)) << log.all();
        ASSERT_EQ(run(l, kPaths[2]), AURALIS_STATUS_OK);
        EXPECT_EQ(l.parakeet().text, kText);
        ASSERT_EQ(l.parakeet().segments.size(), 1u);
        EXPECT_EQ(l.parakeet().segments[0].speaker, 1);
    }
}

// Diarization is still requested, but without a diarizer the request is no error. The segment
// carries speaker 0, which stands for no attribution, since attributed speakers count from 1.
TEST_F(ParakeetMultitalkerRun, AModelWithoutDiarizerRunsThePlainRoad) {
    parakeet_fixture::Options o;
    o.head = Head::kRnnt;
    o.forced_text = kText;
    Loaded l;
    parakeet_stream_support::load(l, write(parakeet_fixture::make_parakeet_file(o)));
    ASSERT_EQ(run(l, kPaths[0]), AURALIS_STATUS_OK);
    EXPECT_EQ(l.parakeet().text, kText);
    ASSERT_EQ(l.parakeet().segments.size(), 1u);
    EXPECT_EQ(l.parakeet().segments[0].speaker, 0);
    EXPECT_TRUE(l.parakeet().speaker_turns.empty());
}

bool always_abort(void*) { return true; }

TEST_F(ParakeetMultitalkerRun, AnAbortBeforeTheWorkStopsTheRun) {
    Loaded l;
    parakeet_stream_support::load(l, write(multitalker_model(Head::kRnnt, Style::kCacheAware, kFirstOnly)));
    // The callback is put straight into the session and answers true the first time it is asked,
    // so the run must end with both the ABORTED status and the session's own flag.
    l.session->abort_cb = always_abort;
    EXPECT_EQ(run(l, kPaths[0]), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(l.session->aborted);
}

// A speaker's transcript of segments given as (start, words) with one token
// per word.
auralis::SpeakerResult scripted(int32_t speaker, const std::vector<std::pair<int64_t, std::vector<std::string>>>& segs,
                                const std::string& raw) {
    // The speaker is a zero-based index here; merging turns it into the one-based number found in
    // the segments. All first_word, first_token and segment indices are local to this one result.
    auralis::SpeakerResult r;
    r.speaker = speaker;
    r.raw_text = raw;
    for (const auto& [start, words] : segs) {
        auralis_segment segment;
        segment.start_ms = start;
        // A word lasts 80 ms, so {"a", "b"} at 0 ends at 160, and a segment without words ends
        // where it starts.
        segment.end_ms = start + 80 * int64_t(words.size());
        segment.first_word = int32_t(r.words.size());
        segment.first_token = int32_t(r.tokens.size());
        segment.n_words = segment.n_tokens = int32_t(words.size());
        for (const std::string& w : words) {
            if (!segment.text.empty()) segment.text += ' ';
            segment.text += w;
            auralis_token token;
            token.text = " " + w;
            // The sizes are read before anything is pushed, so they are the indices these items
            // are about to get. Pushing the token, word or segment earlier would shift the links
            // by one.
            token.segment = int32_t(r.segments.size());
            token.word = int32_t(r.words.size());
            auralis_word word;
            word.text = w;
            word.segment = token.segment;
            word.first_token = int32_t(r.tokens.size());
            word.n_tokens = 1;
            r.tokens.push_back(token);
            r.words.push_back(word);
        }
        r.segments.push_back(segment);
    }
    return r;
}

TEST(ParakeetMultitalkerMerge, SegmentsTakeTheirTokensAndWordsIntoTimeOrder) {
    // Merging needs no model or audio: a bare session receives the scripted results.
    auralis_session session;
    // Speaker 1 speaks at 0 and 800 ms, speaker 2 at 400 ms; speaker 3's only
    // segment has no text.
    const std::vector<auralis::SpeakerResult> results{
        scripted(0, {{0, {"a", "b"}}, {800, {"c"}}}, "a b c"),
        scripted(1, {{400, {"x", "y", "z"}}}, "x y z"),
        scripted(2, {{1200, {}}}, ""),
    };
    auralis::merge_speaker_results(session, results);
    // The two texts follow different orders. The text goes by segment start, so speaker 2's words
    // at 400 ms fall between speaker 1's two segments; raw_text joins whole speakers one after
    // another. The empty third speaker adds no trailing space to either.
    EXPECT_EQ(session.text, "a b x y z c");
    EXPECT_EQ(session.raw_text, "a b c x y z");
    ASSERT_EQ(session.segments.size(), 4u);
    // Each first word is the sum of the counts before it: 0, 2, 2 + 3 = 5, 5 + 1 = 6. The segment
    // without text is kept, and its first word is 6, one past the last word.
    const int32_t speakers[] = {1, 2, 1, 3}, first_words[] = {0, 2, 5, 6}, counts[] = {2, 3, 1, 0};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(session.segments[i].speaker, speakers[i]);
        EXPECT_EQ(session.segments[i].first_word, first_words[i]);
        EXPECT_EQ(session.segments[i].first_token, first_words[i]);
        EXPECT_EQ(session.segments[i].n_words, counts[i]);
    }
    ASSERT_EQ(session.words.size(), 6u);
    const char* order[] = {"a", "b", "x", "y", "z", "c"};
    // Segment links are renumbered into the merged order: "c" was in segment 1 of its speaker's
    // result and is in segment 2 here, while speaker 2's segment 0 becomes 1.
    const int32_t segment_of[] = {0, 0, 1, 1, 1, 2};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(session.words[i].text, order[i]);
        EXPECT_EQ(session.words[i].first_token, int32_t(i));
        EXPECT_EQ(session.words[i].segment, segment_of[i]);
        EXPECT_EQ(session.tokens[i].word, int32_t(i));
        EXPECT_EQ(session.tokens[i].segment, segment_of[i]);
    }
}

TEST(ParakeetMultitalkerTurns, EveryRunOfActiveFramesIsOneTurn) {
    // Speaker 1 speaks in frames 1-2 and from 5 to the end; speaker 2 never.
    const std::vector<float> p{0.1f, 0, 0.9f, 0, 0.7f, 0, 0.5f, 0, 0.2f, 0, 0.6f, 0, 0.8f, 0};
    // The probabilities are read frame by frame, two speakers to a frame, so speaker 1 has 0.1,
    // 0.9, 0.7, 0.5, 0.2, 0.6, 0.8. The struct takes a pointer to p, which has to outlive it.
    const auralis::SpeakerProbabilities probs{p.data(), 7, 2};
    std::vector<auralis_speaker_turn> turns;
    auralis::speaker_segments(probs, 80.0, turns);
    ASSERT_EQ(turns.size(), 2u);
    // A turn ends where its last active frame ends: frames 1 and 2 give 1 * 80 = 80 to 3 * 80 =
    // 240. Frame 3 has exactly 0.5 and does not count, so the threshold is strict.
    EXPECT_EQ(turns[0].start_ms, 80);
    EXPECT_EQ(turns[0].end_ms, 240);
    // No inactive frame follows this run, so the end of the data has to close it: 5 * 80 = 400 to
    // 7 * 80 = 560.
    EXPECT_EQ(turns[1].start_ms, 400);
    EXPECT_EQ(turns[1].end_ms, 560);
    EXPECT_EQ(turns[1].speaker, 1);
    // active_speakers returns zero-based indices, so the speaker numbered 1 in the turns is 0
    // here. The silent second speaker is left out.
    EXPECT_EQ(auralis::active_speakers(probs), std::vector<int32_t>{0});
}

}  // namespace
