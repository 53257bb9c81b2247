// The offline run through the public API on the CPU: forced-output models
// transcribe to exactly known text, tokens, words and times, for each head,
// granularity and clip edge that matters.
#include "arch/parakeet/parakeet_run.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "arch/parakeet/parakeet_model.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "parakeet_transcription.h"
#include "runtime/run_path.h"
#include "runtime/stream_path.h"

namespace {

using parakeet_fixture::Head;
using parakeet_transcription::tone;
using parakeet_transcription::transcribe;

// Writes small model files whose decoder is forced to a chosen text, transcribes generated tones
// with them and compares the whole result with values that follow from the forced durations. Most
// tests go through a helper that takes the model path and returns status and result together,
// while those that need several calls on one session load the model themselves and free the
// session before the model. Every test has its own temporary folder, removed afterwards with the
// models in it.
class ParakeetRun : public ::testing::Test {
protected:
    void SetUp() override { folder_ = fixture::temp_folder("parakeet_run"); }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    std::string write(const parakeet_fixture::Options& o, const std::string& name = "model.gguf") {
        const std::string path = folder_ + "/" + name;
        parakeet_fixture::write_parakeet_fixture(path, o);
        return path;
    }
    std::string folder_;
};

// Durations are given one per token, in encoder frames. The tests here pass them for the TDT head
// alone and leave them out for RNN-T.
parakeet_fixture::Options forced(Head head, std::string text, std::vector<int32_t> durations = {}) {
    parakeet_fixture::Options o;
    o.head = head;
    o.forced_text = std::move(text);
    o.forced_durations = std::move(durations);
    return o;
}

TEST_F(ParakeetRun, ForcedTdtGivesExactTokensWordsAndTimes) {
    // At 80 ms a frame, durations 2 and 3 put the first token on frames 0 to 2 and the second on 2
    // to 5, hence 0 to 160 ms and 160 to 400 ms.
    const auto r = transcribe(write(forced(Head::kTdt, "hello world", {2, 3})), AURALIS_BACKEND_CPU, tone(1.0));
    ASSERT_EQ(r.load, AURALIS_STATUS_OK);
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.backend, "CPU");
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, " hello world");
    EXPECT_EQ(r.timestamps, AURALIS_TIMESTAMPS_TOKEN);
    ASSERT_EQ(r.tokens.size(), 2u);
    EXPECT_EQ(r.tokens[0].id, parakeet_fixture::piece_id("\xE2\x96\x81hello"));
    // Token text keeps the space of its word-start piece, whereas word text has it removed.
    EXPECT_EQ(r.tokens[0].text, " hello");
    EXPECT_EQ(r.tokens[0].start_ms, 0);
    EXPECT_EQ(r.tokens[0].end_ms, 160);
    EXPECT_EQ(r.tokens[1].start_ms, 160);
    EXPECT_EQ(r.tokens[1].end_ms, 400);
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[1].text, "world");
    EXPECT_EQ(r.words[1].start_ms, 160);
    EXPECT_EQ(r.words[1].end_ms, 400);
    ASSERT_EQ(r.n_segments, 1);
    EXPECT_EQ(r.segment.start_ms, 0);
    EXPECT_EQ(r.segment.end_ms, 400);
    EXPECT_EQ(r.segment.n_words, 2);
    EXPECT_EQ(r.segment.n_tokens, 2);
}

TEST_F(ParakeetRun, ForcedTdtSpellsLettersAndRepeatsTokens) {
    // "test" repeats a token, and duration 0 keeps two tokens on one frame.
    const auto r =
        transcribe(write(forced(Head::kTdt, "hello test", {1, 0, 2, 1, 1, 1})), AURALIS_BACKEND_CPU, tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello test");
    ASSERT_EQ(r.tokens.size(), 6u);
    // Each start is the sum of the durations before it: 0, 1, 1, 3, 4 and 5 frames. The second
    // token has duration 0, so the third starts at 80 ms as well.
    const int64_t starts[] = {0, 80, 80, 240, 320, 400};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(r.tokens[i].start_ms, starts[i]) << i;
    ASSERT_EQ(r.words.size(), 2u);
    EXPECT_EQ(r.words[1].text, "test");
    // "hello" is one token, and the second word takes the other five. It ends after 6 frames, at
    // 480 ms.
    EXPECT_EQ(r.words[1].first_token, 1);
    EXPECT_EQ(r.words[1].n_tokens, 5);
    EXPECT_EQ(r.words[1].end_ms, 480);
}

TEST_F(ParakeetRun, ForcedRnntEmitsOnTheFirstFrameUpToTheSymbolLimit) {
    // Twelve tokens: ten on frame 0 (the symbol limit), the rest on frame 1.
    const auto r = transcribe(write(forced(Head::kRnnt, "hello abcdefghij")), AURALIS_BACKEND_CPU, tone(1.0));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello abcdefghij");
    ASSERT_EQ(r.tokens.size(), 12u);
    for (size_t i = 0; i < 12; ++i) {
        // An RNN-T token has no duration of its own and lasts one frame: 0 to 80 ms for the ten on
        // frame 0, 80 to 160 ms for the last two.
        EXPECT_EQ(r.tokens[i].start_ms, i < 10 ? 0 : 80) << i;
        EXPECT_EQ(r.tokens[i].end_ms, i < 10 ? 80 : 160) << i;
    }
}

TEST_F(ParakeetRun, GranularityTrimsTheResult) {
    // One file serves all levels, so the cases differ in the requested timestamps alone.
    const std::string path = write(forced(Head::kTdt, "hello world", {2, 3}));
    struct Case {
        int32_t timestamps;
        size_t tokens, words;
        int64_t start, end;
        int32_t n_words;
    };
    // The text and the single segment remain at every level. NONE also clears the segment's times,
    // SEGMENT keeps them but counts no words, and WORD drops the tokens.
    const Case cases[] = {
        {AURALIS_TIMESTAMPS_NONE, 0, 0, 0, 0, 0},
        {AURALIS_TIMESTAMPS_SEGMENT, 0, 0, 0, 400, 0},
        {AURALIS_TIMESTAMPS_WORD, 0, 2, 0, 400, 2},
        {AURALIS_TIMESTAMPS_TOKEN, 2, 2, 0, 400, 2},
    };
    for (const Case& c : cases) {
        const auto r = transcribe(path, AURALIS_BACKEND_CPU, tone(1.0), c.timestamps);
        ASSERT_EQ(r.run, AURALIS_STATUS_OK) << c.timestamps;
        EXPECT_EQ(r.text, "hello world") << c.timestamps;
        EXPECT_EQ(r.timestamps, c.timestamps);
        EXPECT_EQ(r.tokens.size(), c.tokens) << c.timestamps;
        EXPECT_EQ(r.words.size(), c.words) << c.timestamps;
        EXPECT_EQ(r.n_segments, 1) << c.timestamps;
        EXPECT_EQ(r.segment.start_ms, c.start) << c.timestamps;
        EXPECT_EQ(r.segment.end_ms, c.end) << c.timestamps;
        EXPECT_EQ(r.segment.n_words, c.n_words) << c.timestamps;
        if (c.timestamps == AURALIS_TIMESTAMPS_WORD) {
            // The word must not claim tokens, because the token list is empty at this level.
            EXPECT_EQ(r.words[0].n_tokens, 0);
        }
    }
}

TEST_F(ParakeetRun, RandomModelsOfEveryHeadRunOnClipsOfSeveralLengths) {
    // Random weights give no predictable text, so only the run status is checked, for three heads
    // at three clip lengths. The shortest, 0.05 s, is less than one 80 ms encoder frame.
    for (Head head : {Head::kTdt, Head::kRnnt, Head::kCtc}) {
        parakeet_fixture::Options o;
        o.head = head;
        o.matrix_type = GGML_TYPE_F16;
        o.kernel_type = GGML_TYPE_F16;
        // The head's number goes into the name, so no model overwrites another in the folder.
        const std::string path = write(o, "random" + std::to_string(int(head)) + ".gguf");
        for (double seconds : {0.05, 1.0, 3.3}) {
            const auto r = transcribe(path, AURALIS_BACKEND_CPU, tone(seconds));
            EXPECT_EQ(r.run, AURALIS_STATUS_OK) << int(head) << " " << seconds;
        }
    }
}

TEST_F(ParakeetRun, LengthMaskedModelDecodesTheValidFrames) {
    // 15360 samples: 97 mel frames give 13 encoder frames, 96 samples' worth
    // of hops only 12 valid ones.
    parakeet_fixture::ParakeetFile f = parakeet_fixture::make_parakeet_file(forced(Head::kTdt, "hello world", {2, 3}));
    // Set on the file description before it is written, so the setting reaches the model through
    // the normal load.
    f.keys["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
    const std::string path = folder_ + "/masked.gguf";
    f.write(path);
    // 0.96 s at 16 kHz is the 15360 samples counted above. The forced tokens end at frame 5, well
    // inside the 12 valid frames, so the text must come out whole.
    const auto r = transcribe(path, AURALIS_BACKEND_CPU, tone(0.96));
    ASSERT_EQ(r.run, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello world");
    ASSERT_EQ(r.tokens.size(), 2u);
    // 5 frames * 80 ms, the same end as without masking.
    EXPECT_EQ(r.tokens[1].end_ms, 400);
}

TEST_F(ParakeetRun, PromptedModelTakesItsLanguageFromTheDictionary) {
    parakeet_fixture::Options o = forced(Head::kTdt, "hello world", {2, 3});
    const std::string path = folder_ + "/prompted.gguf";
    parakeet_fixture::with_prompt(parakeet_fixture::make_parakeet_file(o), o.d_model).write(path);
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &model), AURALIS_STATUS_OK);
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_OK);
    const std::vector<float> pcm = tone(1.0);
    struct Case {
        const char* language;
        auralis_status status;
    };
    // The three cases share one session, so a change of language needs no reload. The refused
    // language comes last, after two runs that worked.
    const Case cases[] = {
        {"de", AURALIS_STATUS_OK}, {nullptr, AURALIS_STATUS_OK}, {"fr", AURALIS_STATUS_UNSUPPORTED_LANGUAGE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "null");
        // A new capture for each case, so that a message from an earlier run cannot satisfy the
        // check.
        log_capture::LogCapture log;
        auralis_run_params rp;
        auralis_run_params_init(&rp);
        rp.language = c.language;
        EXPECT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &rp), c.status);
        if (c.status == AURALIS_STATUS_OK) {
            EXPECT_STREQ(auralis_result_text(session), "hello world");
        } else {
            // The refusal names the language, so a caller can tell which code is missing from the
            // model's dictionary.
            EXPECT_TRUE(log.has("parakeet run: language \"fr\" not in prompt dictionary")) << log.all();
        }
    }
    auralis_session_free(session);
    auralis_model_free(model);
}

TEST_F(ParakeetRun, VadHeadModelsTakeTheLongFormRoadPastTheLongestSegment) {
    // The head is built for a longest segment of 2 s, and the clip below is cut to exactly that
    // length.
    parakeet_fixture::Options o = forced(Head::kTdt, "hello");
    const parakeet_fixture::ParakeetFile f =
        parakeet_fixture::with_vad_head(parakeet_fixture::make_parakeet_file(o), o.d_model, 2.0f);
    const std::string path = folder_ + "/vad.gguf";
    f.write(path);
    // Exactly 2 s takes the plain road; one sample more is long-form.
    std::vector<float> pcm = tone(2.0);
    // One capture covers both runs, so the order counts: the absence of the long-form line has to
    // be checked before the longer clip writes it.
    log_capture::LogCapture log;
    EXPECT_EQ(transcribe(path, AURALIS_BACKEND_CPU, pcm).run, AURALIS_STATUS_OK);
    EXPECT_FALSE(log.has("parakeet long-form:")) << log.all();
    // At 16 kHz this makes 32001 samples against a limit of 32000, which shows that the comparison
    // is strict.
    pcm.push_back(0.0f);
    EXPECT_EQ(transcribe(path, AURALIS_BACKEND_CPU, pcm).run, AURALIS_STATUS_OK);
    EXPECT_TRUE(log.has("parakeet long-form: 1 scan blocks")) << log.all();
}

TEST_F(ParakeetRun, RefusesClipsTheFrontEndCannotFrame) {
    log_capture::LogCapture log;
    // One millisecond is 16 samples, too few for the mel front end. The run has to pass that
    // failure on as an invalid argument and log which step refused.
    const auto r = transcribe(write(forced(Head::kTdt, "hello")), AURALIS_BACKEND_CPU, tone(0.001));
    EXPECT_EQ(r.run, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(auralis::kLogError, "parakeet run: MelFrontend::compute failed (invalid argument)"))
        << log.all();
}

TEST_F(ParakeetRun, BadArgumentsAndAbortStopBeforeAnyWork) {
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(write(forced(Head::kTdt, "hello")).c_str(), nullptr, &model), AURALIS_STATUS_OK);
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_OK);
    const std::vector<float> pcm = tone(1.0);
    // Calls the architecture's run function directly, so these checks cover its own handling of a
    // null clip, an empty clip and a null session.
    EXPECT_EQ(auralis::parakeet_run(session, nullptr, 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::parakeet_run(session, pcm.data(), 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::parakeet_run(nullptr, pcm.data(), 100, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // A good run comes first, so that the session holds a text and a valid result for the aborted
    // run to clear.
    ASSERT_EQ(auralis::parakeet_run(session, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_OK);
    EXPECT_EQ(session->text, "hello");
    // The callback asks for an abort every time it is called, so the run stops at the first point
    // where it looks.
    session->abort_cb = [](void*) { return true; };
    EXPECT_EQ(auralis::parakeet_run(session, pcm.data(), int32_t(pcm.size()), nullptr), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session->aborted);
    EXPECT_FALSE(session->valid);  // the earlier result is gone
    auralis::end_run(session);
    auralis_session_free(session);
    auralis_model_free(model);
}

TEST_F(ParakeetRun, RegularModelsDoNotStream) {
    auralis_model* model = nullptr;
    ASSERT_EQ(auralis_model_load_file(write(forced(Head::kTdt, "hello")).c_str(), nullptr, &model), AURALIS_STATUS_OK);
    auralis_session* session = nullptr;
    ASSERT_EQ(auralis_session_init(model, nullptr, &session), AURALIS_STATUS_OK);
    // Regular attention has no streaming mode; no stream opens, so feed and
    // finish find it closed.
    EXPECT_EQ(auralis::stream_validate(session, nullptr, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(auralis::stream_begin(session, nullptr, nullptr), AURALIS_STATUS_NOT_IMPLEMENTED);
    // The status changes from not implemented to invalid argument, because feed and finish fail on
    // the missing stream and not on the model's abilities.
    EXPECT_EQ(auralis::stream_feed(session, nullptr, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralis::stream_finish(session, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    // The model also turns down this extension tag, so a caller can find out beforehand without
    // opening a stream.
    EXPECT_FALSE(auralis::arch_accepts_extension(model, 0, AURALIS_TAG_PKBS));
    auralis_session_free(session);
    auralis_model_free(model);
}

}  // namespace
