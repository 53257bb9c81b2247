// The Granite result from decoded text: the word path, the speaker path and
// the plain one, on the session and on a batch clip's record.
#include "arch/granite_speech/granite_speech_result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "granite_speech_loaded.h"

namespace {

namespace gs = auralis::granite;
using granite_speech_fixture::Loaded;

// Checks how decoded text becomes a result: tags are parsed only when the request asks for them
// and the model advertises the feature, and otherwise stay in the text. The fixture writes a model
// with the wanted features and loads it. A table then drives the batch form on a record that
// already holds entries, and a last test drives the session form with null parameters.
class GraniteSpeechResult : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechResult() : ModelFiles("granite_speech_result") {}

    std::unique_ptr<Loaded> load(bool words, bool speakers) {
        auto loaded =
            std::make_unique<Loaded>(write(granite_speech_fixture::with_tasks(words, speakers)), AURALIS_BACKEND_CPU);
        EXPECT_EQ(loaded->status, AURALIS_STATUS_OK);
        return loaded;
    }
};

// The task stays at its default, as only these two switches choose the path.
auralis_run_params params(int32_t timestamps, int32_t diarize) {
    auralis_run_params p;
    auralis_run_params_init(&p);
    p.timestamps = timestamps;
    p.diarize = diarize;
    return p;
}

TEST_F(GraniteSpeechResult, EachPathFillsItsRecords) {
    constexpr int32_t WORD = AURALIS_TIMESTAMPS_WORD, AUTO = AURALIS_TIMESTAMPS_AUTO, ON = AURALIS_TOGGLE_ON;
    // In the first row "hi [T:40] you [T:90]" yields the text "hi you", two words and one segment.
    // The same request on untagged text still reports word granularity, with one word record for
    // the whole text. Two speaker tags give two turns and two segments, but no word records.
    const struct {
        const char* what;
        bool words_feature, speakers_feature;
        int32_t timestamps, diarize;
        const char* decoded;
        const char* text;
        size_t words, segments, turns;
        int32_t granularity;
    } cases[] = {
        {"word times", true, false, WORD, 0, "hi [T:40] you [T:90]", "hi you", 2, 1, 0, WORD},
        {"word times untagged", true, false, WORD, 0, "hi you", "hi you", 1, 1, 0, WORD},
        {"word times not advertised", false, false, WORD, 0, "hi [T:40]", "hi [T:40]", 0, 1, 0,
         AURALIS_TIMESTAMPS_NONE},
        {"speakers", false, true, AUTO, ON, "[Speaker 1]: a [Speaker 2]: b", "a b", 0, 2, 2, AURALIS_TIMESTAMPS_NONE},
        {"speakers untagged", false, true, AUTO, ON, "plain", "plain", 0, 1, 0, AURALIS_TIMESTAMPS_NONE},
        {"speakers not asked", false, true, AUTO, 0, "[Speaker 1]: a", "[Speaker 1]: a", 0, 1, 0,
         AURALIS_TIMESTAMPS_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto loaded = load(c.words_feature, c.speakers_feature);
        const auralis_run_params p = params(c.timestamps, c.diarize);
        auralis_batch_result r;
        r.words.resize(5);  // a previous clip's records are dropped
        r.speaker_turns.resize(5);
        // The 2000 is the clip's length in milliseconds.
        gs::granite_finish_result_batch(loaded->model(), &p, c.decoded, 2000, r);
        EXPECT_EQ(r.text, c.text);
        // The raw text keeps the tags even where the visible text has lost them.
        EXPECT_EQ(r.raw_text, c.decoded);
        EXPECT_EQ(r.words.size(), c.words);
        EXPECT_EQ(r.segments.size(), c.segments);
        EXPECT_EQ(r.speaker_turns.size(), c.turns);
        EXPECT_EQ(r.timestamps, c.granularity);
    }
}

// Null parameters take the plain path. The single segment runs from 0 to the given length of 3500
// ms and points to no words and no speaker.
TEST_F(GraniteSpeechResult, PlainTextIsOneSegmentOverTheClip) {
    auto loaded = load(false, false);
    auralis_session& session = loaded->session();
    gs::granite_finish_result(loaded->model(), nullptr, "hello world", 3500, session);
    EXPECT_EQ(session.text, "hello world");
    EXPECT_EQ(session.raw_text, "hello world");
    EXPECT_TRUE(session.words.empty());
    ASSERT_EQ(session.segments.size(), 1u);
    EXPECT_EQ(session.segments[0].text, "hello world");
    EXPECT_EQ(session.segments[0].start_ms, 0);
    EXPECT_EQ(session.segments[0].end_ms, 3500);
    EXPECT_EQ(session.segments[0].n_words, 0);
    EXPECT_EQ(session.segments[0].speaker, 0);
    EXPECT_EQ(session.timestamps, AURALIS_TIMESTAMPS_NONE);
}

}  // namespace
