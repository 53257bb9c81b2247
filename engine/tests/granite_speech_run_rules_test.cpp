// The checks before a Granite run and the generation budget of a clip.
#include "arch/granite_speech/granite_speech_run_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "blocks/decoding/generation_budget.h"
#include "granite_speech_loaded.h"
#include "log_capture.h"

namespace {

namespace gs = auralis::granite;
using granite_speech_fixture::Loaded;

// Checks two rules applied around a run: which requests are refused before it starts, and how many
// tokens a clip may generate. Both depend on the request and on what the model advertises, so the
// fixture writes and loads models with word times and speaker labels switched on or off. The
// refusal table compares status and log line; the budget tests work from the model's own time per
// audio embedding, and then from a bare model that has none.
class GraniteSpeechRunRules : public granite_speech_fixture::ModelFiles {
protected:
    GraniteSpeechRunRules() : ModelFiles("granite_speech_run_rules") {}

    std::unique_ptr<Loaded> load(bool words, bool speakers) {
        auto loaded =
            std::make_unique<Loaded>(write(granite_speech_fixture::with_tasks(words, speakers)), AURALIS_BACKEND_CPU);
        EXPECT_EQ(loaded->status, AURALIS_STATUS_OK);
        return loaded;
    }
};

// Keeps the prefix pointer without copying the text, so callers pass literals or null.
auralis_run_params params(int32_t task, int32_t timestamps, int32_t diarize, const char* prefix) {
    auralis_run_params p;
    auralis_run_params_init(&p);
    p.task = task;
    p.timestamps = timestamps;
    p.diarize = diarize;
    p.prefix = prefix;
    return p;
}

// The same prefix and diarize request is refused with the speaker feature and accepted without it,
// because a switch the model cannot honour does not count as a conflict.
TEST_F(GraniteSpeechRunRules, ValidateRefusesWhatCannotGoTogether) {
    constexpr int32_t T = AURALIS_TASK_TRANSCRIBE, X = AURALIS_TASK_TRANSLATE;
    constexpr int32_t AUTO = AURALIS_TIMESTAMPS_AUTO, WORD = AURALIS_TIMESTAMPS_WORD;
    constexpr int32_t ON = AURALIS_TOGGLE_ON, DEF = AURALIS_TOGGLE_DEFAULT;
    const char* prefix_line = "transcript prefix is supported in plain transcription only";
    // Speakers with word or segment timestamps return UNSUPPORTED_TIMESTAMPS here, while
    // granite_build_prompt answers speakers with word timestamps with INVALID_ARGUMENT. An empty
    // line means the log is not checked.
    const struct {
        const char* what;
        bool speakers_feature;
        auralis_run_params p;
        auralis_status want;
        const char* line;  // "" for none
    } cases[] = {
        {"plain", true, params(T, AUTO, DEF, nullptr), AURALIS_STATUS_OK, ""},
        {"prefix alone", true, params(T, AUTO, DEF, "Hi"), AURALIS_STATUS_OK, ""},
        {"prefix with word timestamps", false, params(T, WORD, DEF, "Hi"), AURALIS_STATUS_INVALID_ARGUMENT,
         prefix_line},
        {"prefix with speakers", true, params(T, AUTO, ON, "Hi"), AURALIS_STATUS_INVALID_ARGUMENT, prefix_line},
        {"prefix with diarize but no feature", false, params(T, AUTO, ON, "Hi"), AURALIS_STATUS_OK, ""},
        {"speakers while translating", true, params(X, AUTO, ON, nullptr), AURALIS_STATUS_INVALID_ARGUMENT, ""},
        {"speakers with word timestamps", true, params(T, WORD, ON, nullptr), AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS,
         ""},
        {"speakers with segment timestamps", true, params(T, AURALIS_TIMESTAMPS_SEGMENT, ON, nullptr),
         AURALIS_STATUS_UNSUPPORTED_TIMESTAMPS, ""},
        {"speakers", true, params(T, AUTO, ON, nullptr), AURALIS_STATUS_OK, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Word times are always advertised, so only the speaker feature varies between rows.
        auto loaded = load(true, c.speakers_feature);
        log_capture::LogCapture log;
        EXPECT_EQ(gs::granite_validate_run(&loaded->session(), &c.p), c.want);
        if (c.line[0] != '\0') {
            EXPECT_TRUE(log.has(c.line)) << log.all();
        }
    }
    auto loaded = load(false, false);
    EXPECT_EQ(gs::granite_validate_run(&loaded->session(), nullptr), AURALIS_STATUS_OK);
    // A null session passes this check with OK, so the check cannot be relied on to catch one.
    EXPECT_EQ(gs::granite_validate_run(nullptr, nullptr), AURALIS_STATUS_OK);
}

// The factor of three needs all of its conditions at once: word timestamps asked for, a
// transcription task, and a model that advertises them. Dropping either of the last two gives the
// plain budget again.
TEST_F(GraniteSpeechRunRules, BudgetIsTwelveTokensASecondTripledForWordTimes) {
    auto words = load(true, false);
    auto plain = load(false, false);
    const double ms = words->model().context_budget.ms_per_frame;
    ASSERT_GT(ms, 0.0);
    const auralis_run_params word_run = params(AURALIS_TASK_TRANSCRIBE, AURALIS_TIMESTAMPS_WORD, 0, nullptr);
    const auralis_run_params translate_words = params(AURALIS_TASK_TRANSLATE, AURALIS_TIMESTAMPS_WORD, 0, nullptr);
    // Embeddings times milliseconds gives the clip's length, at 12 tokens a second, with the
    // fraction cut off. At 100 ms each, for example, 250 embeddings are 25 seconds and 300 tokens,
    // or 900 with word times.
    const int32_t plain_budget = int32_t(250.0 * ms / 1000.0 * 12.0);
    ASSERT_GT(plain_budget, 0);
    EXPECT_EQ(gs::granite_gen_budget(plain->model(), nullptr, 250), plain_budget);
    EXPECT_EQ(gs::granite_gen_budget(words->model(), &word_run, 250), 3 * plain_budget);
    EXPECT_EQ(gs::granite_gen_budget(words->model(), &translate_words, 250), plain_budget);
    EXPECT_EQ(gs::granite_gen_budget(plain->model(), &word_run, 250), plain_budget) << "words not advertised";
    // No audio, or a negative count, gives a budget of 0 and never a negative one.
    EXPECT_EQ(gs::granite_gen_budget(words->model(), &word_run, 0), 0);
    EXPECT_EQ(gs::granite_gen_budget(words->model(), &word_run, -3), 0);
    // The product would not fit in 32 bits, so the result must stop at the largest value instead
    // of wrapping round.
    EXPECT_EQ(gs::granite_gen_budget(words->model(), &word_run, INT32_MAX), INT32_MAX) << "saturated";
}

// Uses a model built in place, as the loaded ones have a positive time per embedding. Only the
// capabilities are copied over. With no usable time the clip's length is unknown, and 37
// embeddings allow 37 tokens.
TEST_F(GraniteSpeechRunRules, BudgetWithoutATimePerEmbeddingIsTheEmbeddingCount) {
    auto loaded = load(false, false);
    gs::GraniteModel bare;
    bare.caps = loaded->model().caps;
    bare.context_budget.ms_per_frame = 0.0;
    EXPECT_EQ(gs::granite_gen_budget(bare, nullptr, 37), 37);
    // A negative time counts as missing, just like zero, and must not lead to a negative budget.
    bare.context_budget.ms_per_frame = -5.0;
    EXPECT_EQ(gs::granite_gen_budget(bare, nullptr, 37), 37);
}

}  // namespace
