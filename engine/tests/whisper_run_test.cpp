// Whisper transcription through auralis_run on forced-output models whose
// tokens are known in advance: segments and raw text, the next window's
// start, silence, the 256-step limit, the fallback tiers, validation,
// language detection, aborts and serial runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "arch/whisper/whisper_options.h"
#include "arch/whisper/whisper_prompts.h"
#include "arch/whisper/whisper_run.h"
#include "log_capture.h"
#include "whisper_transcription.h"

namespace {

using namespace whisper_transcription;
using whisper_forced::chain;
using whisper_forced::forced;

const whisper_fixture::TokenIds kIds = whisper_fixture::token_ids(51865);
int32_t T(int32_t centiseconds_by_two) { return kIds.timestamp(centiseconds_by_two); }

// Token ids of the compact vocabulary's merged words (the byte symbols come
// first, then the merges in order).
int32_t word_id(const std::string& word) {
    const whisper_fixture::Vocabulary v = whisper_fixture::vocabulary(kIds);
    for (size_t i = 0; i < v.text.size(); ++i) {
        if (v.text[i] == word) return int32_t(i);
    }
    return -1;
}
const int32_t kHello = word_id(" hello"), kWorld = word_id(" world");

// Positions of the first chosen token: [SOT, en, transcribe] with
// timestamps, [SOT, en, transcribe, notimestamps] without.
constexpr int32_t kWithTs = 2, kWithoutTs = 3;

TEST(WhisperRun, ForcedTokensBecomeTextRawTextAndATimedSegment) {
    Forced f(forced(tiny(), chain(kWithTs, {T(0), kHello, kWorld, T(50), kIds.eot})));
    const Result r = f.run(tone(1.0));
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello world");
    EXPECT_EQ(r.raw_text, "<|0.00|> hello world<|1.00|>");
    EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello world", 0, 1000}}));
    EXPECT_EQ(r.timestamps, AURALIS_TIMESTAMPS_SEGMENT);
    EXPECT_EQ(r.prompts, 1) << "accepted at temperature 0";
    EXPECT_EQ(r.language, "") << "a given language is not reported";
    // Detection on the first window reports the language.
    EXPECT_EQ(f.run(tone(1.0), nullptr).language, "en");
}

TEST(WhisperRun, TimestampModesDecideTheSegments) {
    Forced with(forced(tiny(), chain(kWithTs, {T(0), kHello, T(50), kIds.eot})));
    Forced without(forced(tiny(), chain(kWithoutTs, {kHello, kWorld, kIds.eot})));
    EXPECT_EQ(with.run(tone(1.0), "en", AURALIS_TIMESTAMPS_WORD).status, AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS);
    EXPECT_EQ(with.run(tone(1.0), "en", AURALIS_TIMESTAMPS_SEGMENT).segments,
              (std::vector<Segment>{{"hello", 0, 1000}}));
    const Result plain = without.run(tone(1.0), "en", AURALIS_TIMESTAMPS_NONE);
    EXPECT_EQ(plain.segments, (std::vector<Segment>{{"hello world", 0, 0}}));
    EXPECT_EQ(plain.timestamps, AURALIS_TIMESTAMPS_NONE);
    // AUTO with a transcript prefix decodes without timestamps; the prefix
    // heads the raw text only.
    auralis_run_params params;
    auralis_run_params_init(&params);
    params.language = "en";
    params.prefix = "the";
    std::vector<int32_t> prefix;
    ASSERT_EQ(auralis::whisper::whisper_prefix_tokens(
                  *static_cast<const auralis::whisper::WhisperModel*>(with.session().model), "the", prefix),
              AURALIS_STATUS_OK);
    ASSERT_FALSE(prefix.empty());
    Forced prefixed(forced(tiny(), chain(kWithoutTs + int32_t(prefix.size()), {kHello, kIds.eot})));
    const Result r = prefixed.run(tone(1.0), params);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "hello");
    EXPECT_EQ(r.raw_text, " the hello");
    params.timestamps = AURALIS_TIMESTAMPS_SEGMENT;
    EXPECT_EQ(prefixed.run(tone(1.0), params).status, AURALIS_STATUS_INVALID_ARGUMENT);
}

TEST(WhisperRun, AClosedPairEndsTheWindowAndTheNextStartsThere) {
    // Both windows decode the same tokens: the text after the closed pair
    // is left to the next window, which starts at 1.00 s.
    Forced f(forced(tiny(), chain(kWithTs, {T(0), kHello, T(50), T(50), kWorld, kIds.eot})));
    const Result r = f.run(tone(2.0));  // exactly one window: short form
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.windows, 2);
    EXPECT_EQ(r.segments, (std::vector<Segment>{{"hello", 0, 1000}, {"hello", 1000, 2000}}));
    EXPECT_EQ(r.text, "hello hello");
    EXPECT_EQ(r.raw_text, "<|0.00|> hello<|1.00|><|1.00|><|0.00|> hello<|1.00|><|1.00|>");
}

TEST(WhisperRun, LongClipsRunInWindows) {
    Forced f(forced(tiny(), chain(kWithoutTs, {kHello, kIds.eot})));
    // 30 ms past one window: a second window of three frames.
    const Result r = f.run(tone(2.03), "en", AURALIS_TIMESTAMPS_NONE);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.windows, 2);
    EXPECT_EQ(r.text, "hello hello");
}

TEST(WhisperRun, SilenceIsSkippedWithoutTextSegmentOrHistory) {
    // The no-speech token rules the start-of-transcript row; the first
    // token's row is flat, so the attempt's log-probability is low.
    whisper_forced::Targets targets{{0, kIds.nospeech}, {kWithTs + 1, kIds.eot}};
    Forced f(forced(tiny(), targets));
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.condition_on_prev_tokens = true;
    const Result r = f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_AUTO, &ext);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.text, "");
    EXPECT_TRUE(r.segments.empty());
    EXPECT_EQ(r.prompts, 1) << "a skipped window tries no other temperature";
    EXPECT_EQ(r.windows, 1) << "a skipped window advances by its whole length";
}

TEST(WhisperRun, AnAttemptStopsAfter256Steps) {
    whisper_forced::Targets targets;
    for (int32_t p = kWithoutTs; p < 448; ++p) targets[p] = kHello;
    Forced f(forced(tiny(), targets));
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    const Result r = f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_NONE, &ext);
    ASSERT_EQ(r.status, AURALIS_STATUS_OK);
    EXPECT_EQ(r.prompts, 1);
    EXPECT_EQ(r.steps, 256) << "256 tokens kept, 257 log-probabilities counted";
    std::string want = "hello";
    for (int i = 1; i < 256; ++i) want += " hello";
    EXPECT_EQ(r.text, want);
}

TEST(WhisperRun, FallbackTriesTheTemperaturesUntilAnAttemptPasses) {
    Forced f(forced(tiny(), chain(kWithTs, {T(0), kHello, kWorld, T(50), kIds.eot})));
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.compression_ratio_threshold = 0.0f;  // no attempt passes: every tier, the last stands
    Result r = f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_AUTO, &ext);
    EXPECT_EQ(r.prompts, 6);
    EXPECT_EQ(r.text, "hello world");
    ext.temperature = 0.5f;
    EXPECT_EQ(f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_AUTO, &ext).prompts, 3);
    ext.temperature_increment = 0.0f;
    EXPECT_EQ(f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_AUTO, &ext).prompts, 1);

    // Scripted rows: the first two tiers end at once in an unlikely eot,
    // so their average log-probability fails; the third keeps the model's.
    auralis_whisper_run_ext_init(&ext);
    ext.seed = 11;
    auralis::whisper::whisper_script_rows_for_tests([](int32_t tier, int32_t token, float* row, int32_t n) {
        if (tier >= 2 || token < 0) return;
        for (int32_t i = 0; i < n; ++i) row[i] = 0.0f;
        if (token >= 1) row[kIds.eot] = 5.0f;
    });
    r = f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_AUTO, &ext);
    auralis::whisper::whisper_script_rows_for_tests(nullptr);
    EXPECT_EQ(r.prompts, 3);
    EXPECT_EQ(r.text, "hello world");
}

// The run hook itself, for the refusals the runtime would make first.
auralis_status hook(Forced& f, const auralis_run_params& params) {
    const std::vector<float> pcm = tone(0.5);
    return auralis::whisper::whisper_run(f.handle(), pcm.data(), int32_t(pcm.size()), &params);
}

TEST(WhisperRun, RefusedRunsNameTheirCause) {
    whisper_fixture::Options whole = tiny();
    whole.compact_vocabulary = false;  // the special tokens where they belong
    Forced f(forced(whole, chain(kWithTs, {T(0), kHello, T(50), kIds.eot})));
    whisper_fixture::Options english = tiny();
    english.vocab = 51864;
    english.languages = {"en"};
    Forced en(forced(english, {}));
    const auto ext_with = [](auto change) {
        auralis_whisper_run_ext e;
        auralis_whisper_run_ext_init(&e);
        change(e);
        return e;
    };
    const int32_t special[] = {5, 50257};
    const struct {
        const char* name;
        auralis_whisper_run_ext ext;
        auralis_status status;
        const char* message;
    } cases[] = {
        {"72-byte record", ext_with([](auto& e) { e.struct_size = 72; }), AURALIS_STATUS_BAD_STRUCT_SIZE, nullptr},
        {"foreign tag", ext_with([](auto& e) { e.tag = AURALIS_TAG_PKST; }), AURALIS_STATUS_INVALID_ARGUMENT, nullptr},
        {"all segments without conditioning", ext_with([](auto& e) { e.prompt_condition = 1; }),
         AURALIS_STATUS_INVALID_ARGUMENT, "requires condition_on_prev_tokens=true"},
        {"other prompt conditions are accepted", ext_with([](auto& e) { e.prompt_condition = 7; }), AURALIS_STATUS_OK,
         nullptr},
        {"a special id in prompt_tokens", ext_with([&](auto& e) {
             e.prompt_tokens = special;
             e.n_prompt_tokens = 2;
         }),
         AURALIS_STATUS_INVALID_ARGUMENT, "prompt_tokens[1] = 50257"},
        {"a written special token", ext_with([](auto& e) { e.initial_prompt = "say <|fr|>"; }),
         AURALIS_STATUS_INVALID_ARGUMENT, "disallowed special token \"<|fr|>\""},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        EXPECT_EQ(f.run(tone(0.5), "en", AURALIS_TIMESTAMPS_AUTO, &c.ext).status, c.status) << c.name;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message)) << c.name << ": " << log.all();
        }
    }
    log_capture::LogCapture log;
    auralis_run_params params;
    auralis_run_params_init(&params);
    params.language = "xx";
    EXPECT_EQ(hook(f, params), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("language 'xx' not in model's language table"));
    params.language = "fr";
    EXPECT_EQ(hook(en, params), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("only 'en'"));
    params.language = "en";
    params.task = AURALIS_TASK_TRANSLATE;
    EXPECT_EQ(hook(en, params), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("does not support translate"));
    // A generic vocabulary with an extension prompt.
    const char* terms[] = {"hello"};
    params.task = AURALIS_TASK_TRANSCRIBE;
    params.vocabulary = terms;
    params.n_vocabulary = 1;
    const auralis_whisper_run_ext prompted = ext_with([](auto& e) { e.initial_prompt = "world"; });
    params.extension = &prompted;
    EXPECT_EQ(f.run(tone(0.5), params).status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("cannot be combined"));
}

TEST(WhisperRun, TheTranscriptPrefixLimitIsHalfTheDecoderLessOne) {
    Forced f(forced(tiny(), {}));
    for (auto [words, status] : {std::pair{223, AURALIS_STATUS_OK}, std::pair{224, AURALIS_STATUS_INVALID_ARGUMENT}}) {
        std::string prefix;
        for (int i = 0; i < words; ++i) prefix += " hello";
        auralis_run_params params;
        auralis_run_params_init(&params);
        params.prefix = prefix.c_str();
        EXPECT_EQ(auralis::whisper::whisper_validate_run(f.handle(), &params), status) << words;
    }
}

TEST(WhisperRun, TheTimingReportFollowsThePerfSwitch) {
    Forced f(forced(tiny(), chain(kWithoutTs, {kHello, kIds.eot})));
    for (auto [value, lines] : {std::pair{"1", 6}, std::pair{"cpu", 9}, std::pair{"all", 9}, std::pair{"0", 0}}) {
        setenv("AURALIS_PERF_DEBUG", value, 1);
        log_capture::LogCapture log;
        ASSERT_EQ(f.run(tone(0.5), "en", AURALIS_TIMESTAMPS_NONE).status, AURALIS_STATUS_OK);
        EXPECT_EQ(log.count("[whisper-perf]"), size_t(lines)) << value;
        if (lines > 0) {
            EXPECT_TRUE(log.has(auralis::kLogDebug, "[whisper-perf] chunks=1  encs=1  crosses=1  prompts=1  steps=1"))
                << log.all();
        }
    }
    unsetenv("AURALIS_PERF_DEBUG");
}

// Rows made flat so that sampling has a real choice, at every tier.
void flat_rows(int32_t, int32_t token, float* row, int32_t n) {
    if (token < 0) return;
    for (int32_t i = 0; i < n; ++i) row[i] = float(i % 7) * 0.5f;
    if (token >= 3) row[kIds.eot] = 50.0f;
}

TEST(WhisperRun, ASeedReproducesASampledRun) {
    whisper_fixture::Options whole = tiny();
    whole.compact_vocabulary = false;  // every sampled id has its text
    Forced f(forced(whole, {}));
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.temperature = 1.0f;
    ext.temperature_increment = 0.0f;
    auralis::whisper::whisper_script_rows_for_tests(flat_rows);
    std::vector<std::string> texts;
    for (uint32_t seed : {5u, 5u, 6u}) {
        ext.seed = seed;
        const Result r = f.run(tone(0.5), "en", AURALIS_TIMESTAMPS_NONE, &ext);
        ASSERT_EQ(r.status, AURALIS_STATUS_OK);
        texts.push_back(r.raw_text);
    }
    auralis::whisper::whisper_script_rows_for_tests(nullptr);
    EXPECT_EQ(texts[0], texts[1]);
    EXPECT_NE(texts[0], texts[2]);
}

TEST(WhisperRun, TheNextWindowIsConditionedOnTheKeptText) {
    // Two windows without timestamps. With conditioning the second window's
    // prompt is [startofprev, hello, SOT, en, transcribe, notimestamps], so
    // its first token comes from position 5 instead of 3: the targets there
    // tell which prompt the window had.
    whisper_forced::Targets targets{{kWithoutTs, kHello}, {kWithoutTs + 1, kIds.eot}, {5, kWorld}, {6, kIds.eot}};
    Forced f(forced(tiny(), targets));
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    ext.condition_on_prev_tokens = true;
    EXPECT_EQ(f.run(tone(2.03), "en", AURALIS_TIMESTAMPS_NONE, &ext).text, "hello world");
    ext.condition_on_prev_tokens = false;
    EXPECT_EQ(f.run(tone(2.03), "en", AURALIS_TIMESTAMPS_NONE, &ext).text, "hello hello");
    // A window kept at temperature 0.5 or above conditions nothing.
    ext.condition_on_prev_tokens = true;
    ext.temperature = 0.6f;
    ext.temperature_increment = 0.0f;
    EXPECT_EQ(f.run(tone(2.03), "en", AURALIS_TIMESTAMPS_NONE, &ext).text, "hello hello");
}

int g_calls = 0, g_stop_at = 0;
bool stop_at_call(void*) { return ++g_calls >= g_stop_at; }

TEST(WhisperRun, AnAbortKeepsWhatTheKeptWindowsProduced) {
    Forced f(forced(tiny(), chain(kWithoutTs, {kHello, kWorld, kIds.eot})));
    f.session().abort_cb = stop_at_call;
    // Call 1 is the run's entry, 2 the first window, 3 the first step.
    for (int stop : {2, 3}) {
        g_calls = 0;
        g_stop_at = stop;
        const Result r = f.run(tone(1.0), "en", AURALIS_TIMESTAMPS_NONE);
        EXPECT_EQ(r.status, AURALIS_STATUS_ABORTED) << stop;
        EXPECT_TRUE(f.session().valid) << "the partial result stays readable";
        EXPECT_EQ(r.text, "") << stop;
    }
    f.session().abort_cb = nullptr;
}

TEST(WhisperRun, SerialRunsRecordEveryClip) {
    Forced f(forced(tiny(), chain(kWithoutTs, {kHello, kIds.eot})));
    const std::vector<float> clip = tone(0.5);
    const float* clips[] = {clip.data(), nullptr, clip.data()};
    const int32_t counts[] = {int32_t(clip.size()), 8000, 0};
    auralis_run_params params;
    auralis_run_params_init(&params);
    params.language = "en";
    params.timestamps = AURALIS_TIMESTAMPS_NONE;
    ASSERT_EQ(auralis::whisper::whisper_run_serial(f.handle(), clips, counts, 3, &params), AURALIS_STATUS_OK);
    const auto& results = f.session().batch_results;
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].status, AURALIS_STATUS_OK);
    EXPECT_EQ(results[0].text, "hello");
    EXPECT_EQ(results[1].status, AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(results[2].status, AURALIS_STATUS_INVALID_ARGUMENT);
}

}  // namespace
