// MOSS runs through auralis_run on forced-output models: the tagged
// transcript becomes segments and speaker turns as the diarize and
// timestamps requests ask, a chunked prefill gives the same text, the
// context check refuses a prompt that leaves no room for the output, an
// abort stops the run, a first end-of-stream gives an empty text, a loop is
// cut by the repetition guard, hotwords rebuild the suffix, and the profile
// lines appear under AURALIS_PERF_DEBUG.
#include "arch/moss/moss_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "arch/moss/moss_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "moss_fixture.h"

namespace {

namespace mf = moss_fixture;
using auralis::moss::MossSession;

// Asks for speaker turns outright. The request 0 leaves the choice to the default, which the first
// test pins as speaker 0 and no turns.
constexpr int32_t kDiarizeOn = 2;

// The cast is unchecked, so the model behind `loaded` must be a MOSS one.
MossSession& session_of(const mf::Loaded& loaded) { return *static_cast<MossSession*>(loaded.session()); }

// The init call comes first, so fields not set here, such as the vocabulary, keep their defaults.
auralis_run_params params(int32_t diarize, int32_t timestamps) {
    auralis_run_params p;
    auralis_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return p;
}

// A copy of one result segment. The text is held in its own string, so a later run on the same
// session cannot change it under the test.
struct Segment {
    std::string text;
    int64_t start_ms, end_ms;
    int32_t speaker;
};

// Reads the segments through the public API, with a freshly initialised info for each. The status
// check is an EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
std::vector<Segment> segments(const mf::Loaded& loaded) {
    std::vector<Segment> out;
    for (int32_t i = 0; i < auralis_result_n_segments(loaded.session()); ++i) {
        auralis_segment_info info;
        auralis_segment_info_init(&info);
        EXPECT_EQ(auralis_result_get_segment(loaded.session(), i, &info), AURALIS_STATUS_OK);
        out.push_back({info.text, info.start_ms, info.end_ms, info.speaker});
    }
    return out;
}

// One session runs the three cases in turn. The model's output is the same each time, so a
// difference between cases comes from the request, and nothing of the previous run may show in the
// next.
TEST(MossRun, TheTaggedTranscriptBecomesSegmentsAndTurnsAsAsked) {
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    // The tag [1.50] gives an end of 1500 ms, although the clip of 16000 samples lasts 1 s: the
    // tag wins over the clip length. Without timestamps the end is 0, but the speaker and the turn
    // stay. Without diarization the times stay and the speaker is 0.
    struct Case {
        const char* what;
        auralis_run_params p;
        int64_t end_ms;
        int32_t speaker;
        int32_t turns;
        int32_t granularity;
    } cases[] = {
        {"diarize on", params(kDiarizeOn, AURALIS_TIMESTAMPS_AUTO), 1500, 1, 1, AURALIS_TIMESTAMPS_SEGMENT},
        {"diarize by default", params(0, AURALIS_TIMESTAMPS_AUTO), 1500, 0, 0, AURALIS_TIMESTAMPS_SEGMENT},
        {"no timestamps", params(kDiarizeOn, AURALIS_TIMESTAMPS_NONE), 0, 1, 1, AURALIS_TIMESTAMPS_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(loaded.run(mf::clip(16000), c.p), AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.raw_text(), "[0.00][S1]Hello.[1.50]");
        EXPECT_EQ(loaded.text(), "Hello.");
        const std::vector<Segment> got = segments(loaded);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].text, "Hello.");
        EXPECT_EQ(got[0].start_ms, 0);
        EXPECT_EQ(got[0].end_ms, c.end_ms);
        EXPECT_EQ(got[0].speaker, c.speaker);
        EXPECT_EQ(auralis_result_n_speaker_turns(loaded.session()), c.turns);
        EXPECT_EQ(auralis_result_timestamps(loaded.session()), c.granularity);
    }
}

// Quantized weights must not change the transcript. The clip is one sample longer than 0.2 s,
// which takes a sixth audio token.
TEST(MossRun, AFileOfQ8MatricesTranscribesAlike) {
    mf::Geometry g;
    g.matrix_type = GGML_TYPE_Q8_0;
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain(), g));
    ASSERT_EQ(loaded.status, AURALIS_STATUS_OK);
    ASSERT_EQ(loaded.run(mf::clip(3201)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.raw_text(), "[0.00][S1]Hello.[1.50]");
}

TEST(MossRun, AChunkedPrefillGivesTheSameTranscript) {
    // 3200 samples make a prompt of 11 tokens, so a chunk of 11 takes it whole. 3201 samples make
    // 2 + 6 + 4 = 12, so the same chunk size leaves a last chunk of one token. A chunk size of 1
    // feeds the prompt token by token.
    struct Case {
        const char* chunk;
        size_t samples;
    } cases[] = {{"7", 16000}, {"11", 3200}, {"11", 3201}, {"1", 3201}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chunk) + " / " + std::to_string(c.samples));
        // Declared before the model, so the setting is in force during loading as well as during
        // the run.
        log_capture::ScopedEnv chunk("AURALIS_PREFILL_CHUNK", c.chunk);
        mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
        ASSERT_EQ(loaded.run(mf::clip(c.samples)), AURALIS_STATUS_OK);
        EXPECT_EQ(loaded.raw_text(), "[0.00][S1]Hello.[1.50]");
    }
}

TEST(MossRun, APromptThatLeavesNoRoomForTheOutputIsRefused) {
    // 0.2 s: two prefix tokens, five audio tokens and four suffix tokens.
    struct Case {
        // The prompt of 2 + 5 + 4 = 11 tokens and 256 positions kept for the output need 267. A
        // context of 266 is one short, 267 fits exactly, and 0 names no size and is accepted.
        int32_t n_ctx;
        auralis_status status;
    } cases[] = {{266, AURALIS_STATUS_INPUT_TOO_LONG}, {267, AURALIS_STATUS_OK}, {0, AURALIS_STATUS_OK}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n_ctx);
        mf::Loaded loaded(mf::forced_description(mf::tagged_chain()), AURALIS_BACKEND_CPU, c.n_ctx);
        log_capture::LogCapture log;
        EXPECT_EQ(loaded.run(mf::clip(3200)), c.status);
        if (c.status == AURALIS_STATUS_INPUT_TOO_LONG) {
            EXPECT_TRUE(log.has("moss run: input too long — 11 prompt + 256 generation exceed the 266-token context."))
                << log.all();
        }
    }
}

// The callback answers true on its call number stop_at. The equal count afterwards shows that the
// run asked no further once it was told to stop.
TEST(MossRun, AnAbortStopsTheRunBeforeAChunkOrAStep) {
    struct Case {
        int stop_at;
        int asked;
    } cases[] = {{1, 1}, {2, 2}, {4, 4}};
    for (const Case& c : cases) {
        mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
        // Lives on the test's stack and reaches the callback through abort_user_data, since the
        // lambda captures nothing.
        struct Counter {
            int asked = 0;
            int stop_at = 0;
        } counter{0, c.stop_at};
        MossSession& session = session_of(loaded);
        session.abort_user_data = &counter;
        session.abort_cb = [](void* data) {
            auto* k = static_cast<Counter*>(data);
            // Compares with == and not >=, so a run that ignored the stop would get false on its
            // next call, go on, and fail both the status and the count.
            return ++k->asked == k->stop_at;
        };
        EXPECT_EQ(loaded.run(mf::clip(3200)), AURALIS_STATUS_ABORTED) << c.stop_at;
        EXPECT_EQ(counter.asked, c.asked);
        // A stop at the fourth question comes after some output steps, yet no partial text is left
        // in the result.
        EXPECT_EQ(loaded.text(), "");
    }
}

// A short clip and then a longer one run on one session. The same tensor pointer and the same size
// show that the cache is not allocated anew, and the same transcript shows that the first run
// leaves nothing behind that disturbs the second.
TEST(MossRun, KeepsItsCacheFromRunToRun) {
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    MossSession& session = session_of(loaded);
    ASSERT_EQ(session.kv.n_ctx, 2048);
    const ggml_tensor* first = session.kv.k;
    for (size_t samples : {3200, 16000}) {
        ASSERT_EQ(loaded.run(mf::clip(samples)), AURALIS_STATUS_OK) << samples;
        EXPECT_EQ(loaded.raw_text(), "[0.00][S1]Hello.[1.50]") << samples;
        EXPECT_EQ(session.kv.k, first) << samples;
        EXPECT_EQ(session.kv.n_ctx, 2048) << samples;
    }
}

// An output without a single token is a success, not an error, and still yields one segment.
TEST(MossRun, EndOfStreamFirstGivesAnEmptyText) {
    mf::Loaded loaded(mf::forced_description(mf::silent_chain()));
    ASSERT_EQ(loaded.run(mf::clip(16000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "");
    EXPECT_EQ(loaded.raw_text(), "");
    const std::vector<Segment> got = segments(loaded);
    ASSERT_EQ(got.size(), 1u);
    // There is no tag to take the end from, so the segment spans the clip: 16000 samples are 1000
    // ms.
    EXPECT_EQ(got[0].end_ms, 1000);
}

// The run reports the repetition as its status but keeps the text produced up to the cut and marks
// the session as truncated.
TEST(MossRun, ALoopIsCutByTheRepetitionGuard) {
    mf::Loaded loaded(mf::forced_description(mf::cycling_chain()));
    log_capture::LogCapture log;
    EXPECT_EQ(loaded.run(mf::clip(16000)), AURALIS_STATUS_OUTPUT_REPETITION);
    EXPECT_TRUE(log.has("moss run: output began repeating")) << log.all();
    // rfind with position 0 looks at the start alone, so this asks whether the text begins with
    // "Hello.", whatever follows.
    EXPECT_EQ(loaded.text().rfind("Hello.", 0), 0u);
    EXPECT_TRUE(session_of(loaded).truncated);
}

// The session borrows plain pointers for the terms, so the array has to live until the run
// returns, and n_vocabulary must match its length.
TEST(MossRun, HotwordsRebuildTheSuffixAndKeepTheTranscript) {
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    const char* terms[] = {"GitHub", "PyTorch"};
    auralis_run_params p = params(kDiarizeOn, AURALIS_TIMESTAMPS_AUTO);
    p.vocabulary = terms;
    p.n_vocabulary = 2;
    ASSERT_EQ(loaded.run(mf::clip(3200), p), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.text(), "Hello.");
}

// The prompt length in the profile line tells whether the hotwords went in: 11 tokens is the
// prompt of a 0.2 s clip without them.
TEST(MossRun, TheHookTakesHotwordsOnlyForAModelThatRebuildsItsSuffix) {
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    fixture::ModelSpec off_by_one = mf::forced_description(mf::tagged_chain());
    // With this instruction the model's suffix is not rebuilt. The hook then still succeeds, but
    // runs with the unchanged prompt of 11 tokens.
    off_by_one.set("stt.moss.prompt_instruction", std::string(" hello the world"));
    const char* terms[] = {"GitHub"};
    auralis_run_params p = params(0, AURALIS_TIMESTAMPS_AUTO);
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    struct Case {
        const char* what;
        fixture::ModelSpec model_file;
        bool longer;
    } cases[] = {{"rebuilds", mf::forced_description(mf::tagged_chain()), true}, {"does not", off_by_one, false}};
    const std::vector<float> samples = mf::clip(3200);
    for (const Case& c : cases) {
        mf::Loaded loaded(c.model_file);
        log_capture::LogCapture log;
        // Straight to the hook, past the run path's own check.
        ASSERT_EQ(auralis::moss_run(loaded.session(), samples.data(), int32_t(samples.size()), &p), AURALIS_STATUS_OK)
            << c.what;
        // The space after 11 belongs to the pattern: without it a longer prompt such as 110 would
        // match too.
        EXPECT_EQ(log.has(auralis::kLogDebug, "T_prompt=11 "), !c.longer) << c.what << "\n" << log.all();
    }
}

TEST(MossRun, TheProfileIsLoggedUnderPerfDebug) {
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()));
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(mf::clip(3200)), AURALIS_STATUS_OK);
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile] === MOSS run: mel=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile] decode: prefill=")) << log.all();
    // The prompt of 11 is two prefix, five audio and four suffix tokens, and T_enc is the audio
    // share of it.
    EXPECT_TRUE(log.has(auralis::kLogDebug, "steps=4  T_prompt=11  T_enc=5")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile] step compute total=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile] step overhead: input_set total=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile] ENCODE per-op wall (node-by-node) total=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "[profile] DECODE per-op wall (node-by-node) total=")) << log.all();
    EXPECT_TRUE(log.has(auralis::kLogDebug, "MUL_MAT")) << log.all();
}

// The refused run comes first to show that it leaves the session and its profiling usable. 11 +
// 256 = 267 exceeds the 266 positions, while 8 + 256 = 264 fits.
TEST(MossRun, AProfiledSessionRunsAGoodClipAfterARefusedOne) {
    log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", "1");
    // 266 positions: 0.2 s (a prompt of 11) leaves no room, 1000 samples (8) do.
    mf::Loaded loaded(mf::forced_description(mf::tagged_chain()), AURALIS_BACKEND_CPU, 266);
    EXPECT_EQ(loaded.run(mf::clip(3200)), AURALIS_STATUS_INPUT_TOO_LONG);
    // Capture starts after the refused run, so the line found below belongs to the second one.
    log_capture::LogCapture log;
    ASSERT_EQ(loaded.run(mf::clip(1000)), AURALIS_STATUS_OK);
    EXPECT_EQ(loaded.raw_text(), "[0.00][S1]Hello.[1.50]");
    EXPECT_TRUE(log.has(auralis::kLogDebug, "T_prompt=8  T_enc=2")) << log.all();
}

}  // namespace
