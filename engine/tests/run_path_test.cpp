// The run path through auralis_run: the sample check, the validation table
// in its order, warnings and dropped inputs, extensions, the control-token
// check of caller text, the architecture's own check, the guard, and what a
// refused or failed run leaves readable.
#include "runtime/run_path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "auralis.h"
#include "fake_architecture.h"
#include "log_capture.h"

namespace {

// Calls auralis_run on a short buffer against a fake architecture and checks the returned status,
// the log lines and what reaches the architecture's hooks. Tests write small model files whose
// keys shape the capabilities, open them through the fixture, and mostly walk a table of edits to
// default parameters. fake::behaviour() is shared state used in both directions: a test sets the
// status, text or throw a hook produces, then reads call counts and the parameters the hook
// received. Counts therefore have to be zeroed, or compared with an earlier reading, wherever a
// test has already run something.
constexpr uint64_t kAllFeatures = AURALIS_FEATURE_PNC | AURALIS_FEATURE_ITN | AURALIS_FEATURE_DIARIZATION |
                                  AURALIS_FEATURE_VOCABULARY | AURALIS_FEATURE_CONTEXT_PROMPT |
                                  AURALIS_FEATURE_INSTRUCT | AURALIS_FEATURE_TRANSCRIPT_PREFIX;

// Owns the models and sessions that a test opens, so test bodies return early on a failed
// assertion without freeing anything themselves.
class RunPathTest : public fake::FakeArchTest {
protected:
    // A model and a session on it; `keys` shapes the model's capabilities.
    struct Loaded {
        auralis_model* model = nullptr;
        auralis_session* session = nullptr;
    };
    // Writes a model file for the fake architecture, loads it and opens a session with default
    // session parameters. When loading fails the session stays null and the caller still gets the
    // pair back.
    Loaded open(const std::string& name, const std::function<void(fixture::GgufBuilder&)>& keys) {
        Loaded loaded;
        loaded.model = load_ok(write_model(name, "fake_asr", keys));
        if (loaded.model != nullptr) {
            EXPECT_EQ(auralis_session_init(loaded.model, nullptr, &loaded.session), AURALIS_STATUS_OK);
        }
        // Recorded even when loading or session creation failed, so a model whose session did not
        // open is still freed. TearDown may then pass null to the free functions.
        opened_.push_back(loaded);
        return loaded;
    }
    void TearDown() override {
        // The session goes first because it was opened on the model and refers to it.
        for (const Loaded& l : opened_) {
            auralis_session_free(l.session);
            auralis_model_free(l.model);
        }
    }
    // Starts from the library's own initial values, including struct_size, so that a row's edit is
    // the only thing that differs from a valid request.
    static auralis_run_params defaults() {
        auralis_run_params p;
        auralis_run_params_init(&p);
        return p;
    }
    // Leaving params out passes null, which auralis_run takes as a request for the defaults.
    auralis_status run(auralis_session* session, const auralis_run_params* params = nullptr) {
        return auralis_run(session, pcm_.data(), static_cast<int32_t>(pcm_.size()), params);
    }

    // Finite samples and a positive count, so the sample check passes and a refusal seen through
    // run() comes from something else.
    std::vector<float> pcm_ = std::vector<float>(160, 0.01f);
    std::vector<Loaded> opened_;
};

TEST_F(RunPathTest, SampleChecks) {
    const Loaded l = open("m.gguf", [](fixture::GgufBuilder&) {});
    std::vector<float> samples(8, 0.0f);
    // The smallest subnormal float is tiny but finite, so it has to pass. A check that accepted
    // only normal numbers would wrongly refuse it.
    samples[1] = std::numeric_limits<float>::denorm_min();
    samples[5] = std::numeric_limits<float>::infinity();
    // Five samples cover indices 0 to 4. The infinity at index 5 lies just past the end, so the
    // run succeeds only if the scan respects the count.
    EXPECT_EQ(auralis_run(l.session, samples.data(), 5, nullptr), AURALIS_STATUS_OK) << "index 5 is not examined";
    // Every refusal logs one error line that names what to change.
    auto refused = [](const std::function<auralis_status()>& call, auralis_status status, const std::string& line) {
        // Capture has to begin before the call, and it is local, so each refusal is judged on its
        // own lines.
        log_capture::LogCapture log;
        EXPECT_EQ(call(), status) << line;
        const std::vector<log_capture::Line> lines = log.lines();
        // Stops this lambda when the count is wrong, which keeps the lines[0] reads below from
        // indexing an empty vector. The calling test carries on.
        ASSERT_EQ(lines.size(), 1u) << line << "; log:\n" << log.all();
        EXPECT_EQ(lines[0].level, auralis::kLogError) << line;
        // rfind with position 0 can match only at the start, so this is a prefix test: the
        // expected text may end early but has to open the message.
        EXPECT_EQ(lines[0].text.rfind(line, 0), 0u) << lines[0].text;
    };
    // One sample more than the accepted call above: index 5 is now the last one examined, and the
    // message has to name it.
    refused([&] { return auralis_run(l.session, samples.data(), 6, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
            "auralis_run: pcm[5] is +infinity; pass finite samples");
    const struct {
        float bad;
        const char* line;
    } bad_samples[] = {{std::numeric_limits<float>::quiet_NaN(), "auralis_run: pcm[5] is NaN"},
                       {-std::numeric_limits<float>::infinity(), "auralis_run: pcm[5] is -infinity"}};
    for (const auto& b : bad_samples) {
        samples[5] = b.bad;
        // The accepted five-sample run was counted, so the count is cleared before asserting that
        // neither refusal below reaches the run hook.
        fake::behaviour().run_calls = 0;
        refused([&] { return auralis_run(l.session, samples.data(), 8, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
                b.line);
        // Two things are wrong here, the session and the sample. The expected line is about the
        // sample, which pins the sample check ahead of the session check.
        refused([&] { return auralis_run(nullptr, samples.data(), 8, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
                b.line);
        EXPECT_EQ(fake::behaviour().run_calls, 0);
    }
    // With the bad value gone, each refusal below can only come from the argument it changes.
    samples[5] = 0.0f;
    refused([&] { return auralis_run(nullptr, samples.data(), 8, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
            "auralis_run: session is NULL; open one with auralis_session_init");
    refused([&] { return auralis_run(l.session, nullptr, 8, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
            "auralis_run: pcm is NULL");
    refused([&] { return auralis_run(l.session, samples.data(), 0, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
            "auralis_run: n_samples is 0; a clip needs at least one sample");
    refused([&] { return auralis_run(l.session, samples.data(), -3, nullptr); }, AURALIS_STATUS_INVALID_ARGUMENT,
            "auralis_run: n_samples is -3");
    auralis_run_params small = defaults();
    // One byte below the smallest accepted size of 68, so this sits exactly on the boundary.
    small.struct_size = 67;
    refused([&] { return auralis_run(l.session, samples.data(), 8, &small); }, AURALIS_STATUS_BAD_STRUCT_SIZE,
            "auralis_run: auralis_run_params.struct_size is 67, below the 68 bytes");
    fake::behaviour().run_calls = 0;
    EXPECT_EQ(auralis_run(l.session, samples.data(), 8, nullptr), AURALIS_STATUS_OK);
    // The hook has to receive the caller's full count of 8, not merely be called.
    EXPECT_EQ(fake::behaviour().run_samples, 8);
}

TEST_F(RunPathTest, ValidationTable) {
    // "segment": SEGMENT capability, listed languages, targets and pairs,
    // translation; no features. "token": TOKEN capability, no lists, no
    // translation, every feature. "auto": AUTO capability.
    const Loaded segment = open("segment.gguf", [](fixture::GgufBuilder& b) {
        b.set_i32(fake::kTimestampsKey, AURALIS_TIMESTAMPS_SEGMENT)
            .set_arr_str("general.languages", {"en", "de"})
            .set_arr_str("stt.translation.target_languages", {"fr", "de"})
            .set_arr_str("stt.translation.pairs", {"en>fr"})
            .set_bool("stt.capability.translate", true);
    });
    // Every feature is on, so the instruct and prefix rows for this session get past the feature
    // checks and meet the rules that come after them.
    const Loaded token = open("token.gguf", [](fixture::GgufBuilder& b) {
        b.set_i32(fake::kTimestampsKey, AURALIS_TIMESTAMPS_TOKEN)
            .set_u32(fake::kFeaturesKey, static_cast<uint32_t>(kAllFeatures));
    });
    const Loaded automatic =
        open("auto.gguf", [](fixture::GgufBuilder& b) { b.set_i32(fake::kTimestampsKey, AURALIS_TIMESTAMPS_AUTO); });
    // Lists a target but no pairs, to separate an absent pair list from a pair that is not in the
    // list.
    const Loaded translating = open("pairs.gguf", [](fixture::GgufBuilder& b) {
        b.set_bool("stt.capability.translate", true).set_arr_str("stt.translation.target_languages", {"de"});
    });
    // The null sits at index 2, so a count of 3 reaches it and a count of 2 does not.
    const char* null_third[] = {"a", "b", nullptr};

    using Edit = std::function<void(auralis_run_params&)>;
    // One row is one edit to default parameters. A null error means the run must be accepted and
    // must log nothing at error level.
    const struct {
        const char* what;
        auralis_session* session;
        Edit edit;
        auralis_status status;
        const char* error;
    } cases[] = {
        {"defaults", segment.session, [](auralis_run_params&) {}, AURALIS_STATUS_OK, nullptr},
        {"task 3", segment.session, [](auralis_run_params& p) { p.task = 3; }, AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: auralis_run_params.task is 3; use AURALIS_TASK_TRANSCRIBE (0)"},
        {"task -1", segment.session, [](auralis_run_params& p) { p.task = -1; }, AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: auralis_run_params.task is -1"},
        {"timestamps 5", segment.session, [](auralis_run_params& p) { p.timestamps = 5; },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: auralis_run_params.timestamps is 5"},
        {"pnc 3", segment.session, [](auralis_run_params& p) { p.pnc = 3; }, AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: auralis_run_params.pnc is 3; use AURALIS_TOGGLE_DEFAULT (0)"},
        {"itn -1", segment.session, [](auralis_run_params& p) { p.itn = -1; }, AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: auralis_run_params.itn is -1"},
        {"diarize 9", segment.session, [](auralis_run_params& p) { p.diarize = 9; }, AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: auralis_run_params.diarize is 9"},
        {"segment on segment", segment.session,
         [](auralis_run_params& p) { p.timestamps = AURALIS_TIMESTAMPS_SEGMENT; }, AURALIS_STATUS_OK, nullptr},
        {"none on segment", segment.session, [](auralis_run_params& p) { p.timestamps = AURALIS_TIMESTAMPS_NONE; },
         AURALIS_STATUS_OK, nullptr},
        {"word on segment, before the language", segment.session,
         [](auralis_run_params& p) {
             // Both fields are unacceptable to this model: WORD is finer than SEGMENT and 'xx' is
             // not in its language list. Expecting the timestamps status fixes the order in which
             // the two are checked.
             p.timestamps = AURALIS_TIMESTAMPS_WORD;
             p.language = "xx";
         },
         AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS,
         "auralis_run: auralis_run_params.timestamps 3 is finer than model 'fake_asr' gives (2, see "
         "auralis_capabilities.timestamps)"},
        {"segment on token", token.session, [](auralis_run_params& p) { p.timestamps = AURALIS_TIMESTAMPS_SEGMENT; },
         AURALIS_STATUS_OK, nullptr},
        {"token on token", token.session, [](auralis_run_params& p) { p.timestamps = AURALIS_TIMESTAMPS_TOKEN; },
         AURALIS_STATUS_OK, nullptr},
        {"none on auto", automatic.session, [](auralis_run_params& p) { p.timestamps = AURALIS_TIMESTAMPS_NONE; },
         AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS, "auralis_run: auralis_run_params.timestamps 0 is finer"},
        {"auto on auto", automatic.session, [](auralis_run_params&) {}, AURALIS_STATUS_OK, nullptr},
        {"listed language", segment.session, [](auralis_run_params& p) { p.language = "de"; }, AURALIS_STATUS_OK,
         nullptr},
        {"unlisted language", segment.session, [](auralis_run_params& p) { p.language = "EN"; },
         AURALIS_STATUS_UNSUPPORTED_LANGUAGE,
         "auralis_run: model 'fake_asr' does not list auralis_run_params.language 'EN'; see "
         "auralis_capabilities.languages"},
        {"any language without a list", token.session, [](auralis_run_params& p) { p.language = "xx"; },
         AURALIS_STATUS_OK, nullptr},
        {"translate to a listed pair", segment.session,
         [](auralis_run_params& p) {
             // Passes three lists in turn: en is a listed language, fr a listed target, and en>fr
             // a listed pair.
             p.task = AURALIS_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "fr";
         },
         AURALIS_STATUS_OK, nullptr},
        {"translate to an unlisted target", segment.session,
         [](auralis_run_params& p) {
             // The source language is left at its default, so the refusal rests on 'es' being
             // absent from the targets fr and de.
             p.task = AURALIS_TASK_TRANSLATE;
             p.target_language = "es";
         },
         AURALIS_STATUS_UNSUPPORTED_LANGUAGE,
         "auralis_run: model 'fake_asr' does not list auralis_run_params.target_language 'es'; see "
         "auralis_capabilities.target_languages"},
        {"translate outside the pairs", segment.session,
         [](auralis_run_params& p) {
             // Each language is acceptable on its own, but the combination en>de is missing from
             // the pairs, so only the pair check can refuse this row.
             p.task = AURALIS_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "de";
         },
         AURALIS_STATUS_UNSUPPORTED_LANGUAGE,
         "auralis_run: model 'fake_asr' does not translate 'en' into 'de'; change auralis_run_params.language or "
         "target_language"},
        {"translate without a pair list", translating.session,
         [](auralis_run_params& p) {
             // The same request as the row refused above, accepted here because a model without a
             // pair list does not restrict combinations.
             p.task = AURALIS_TASK_TRANSLATE;
             p.language = "en";
             p.target_language = "de";
         },
         AURALIS_STATUS_OK, nullptr},
        {"target language ignored when transcribing", segment.session,
         [](auralis_run_params& p) { p.target_language = "es"; }, AURALIS_STATUS_OK, nullptr},
        {"translate on a model without translation", token.session,
         [](auralis_run_params& p) { p.task = AURALIS_TASK_TRANSLATE; }, AURALIS_STATUS_UNSUPPORTED_TASK,
         "auralis_run: model 'fake_asr' does not translate (auralis_capabilities.translate); use "
         "AURALIS_TASK_TRANSCRIBE"},
        {"negative vocabulary count", token.session, [](auralis_run_params& p) { p.n_vocabulary = -1; },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: vocabulary is NULL or n_vocabulary is negative"},
        {"vocabulary count without terms", token.session, [](auralis_run_params& p) { p.n_vocabulary = 2; },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: vocabulary is NULL or n_vocabulary is negative"},
        {"null term, even without the vocabulary feature", segment.session,
         [&](auralis_run_params& p) {
             // This model lacks the vocabulary feature and would drop the terms with a warning.
             // The refusal shows that the entries are checked before they are dropped.
             p.vocabulary = null_third;
             p.n_vocabulary = 3;
         },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: vocabulary has a NULL entry"},
        {"two terms before the null one", token.session,
         [&](auralis_run_params& p) {
             // The count alone decides how far the array is read: entries 0 and 1 are valid and
             // the null behind them is never looked at.
             p.vocabulary = null_third;
             p.n_vocabulary = 2;
         },
         AURALIS_STATUS_OK, nullptr},
        {"instruct without the feature, empty prompt", segment.session,
         [](auralis_run_params& p) { p.task = AURALIS_TASK_INSTRUCT; }, AURALIS_STATUS_UNSUPPORTED_TASK,
         "auralis_run: this model does not support AURALIS_TASK_INSTRUCT (AURALIS_FEATURE_INSTRUCT)"},
        {"instruct without prompt", token.session,
         [](auralis_run_params& p) {
             // An empty string counts as no prompt, so a non-null pointer is not enough to satisfy
             // the instruct task.
             p.task = AURALIS_TASK_INSTRUCT;
             p.prompt = "";
         },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: AURALIS_TASK_INSTRUCT requires a non-empty prompt"},
        {"instruct with a target", token.session,
         [](auralis_run_params& p) {
             // The prompt is valid, which leaves the target language as the one reason to refuse.
             // Under the transcribe task a target is ignored instead.
             p.task = AURALIS_TASK_INSTRUCT;
             p.prompt = "sum up";
             p.target_language = "de";
         },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: AURALIS_TASK_INSTRUCT does not take a target_language"},
        {"instruct with segment timestamps", token.session,
         [](auralis_run_params& p) {
             // SEGMENT is accepted on this same model when transcribing, so the refusal comes from
             // the instruct task and not from the model's timestamp capability.
             p.task = AURALIS_TASK_INSTRUCT;
             p.prompt = "sum up";
             p.timestamps = AURALIS_TIMESTAMPS_SEGMENT;
         },
         AURALIS_STATUS_INVALID_ARGUMENT, "auralis_run: AURALIS_TASK_INSTRUCT supports timestamps NONE or AUTO only"},
        {"instruct with a prefix", token.session,
         [](auralis_run_params& p) {
             // The model does have the prefix feature, so this is the combination of task and
             // prefix being refused.
             p.task = AURALIS_TASK_INSTRUCT;
             p.prompt = "sum up";
             p.prefix = "So";
         },
         AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: a transcript prefix is not supported with AURALIS_TASK_INSTRUCT"},
        {"instruct", token.session,
         [](auralis_run_params& p) {
             // The accepted counterpart of the four rows before it: a non-empty prompt, no target,
             // no prefix, and NONE for timestamps.
             p.task = AURALIS_TASK_INSTRUCT;
             p.prompt = "sum up";
             p.timestamps = AURALIS_TIMESTAMPS_NONE;
         },
         AURALIS_STATUS_OK, nullptr},
        {"prefix without the feature", segment.session, [](auralis_run_params& p) { p.prefix = "So"; },
         AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: this model does not support a transcript prefix (AURALIS_FEATURE_TRANSCRIPT_PREFIX)"},
        {"empty prefix is no prefix", segment.session, [](auralis_run_params& p) { p.prefix = ""; }, AURALIS_STATUS_OK,
         nullptr},
        {"prefix with the feature", token.session, [](auralis_run_params& p) { p.prefix = "So"; }, AURALIS_STATUS_OK,
         nullptr},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so an error line from one refusal cannot satisfy the next
        // row or spoil an accepted one.
        log_capture::LogCapture log;
        auralis_run_params params = defaults();
        c.edit(params);
        // The sessions are shared between rows and the hook count is global, so it is cleared for
        // the exact 0 or 1 below.
        fake::behaviour().run_calls = 0;
        EXPECT_EQ(run(c.session, &params), c.status) << c.what;
        // An accepted run reaches the architecture exactly once, and a refused one has to stop
        // before it.
        EXPECT_EQ(fake::behaviour().run_calls, c.status == AURALIS_STATUS_OK ? 1 : 0) << c.what;
        // Checks the table itself: a refusal entered without its message would otherwise go to the
        // branch that expects no error lines.
        EXPECT_TRUE(c.status == AURALIS_STATUS_OK || c.error != nullptr) << c.what << ": every refusal has its line";
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.error)) << c.what;
        } else {
            // Only error lines count against an accepted run; lines at other levels may appear.
            for (const auto& [level, line] : log.lines())
                EXPECT_NE(level, auralis::kLogError) << c.what << ": " << line;
        }
    }
}

TEST_F(RunPathTest, WarningsAndDroppedInputs) {
    // Has no features, so controls, vocabulary and prompt are all unsupported. The variant is set
    // because the control warnings quote it next to the model name.
    const Loaded plain = open("plain.gguf", [](fixture::GgufBuilder& b) { b.set_str("stt.variant", "tiny.en"); });
    // The counterpart with every feature set, on which the same kinds of request must pass without
    // a warning.
    const Loaded able = open("able.gguf", [](fixture::GgufBuilder& b) {
        b.set_u32(fake::kFeaturesKey, static_cast<uint32_t>(kAllFeatures));
    });
    const char* terms[] = {"Wordwhirl", "GitHub"};
    using Edit = std::function<void(auralis_run_params&)>;
    // The last two fields describe what the run hook received, not what the caller passed. A
    // dropped input shows up as a difference between the two.
    const struct {
        const char* what;
        auralis_session* session;
        Edit edit;
        std::vector<std::string> warnings;
        int32_t n_vocabulary_seen;
        const char* prompt_seen;
    } cases[] = {
        {"pnc off",
         plain.session,
         [](auralis_run_params& p) { p.pnc = AURALIS_TOGGLE_OFF; },
         {"auralis_run: caller requested pnc=OFF but model 'fake_asr' (variant 'tiny.en') does not support pnc "
          "control; "
          "output will use the model's default behavior. Use auralis_model_supports(model, AURALIS_FEATURE_PNC) to "
          "pre-check."},
         0,
         nullptr},
        {"itn on, diarize on",
         plain.session,
         [](auralis_run_params& p) {
             // Two unsupported controls in one request have to give two separate warnings; the
             // first must not suppress the second.
             p.itn = AURALIS_TOGGLE_ON;
             p.diarize = AURALIS_TOGGLE_ON;
         },
         {"caller requested itn=ON but model 'fake_asr' (variant 'tiny.en') does not support itn control",
          "caller requested diarize=ON but model 'fake_asr' (variant 'tiny.en') does not support diarization control; "
          "output will use the model's default behavior. Use auralis_model_supports(model, "
          "AURALIS_FEATURE_DIARIZATION)"},
         0,
         nullptr},
        {"controls the model has",
         able.session,
         [](auralis_run_params& p) {
             // Non-default settings for all three controls. On a model with the features they
             // produce no warning at all.
             p.pnc = 2;
             p.itn = 1;
             p.diarize = 2;
         },
         {},
         0,
         nullptr},
        {"vocabulary dropped",
         plain.session,
         [&](auralis_run_params& p) {
             // The caller passes 2 terms and the hook has to see a count of 0 with a null pointer,
             // while the run itself still succeeds.
             p.vocabulary = terms;
             p.n_vocabulary = 2;
         },
         {"auralis_run: model 'fake_asr' does not support vocabulary; ignoring 2 term(s). Use "
          "auralis_model_supports(model, AURALIS_FEATURE_VOCABULARY) to pre-check."},
         0,
         nullptr},
        {"vocabulary kept",
         able.session,
         [&](auralis_run_params& p) {
             // The same two terms on the able model: the count of 2 arrives at the hook and
             // nothing is logged as a warning.
             p.vocabulary = terms;
             p.n_vocabulary = 2;
         },
         {},
         2,
         nullptr},
        {"prompt dropped",
         plain.session,
         [](auralis_run_params& p) { p.prompt = "a meeting"; },
         {"auralis_run: model 'fake_asr' has no context-prompt slot; ignoring prompt. Use "
          "auralis_model_supports(model, AURALIS_FEATURE_CONTEXT_PROMPT) to pre-check, or AURALIS_TASK_INSTRUCT on "
          "models with AURALIS_FEATURE_INSTRUCT."},
         0,
         nullptr},
        {"empty prompt is no prompt", plain.session, [](auralis_run_params& p) { p.prompt = ""; }, {}, 0, nullptr},
        {"prompt kept", able.session, [](auralis_run_params& p) { p.prompt = "a meeting"; }, {}, 0, "a meeting"},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        auralis_run_params params = defaults();
        c.edit(params);
        // Has to stop the test on failure: the parameters read below belong to the last run that
        // reached the hook, so after a refusal they would be those of an earlier row.
        ASSERT_EQ(run(c.session, &params), AURALIS_STATUS_OK) << c.what;
        size_t warnings = 0;
        for (const auto& [level, line] : log.lines()) warnings += level == auralis::kLogWarning ? 1 : 0;
        // The exact number matters as well as the texts, since an extra warning would pass
        // unnoticed if only the expected ones were searched for.
        EXPECT_EQ(warnings, c.warnings.size()) << c.what;
        for (const std::string& w : c.warnings) EXPECT_TRUE(log.has(auralis::kLogWarning, w)) << c.what << ": " << w;
        const auralis_run_params& seen = fake::behaviour().run_params;
        EXPECT_EQ(seen.n_vocabulary, c.n_vocabulary_seen) << c.what;
        // Pointer and count have to agree: null together with 0 when dropped, non-null when terms
        // were kept.
        EXPECT_EQ(seen.vocabulary == nullptr, c.n_vocabulary_seen == 0) << c.what;
        // A null expectation also covers the empty prompt: the caller passes an empty string and
        // the hook has to see null, so the architecture needs no test for emptiness.
        if (c.prompt_seen == nullptr) {
            EXPECT_EQ(seen.prompt, nullptr) << c.what;
        } else {
            EXPECT_STREQ(seen.prompt, c.prompt_seen) << c.what;
        }
        // Even where a warning says that a control is unsupported, its value reaches the hook
        // unchanged; only vocabulary and prompt are removed.
        EXPECT_EQ(seen.pnc, params.pnc) << "the copy keeps the controls";
    }
}

TEST_F(RunPathTest, Extensions) {
    const Loaded l = open("m.gguf", [](fixture::GgufBuilder&) {});
    auralis_whisper_run_ext ext;
    auralis_whisper_run_ext_init(&ext);
    // Reproduces the 16-byte head of an extension record: 8 bytes of size, 4 of tag, and 4 of
    // padding spelled out so that they are initialised.
    struct Raw {
        uint64_t size;
        uint32_t tag;
        uint32_t pad;
    };
    // The tag is one this model accepts, so the declared size of 15 is the only fault in the
    // record.
    const Raw short_head{15, AURALIS_TAG_WHRN, 0};
    // The reverse case: the size is just large enough and the tag is one the model does not take.
    const Raw foreign{16, AURALIS_TAG_PKST, 0};
    // Declares nothing beyond the head. The shared check lets it through because at this stage
    // only the head's size and the tag are judged.
    const Raw head_only{16, AURALIS_TAG_WHRN, 0};
    const struct {
        const char* what;
        const void* extension;
        auralis_status status;
        const char* error;
    } cases[] = {
        {"whole record", &ext, AURALIS_STATUS_OK, nullptr},
        {"head only (the architecture checks its size)", &head_only, AURALIS_STATUS_OK, nullptr},
        {"head shorter than 16 bytes", &short_head, AURALIS_STATUS_BAD_STRUCT_SIZE,
         "auralis_run: the extension record's struct_size is 15, below the 16 bytes of its size and tag"},
        {"foreign tag", &foreign, AURALIS_STATUS_INVALID_ARGUMENT,
         "auralis_run: model 'fake_asr' takes no extension record tagged 0x54534b50 here"},
    };
    for (const auto& c : cases) {
        auralis_run_params params = defaults();
        params.extension = c.extension;
        // Cleared for each row so that the count below tells whether this particular request got
        // as far as the architecture's validation.
        fake::behaviour().validate_calls = 0;
        log_capture::LogCapture log;
        EXPECT_EQ(run(l.session, &params), c.status) << c.what;
        if (c.error != nullptr) EXPECT_TRUE(log.has(auralis::kLogError, c.error)) << c.what << "; log:\n" << log.all();
        // A bad head or a foreign tag has to be refused before the architecture sees the record,
        // so its validation hook never has to deal with one.
        EXPECT_EQ(fake::behaviour().validate_calls, c.status == AURALIS_STATUS_OK ? 1 : 0) << c.what;
        if (c.status == AURALIS_STATUS_OK) {
            // Compares addresses: the hook receives the caller's own record, not a copy of it.
            EXPECT_EQ(fake::behaviour().run_params.extension, c.extension) << "passed on unchanged";
        }
    }
}

// Calls check_struct_ext directly, with a required tag and a required size of 80, where the test
// above goes through a whole run.
TEST_F(RunPathTest, CheckStructExt) {
    struct Raw {
        uint64_t size;
        uint32_t tag;
        uint32_t pad;
    };
    // The sizes are only claims, as each object is 16 bytes long, so the check may read no further
    // than the head. The values sit around two limits: 8 is below the head's 16, 16 and 79 are
    // below the required 80, and 80 is just enough.
    const Raw r8{8, AURALIS_TAG_WHRN, 0}, r16{16, AURALIS_TAG_WHRN, 0}, r79{79, AURALIS_TAG_WHRN, 0},
        r80{80, AURALIS_TAG_WHRN, 0}, foreign{80, AURALIS_TAG_MSST, 0}, foreign_short{8, AURALIS_TAG_MSST, 0};
    const struct {
        const void* ext;
        auralis_status status;
    } cases[] = {
        {nullptr, AURALIS_STATUS_OK},
        {&r8, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {&foreign_short, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {&foreign, AURALIS_STATUS_INVALID_ARGUMENT},
        {&r16, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {&r79, AURALIS_STATUS_BAD_STRUCT_SIZE},
        {&r80, AURALIS_STATUS_OK},
    };
    // The two foreign records show the order. With size 8 the answer is the size status although
    // the tag is wrong too; with size 80 the tag is the remaining reason.
    for (const auto& c : cases) {
        EXPECT_EQ(auralis::check_struct_ext(c.ext, AURALIS_TAG_WHRN, 80), c.status)
            << (c.ext != nullptr ? static_cast<const Raw*>(c.ext)->size : 0);
    }
    // An empty list of accepted tags accepts nothing, and with a length of 0 the null pointer must
    // not be read.
    EXPECT_FALSE(auralis::arch_accepts_extension(nullptr, 0, AURALIS_TAG_WHRN));
}

TEST_F(RunPathTest, ControlTokensInCallerText) {
    // Ids follow list order, 0 to 4. Three tokens are to be refused for different reasons: id 0 by
    // its bar spelling although its type is 1, id 2 by type 3, which marks control tokens in GGUF,
    // and id 3 because it is the bos token. The token "<b>" has brackets but none of these marks.
    const Loaded l = open("vocab.gguf", [](fixture::GgufBuilder& b) {
        b.set_u32(fake::kFeaturesKey, static_cast<uint32_t>(kAllFeatures))
            .set_str("tokenizer.ggml.model", "gpt2")
            .set_arr_str("tokenizer.ggml.tokens", {"<|endoftext|>", "<b>", "[ctl]", "<s>", "a"})
            .set_arr_i32("tokenizer.ggml.token_type", {1, 1, 3, 1, 1})
            .set_arr_str("tokenizer.ggml.merges", {})
            .set_u32("tokenizer.ggml.bos_token_id", 3);
    });
    // The token is in the second term and surrounded by letters, so it is found only if every term
    // is searched throughout.
    const char* smuggled[] = {"fine", "x<|endoftext|>y"};
    // "<b>" is in the vocabulary as an ordinary token, and "[b]" is not in it at all. Brackets
    // alone must not cause a refusal.
    const char* ordinary[] = {"<b>old</b>", "a[b]"};
    using Edit = std::function<void(auralis_run_params&)>;
    const struct {
        const char* what;
        Edit edit;
        auralis_status status;
        const char* error;
    } cases[] = {
        {"bars in a vocabulary term",
         [&](auralis_run_params& p) {
             p.vocabulary = smuggled;
             p.n_vocabulary = 2;
         },
         AURALIS_STATUS_INVALID_ARGUMENT,
         "vocabulary contains the control token \"<|endoftext|>\" (id 0); control tokens are not accepted in prompting "
         "text"},
        {"ordinary bracketed tokens",
         [&](auralis_run_params& p) {
             p.vocabulary = ordinary;
             p.n_vocabulary = 2;
         },
         AURALIS_STATUS_OK, nullptr},
        {"a control token in the prompt", [](auralis_run_params& p) { p.prompt = "see [ctl] here"; },
         AURALIS_STATUS_INVALID_ARGUMENT, "prompt contains the control token \"[ctl]\" (id 2)"},
        {"the bos token in the prefix", [](auralis_run_params& p) { p.prefix = "<s>"; },
         AURALIS_STATUS_INVALID_ARGUMENT, "prefix contains the control token \"<s>\" (id 3)"},
        {"an open bracket at the end", [](auralis_run_params& p) { p.prompt = "tail ["; }, AURALIS_STATUS_OK, nullptr},
    };
    for (const auto& c : cases) {
        // The expected texts leave out the start of the message, so they are looked up in the
        // captured log instead of being compared as prefixes.
        log_capture::LogCapture log;
        auralis_run_params params = defaults();
        c.edit(params);
        EXPECT_EQ(run(l.session, &params), c.status) << c.what;
        if (c.error != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogError, c.error))
                << c.what << ": " << (log.lines().empty() ? "no line" : log.lines().back().text);
        }
    }
}

// Covers two refusals that come after the parameters have been found acceptable: the
// architecture's own verdict and a stream that is already open on the session.
TEST_F(RunPathTest, ArchitectureValidationAndOpenStreams) {
    const Loaded l = open("m.gguf", [](fixture::GgufBuilder&) {});
    // The status is arbitrary. Receiving the same one back shows that auralis_run returns the
    // hook's answer without translating it.
    fake::behaviour().validate_status = AURALIS_STATUS_UNSUPPORTED_LANGUAGE;
    EXPECT_EQ(run(l.session), AURALIS_STATUS_UNSUPPORTED_LANGUAGE);
    // Read without being cleared first, so this depends on the counts being zero when the test
    // begins.
    EXPECT_EQ(fake::behaviour().run_calls, 0);
    EXPECT_EQ(fake::behaviour().run_ends, 0) << "a refused run is not ended";
    fake::behaviour().validate_status = AURALIS_STATUS_OK;
    // Written straight into the session to simulate an open stream. The validation status was put
    // back to OK first, so the stream state is what refuses the run.
    l.session->stream_state = 1;
    EXPECT_EQ(run(l.session), AURALIS_STATUS_INVALID_ARGUMENT);
    l.session->stream_state = 0;
    EXPECT_EQ(run(l.session), AURALIS_STATUS_OK);
    // Exactly one end for three calls: neither the architecture's refusal nor the stream refusal
    // added to it.
    EXPECT_EQ(fake::behaviour().run_ends, 1);
}

// The steps share one session and build on each other, so their order matters: each one relies on
// the result, batch entries or flags left by the step before.
TEST_F(RunPathTest, WhatARunLeavesReadable) {
    const Loaded l = open("m.gguf", [](fixture::GgufBuilder&) {});
    // The result of this run is the baseline for the refusals that follow, so the test cannot go
    // on without it.
    ASSERT_EQ(run(l.session), AURALIS_STATUS_OK);
    EXPECT_STREQ(auralis_result_text(l.session), "hello");
    // Puts a batch entry in place by hand, so there is something to lose without running a batch.
    l.session->batch_results.push_back(auralis::snapshot_result(*l.session, AURALIS_STATUS_OK));

    // Refused before the run starts: the previous result stays, and so do
    // the batch results when the call carries no samples.
    auralis_run_params small = defaults();
    // 40 is below the accepted minimum of 68, so the refusal happens before the run starts while
    // the samples themselves are valid.
    small.struct_size = 40;
    EXPECT_EQ(run(l.session, &small), AURALIS_STATUS_BAD_STRUCT_SIZE);
    EXPECT_STREQ(auralis_result_text(l.session), "hello");
    EXPECT_EQ(auralis_result_n_words(l.session), 1);
    EXPECT_TRUE(l.session->batch_results.empty()) << "a call with samples drops the batch results";
    // Refilled, because the previous call emptied the list.
    l.session->batch_results.push_back(auralis::snapshot_result(*l.session, AURALIS_STATUS_OK));
    // The same kind of early refusal but with no samples. The entry has to survive, in contrast
    // with the call above that dropped it.
    EXPECT_EQ(auralis_run(l.session, nullptr, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(l.session->batch_results.size(), 1u);

    // A soft stop keeps the partial result.
    fake::behaviour().run_status = AURALIS_STATUS_OUTPUT_TRUNCATED;
    // A shorter text than before, so reading "hel" shows that the new partial result replaced the
    // old "hello".
    fake::behaviour().run_text = "hel";
    EXPECT_EQ(run(l.session), AURALIS_STATUS_OUTPUT_TRUNCATED);
    EXPECT_STREQ(auralis_result_text(l.session), "hel");
    EXPECT_EQ(auralis_result_timestamps(l.session), AURALIS_TIMESTAMPS_WORD);
    // Also prepares the next step: the flag has to be true here for the loop below to show that a
    // new run clears it.
    EXPECT_TRUE(l.session->truncated);

    // A throw inside the run hook: the guard's status and line, the run is
    // ended, and the cleared result reads empty.
    const struct {
        fake::Throw throws;
        auralis_status status;
        const char* message;
    } throws[] = {
        {fake::Throw::kBadAlloc, AURALIS_STATUS_OUT_OF_MEMORY, "auralis_run: out of memory"},
        {fake::Throw::kRuntimeError, AURALIS_STATUS_BACKEND_ERROR,
         "auralis_run: caught backend exception: fake failure"},
        {fake::Throw::kUnknown, AURALIS_STATUS_BACKEND_ERROR, "auralis_run: caught unknown backend exception"},
    };
    for (const auto& t : throws) {
        // The truncated status and text set above are still in place, but the hook throws, so
        // neither may show up in the result.
        fake::behaviour().run_throws = t.throws;
        // Earlier runs in this test have already raised the count, so the loop compares with a
        // reading taken just before the call.
        const int ends = fake::behaviour().run_ends;
        log_capture::LogCapture log;
        EXPECT_EQ(run(l.session), t.status);
        EXPECT_TRUE(log.has(auralis::kLogError, t.message));
        // The end hook has to be called once even when the run hook throws, unlike after a
        // refusal, where it is not called.
        EXPECT_EQ(fake::behaviour().run_ends, ends + 1);
        // The first pass carries the weight: the flag was left true by the truncated run. Later
        // passes start with it already false.
        EXPECT_FALSE(l.session->truncated) << "the flags are reset when the run starts";
        // The partial "hel" has to be gone, so a failed run cannot be mistaken for the one before
        // it.
        EXPECT_STREQ(auralis_result_text(l.session), "");
        EXPECT_EQ(auralis_result_n_segments(l.session), 0);
        auralis_segment_info info;
        auralis_segment_info_init(&info);
        // With no segments, index 0 is already out of range. The getter still returns OK and hands
        // back a blank record whose text is an empty string and not null.
        EXPECT_EQ(auralis_result_get_segment(l.session, 0, &info), AURALIS_STATUS_OK);
        EXPECT_STREQ(info.text, "");
    }
}

TEST_F(RunPathTest, CopyGettersOutOfRange) {
    const Loaded l = open("m.gguf", [](fixture::GgufBuilder&) {});
    ASSERT_EQ(run(l.session), AURALIS_STATUS_OK);
    // One below the first index, one past the single segment, and the largest value, where index
    // arithmetic would overflow first.
    for (const int32_t index : {-1, 1, INT32_MAX}) {
        auralis_segment_info info;
        // Filled with a non-zero pattern so that the empty text and the zeros below can only come
        // from the getter, not from memory that happened to be clear.
        std::memset(&info, 0x5A, sizeof info);
        // The fill overwrote the size as well, and the getter needs a valid one to know how much
        // of the record the caller has.
        info.struct_size = sizeof info;
        EXPECT_EQ(auralis_result_get_segment(l.session, index, &info), AURALIS_STATUS_OK) << index;
        // Blanking the record has to leave the caller's size in place, so the same struct can be
        // passed again.
        EXPECT_EQ(info.struct_size, sizeof info);
        EXPECT_STREQ(info.text, "") << index;
        EXPECT_EQ(info.start_ms, 0);
        EXPECT_EQ(info.speaker, 0);
    }
    // Without an output record there is nowhere to write an answer, so this is an error, unlike a
    // bad index.
    EXPECT_EQ(auralis_result_get_token(nullptr, 0, nullptr), AURALIS_STATUS_INVALID_ARGUMENT);
    auralis_word_info word;
    auralis_word_info_init(&word);
    // A null session with a valid record is treated like an index out of range: status OK and a
    // blank word.
    EXPECT_EQ(auralis_result_get_word(nullptr, 0, &word), AURALIS_STATUS_OK);
    EXPECT_STREQ(word.text, "");
}

}  // namespace
