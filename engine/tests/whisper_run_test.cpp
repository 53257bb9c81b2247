// Whisper runs through the public entry on the small random fixture: the
// result of a short and a windowed clip, the timestamp modes, language
// detection and who is at fault when it finds none, a seeded sampled run,
// abort and the serial runs.
#include "arch/whisper/whisper_run.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "arch/whisper/whisper_model.h"
#include "auralis.h"
#include "log_capture.h"
#include "runtime/run_path.h"
#include "whisper_abort_counter.h"
#include "whisper_fixture.h"
#include "whisper_graph_session.h"
#include "whisper_run_options.h"

namespace {

using whisper_graphs::Loaded;

// Builds n samples at 16 kHz with peak 0.2, so 16000 samples last one second and 24000 last 1.5 s.
// The input is fully determined by its arguments, so two runs over equal tones can be compared
// text for text.
std::vector<float> tone(int32_t n, float hz) {
    std::vector<float> pcm(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) pcm[size_t(i)] = 0.2f * std::sin(6.2831853f * hz * float(i) / 16000.0f);
    return pcm;
}

using Options = whisper_run_options::RunOptions;

using whisper_abort::AbortAfter;

// 64 decoder positions: an attempt without eot ends after some 60 tokens.
whisper_fixture::Options run_model() {
    whisper_fixture::Options o;
    o.dec_positions = 64;
    return o;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own model and
// session: an abort callback or a result left by one test cannot reach the next. Within a test the
// session is shared, and several tests rely on that by running it twice.
class WhisperRun : public ::testing::Test {
protected:
    // Loading happens while the fixture is constructed, where a failure cannot end the test; that
    // is why each test begins by asserting ready() before it touches the session.
    Loaded loaded_{whisper_fixture::describe(run_model())};
    auralis_session* session() { return &loaded_.session(); }
};

TEST_F(WhisperRun, ShortClipGivesTimedSegmentsAndTimings) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(24000, 440.0f);
    // The options object has to outlive the run: params.extension points into its own ext member,
    // which is also why the type cannot be copied.
    const Options o;
    const auralis_run_params& p = o.params;
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &p), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_result_timestamps(session()), AURALIS_TIMESTAMPS_SEGMENT);
    const std::string raw = auralis_result_raw_text(session());
    ASSERT_FALSE(raw.empty());
    // rfind with position 0 can match only at the very start, so it gives 0 when the raw text
    // opens with a special token and npos otherwise.
    EXPECT_EQ(raw.rfind("<|", 0), 0u) << raw;
    // The options name "en" themselves, and the result reports a language only when the run
    // detected it.
    EXPECT_STREQ(auralis_result_language(session()), "");
    EXPECT_EQ(loaded_.session().perf.chunks, 1);
    EXPECT_TRUE(loaded_.session().valid);
    auralis_timings t{};
    // The struct is zeroed and its size filled in before the call, as for the segment info below.
    t.struct_size = sizeof t;
    ASSERT_EQ(auralis_result_get_timings(session(), &t), AURALIS_STATUS_OK);
    EXPECT_GT(loaded_.session().encode_us, 0);
    EXPECT_GT(loaded_.session().decode_us, 0);
    // Random weights promise no particular number of segments, so the loop may run zero times; it
    // only demands that no segment ends before it starts. Equal times are accepted.
    for (int32_t i = 0; i < auralis_result_n_segments(session()); ++i) {
        auralis_segment_info seg{};
        seg.struct_size = sizeof seg;
        ASSERT_EQ(auralis_result_get_segment(session(), i, &seg), AURALIS_STATUS_OK);
        EXPECT_LE(seg.start_ms, seg.end_ms);
    }
}

TEST_F(WhisperRun, GreedyRunsRepeatAndLongClipsRunSeveralWindows) {
    ASSERT_TRUE(loaded_.ready());
    // Without timestamps each 2 s window advances by its whole length: a
    // 5 s clip takes three.
    const std::vector<float> pcm = tone(80000, 300.0f);
    const Options o(AURALIS_TIMESTAMPS_NONE);
    const auralis_run_params& p = o.params;
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &p), AURALIS_STATUS_OK);
    // Copied into a string before the second run on this session replaces the result it is
    // compared with.
    const std::string raw = auralis_result_raw_text(session());
    // 80000 samples are 5 s, covered by windows starting at 0, 2 and 4 s, the last one only half
    // filled.
    EXPECT_EQ(loaded_.session().perf.chunks, 3);
    // Without timestamps nothing divides the text, so the three windows still give a single
    // segment.
    EXPECT_EQ(auralis_result_n_segments(session()), 1);
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &p), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_result_raw_text(session()), raw);
}

TEST_F(WhisperRun, TimestampModes) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(16000, 500.0f);
    const Options word(AURALIS_TIMESTAMPS_WORD), none(AURALIS_TIMESTAMPS_NONE);
    // The refusal comes first on purpose: the run after it shows that the session stays usable.
    EXPECT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &word.params),
              AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS);
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &none.params), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_result_timestamps(session()), AURALIS_TIMESTAMPS_NONE);
    EXPECT_EQ(auralis_result_n_segments(session()), 1);
}

TEST_F(WhisperRun, APrefixHeadsTheRawTextAndAutoThenRunsWithoutTimestamps) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(16000, 650.0f);
    // Timestamps stay at AUTO here. The first test shows that AUTO resolves to segments when there
    // is no prefix, so NONE below is the prefix's effect.
    Options o;
    o.params.prefix = " hello world";
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &o.params), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_result_timestamps(session()), AURALIS_TIMESTAMPS_NONE);
    EXPECT_EQ(std::string(auralis_result_raw_text(session())).rfind(" hello world", 0), 0u)
        << auralis_result_raw_text(session());
    EXPECT_EQ(auralis_result_n_segments(session()), 1);
}

TEST_F(WhisperRun, DetectionSetsTheLanguageAndAGivenOneLeavesItEmpty) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(16000, 700.0f);
    // A null language asks for detection. With random weights the winner is arbitrary, so the test
    // accepts any of three codes.
    const Options detect(AURALIS_TIMESTAMPS_AUTO, nullptr);
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &detect.params), AURALIS_STATUS_OK);
    const std::string language = auralis_result_language(session());
    EXPECT_TRUE(language == "en" || language == "de" || language == "fr") << language;
    // Runs on the same session after the detecting run, so the empty language below also shows
    // that the earlier result was cleared.
    Options given(AURALIS_TIMESTAMPS_AUTO, "de");
    given.params.task = AURALIS_TASK_TRANSLATE;
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &given.params), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_language(session()), "");
}

TEST_F(WhisperRun, ASeedReproducesASampledRun) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(16000, 900.0f);
    Options o;
    // A temperature above zero makes the run draw tokens. The temperature increment stays 0 from
    // the constructor, leaving one attempt per window.
    o.ext.temperature = 0.7f;
    o.ext.seed = 11;
    const auralis_run_params& p = o.params;
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &p), AURALIS_STATUS_OK);
    const std::string raw = auralis_result_raw_text(session());
    // The generator must start again from the seed in every run; if it carried on from the first
    // run, the second would take different draws.
    ASSERT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &p), AURALIS_STATUS_OK);
    EXPECT_EQ(auralis_result_raw_text(session()), raw);
}

TEST_F(WhisperRun, AbortStopsTheRunAndKeepsThePartialResult) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(80000, 400.0f);
    const Options o;
    const auralis_run_params& p = o.params;
    for (const int32_t allowed : {0, 1, 4}) {
        // The session holds a bare pointer to this loop-local counter, so both callback fields are
        // set again in each pass, before the run.
        AbortAfter counter{allowed};
        loaded_.session().abort_cb = &AbortAfter::ask;
        loaded_.session().abort_user_data = &counter;
        EXPECT_EQ(auralis_run(session(), pcm.data(), int32_t(pcm.size()), &p), AURALIS_STATUS_ABORTED) << allowed;
        // For 0 only the status is checked; a valid partial result is demanded once at least one
        // call was allowed.
        if (allowed > 0) {
            EXPECT_TRUE(loaded_.session().valid) << allowed;
        }
    }
    // The last counter is gone after the loop, so the callback is cleared to keep the session from
    // using its address.
    loaded_.session().abort_cb = nullptr;
}

TEST_F(WhisperRun, SerialRunsRecordAMissingClipAndGoOn) {
    ASSERT_TRUE(loaded_.ready());
    const std::vector<float> pcm = tone(16000, 600.0f);
    const float* clips[] = {pcm.data(), nullptr, pcm.data()};
    const int32_t counts[] = {int32_t(pcm.size()), 0, int32_t(pcm.size())};
    const Options o;
    const auralis_run_params& p = o.params;
    // The batch as a whole reports OK although its second clip is null; that failure appears only
    // in the clip's own entry.
    ASSERT_EQ(auralis::run_batch_core(session(), clips, counts, 3, &p), AURALIS_STATUS_OK);
    const auto& results = loaded_.session().batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, AURALIS_STATUS_OK);
    EXPECT_TRUE(results[0].valid);
    EXPECT_EQ(results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, AURALIS_STATUS_OK);
    // Clips 0 and 2 are the same samples, so equal text shows that the failed clip between them
    // left no trace in the session.
    EXPECT_EQ(results[2].raw_text, results[0].raw_text);
}

TEST(WhisperRunEnglishOnly, TranscribesWithoutLanguageOrTaskAndRefusesTranslation) {
    whisper_fixture::Options o;
    // The size of the English-only Whisper vocabulary, one id fewer than the multilingual 51865.
    o.vocab = 51864;
    o.languages = {"en"};
    o.compact_vocabulary = true;
    Loaded loaded(whisper_fixture::describe(o));
    ASSERT_TRUE(loaded.ready());
    auralis_session* session = &loaded.session();
    const std::vector<float> pcm = tone(16000, 800.0f);
    // The language is left null so that the task alone can cause the refusal; the German case
    // below does the reverse.
    Options translate(AURALIS_TIMESTAMPS_AUTO, nullptr);
    translate.params.task = AURALIS_TASK_TRANSLATE;
    // The shared run path answers before the architecture's own refusal.
    EXPECT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &translate.params),
              AURALIS_STATUS_UNSUPPORTED_TASK);
    const Options german(AURALIS_TIMESTAMPS_AUTO, "de");
    EXPECT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &german.params),
              AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    const Options plain(AURALIS_TIMESTAMPS_AUTO, nullptr);
    ASSERT_EQ(auralis_run(session, pcm.data(), int32_t(pcm.size()), &plain.params), AURALIS_STATUS_OK);
    // A null language starts no detection on this model, so the reported language stays empty.
    EXPECT_STREQ(auralis_result_language(session), "");
    EXPECT_EQ(std::string(auralis_result_raw_text(session)).rfind("<|", 0), 0u);
}

TEST_F(WhisperRun, ThePerfReportFollowsItsSwitch) {
    ASSERT_TRUE(loaded_.ready());
    const struct {
        std::optional<std::string> value;
        size_t lines;
    } cases[] = {{"1", 6}, {"cpu", 9}, {"all", 9}, {"0", 0}, {std::nullopt, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("unset"));
        // Set anew for each case, with nullopt standing for an unset variable. The switch has to
        // be read on every call: a value remembered from the first case would give 6 lines in all
        // five.
        log_capture::ScopedEnv perf("AURALIS_PERF_DEBUG", c.value);
        log_capture::LogCapture log;
        // Called directly with empty inputs and no run before it, so the line count depends on the
        // switch alone.
        auralis::whisper::whisper_finish_result(loaded_.session(), loaded_.model().vocabulary, {}, {}, 0, false, 0);
        EXPECT_EQ(log.count("[whisper-perf]"), c.lines) << log.all();
        if (c.lines > 0) {
            EXPECT_TRUE(log.has(auralis::kLogDebug, "[whisper-perf] chunks=")) << log.all();
        }
    }
}

TEST_F(WhisperRun, ALanguageLeftUnknownNamesWhoseFaultItIs) {
    // Samples of 1e30 overflow the power spectrum: no language scores a
    // finite logit, and the clip, not the file, is at fault.
    ASSERT_TRUE(loaded_.ready());
    std::vector<float> huge(16000);
    // 1e30 still fits a float, but its square, 1e60, is far above the float maximum of about
    // 3.4e38.
    for (size_t i = 0; i < huge.size(); ++i) huge[i] = i % 2 == 0 ? 1e30f : -1e30f;
    const Options detect(AURALIS_TIMESTAMPS_AUTO, nullptr);
    {
        // The inner block ends this capture before the second one starts, so each message is
        // looked for in its own log.
        log_capture::LogCapture log;
        EXPECT_EQ(auralis_run(session(), huge.data(), int32_t(huge.size()), &detect.params),
                  AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has(auralis::kLogError,
                            "whisper run: could not detect the language of a clip whose log-mel features are not "
                            "finite; pass samples from -1 to 1 or set auralis_run_params.language"))
            << log.all();
    }
    // A multilingual file without a language table is.
    whisper_fixture::Options o = run_model();
    o.languages = {};
    Loaded unlisted{whisper_fixture::describe(o)};
    ASSERT_TRUE(unlisted.ready());
    // An ordinary tone with the same detection options, so only the empty language list can make
    // this run fail.
    const std::vector<float> pcm = tone(16000, 700.0f);
    log_capture::LogCapture log;
    EXPECT_EQ(auralis_run(&unlisted.session(), pcm.data(), int32_t(pcm.size()), &detect.params),
              AURALIS_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.has(auralis::kLogError, "whisper run: could not resolve a decoder language token")) << log.all();
}

}  // namespace
