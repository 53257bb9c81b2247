// The encoder-decoder family's small numbers (generation budget, expected
// encoder length) and its greedy loop, driven by scripted step answers.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "blocks/decoding/generation_budget.h"
#include "family/encdec/greedy_loop.h"
#include "log_capture.h"
#include "runtime/session.h"

namespace {

using auralis::generation_budget;
using auralis::subsampled_length;

// The regular rows amount to 12 tokens per second of audio, rounded down: 250 frames of 80 ms are
// 20 s, giving 240. No frames give no budget, an unusable frame duration (zero, negative, NaN)
// falls back to the frame count, and a huge product saturates at the int32 maximum instead of
// overflowing.
TEST(EncDecHelpers, GenerationBudgetTable) {
    struct Case {
        int32_t t_enc;
        double frame_ms;
        int32_t want;
    } cases[] = {
        {0, 80.0, 0},
        {-3, 80.0, 0},
        {100, 0.0, 100},
        {100, -1.0, 100},
        {100, std::nan(""), 100},
        {250, 80.0, 240},  // 20 s of audio
        {1, 80.0, 0},      // 0.96 truncated
        {std::numeric_limits<int32_t>::max(), 1e6, std::numeric_limits<int32_t>::max()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(generation_budget(c.t_enc, c.frame_ms), c.want) << c.t_enc << " frames of " << c.frame_ms << " ms";
    }
}

// The direction of rounding depends on the factor: with 8 the results round up (9 gives 2, 513
// gives 65), while the rows for 6 and 3 round down (1001 / 6 gives 166, 10 / 3 gives 3). A length
// or factor of zero or less gives 0.
TEST(EncDecHelpers, SubsampledLengthTable) {
    struct Case {
        int32_t n, factor, want;
    } cases[] = {
        {1001, 8, 126}, {1001, 6, 166}, {1, 8, 1},  {8, 8, 1},   {9, 8, 2},    {10, 3, 3},   {5, 1, 5},
        {0, 8, 0},      {-5, 8, 0},     {16, 0, 0}, {16, -2, 0}, {512, 8, 64}, {513, 8, 65},
    };
    for (const Case& c : cases) EXPECT_EQ(subsampled_length(c.n, c.factor), c.want) << c.n << " / " << c.factor;
}

// A step that answers from a script; running past its end fails the test.
struct ScriptedStep {
    std::deque<int32_t> answers;
    std::vector<std::pair<int32_t, int32_t>> fed;  // (token, n_past) per call
    int32_t fail_at = -1;                          // the call (from 0) that fails with 8
    auralis::GreedyStepFn fn() {
        // The function captures this, so the ScriptedStep must outlive it, and calls consume the
        // script held here.
        return [this](int32_t token, int32_t n_past, int32_t& next) {
            // Recorded before any outcome is chosen, so a failing call also shows up in fed, and
            // size - 1 is the index of the current call. The default fail_at of -1 matches no
            // call.
            fed.push_back({token, n_past});
            if (int32_t(fed.size()) - 1 == fail_at) return AURALIS_STATUS_BACKEND_ERROR;
            if (answers.empty()) {
                ADD_FAILURE() << "step called past the script";
                // An error status ends the loop here, where an invented token could keep it
                // running.
                return AURALIS_STATUS_BACKEND_ERROR;
            }
            next = answers.front();
            answers.pop_front();
            return AURALIS_STATUS_OK;
        };
    }
};

constexpr int32_t kEos = 2;

// The defaults leave 990 positions after the prompt, so the budget is what binds unless a test
// lowers cap. The first token is fed at n_past.
auralis::GreedyLimits limits(int32_t budget, int32_t cap = 1000, int32_t n_past = 10) {
    return {kEos, budget, n_past, cap, "test run"};
}

struct Decode {
    auralis_status status;
    std::vector<int32_t> tokens;
    bool truncated, repetition, aborted;
};

// Each call uses a new session, so flags cannot leak between runs; they are copied out because the
// session ends with this function.
Decode decode(int32_t first, const auralis::GreedyLimits& l, ScriptedStep& step, bool abort = false) {
    auralis_session session;
    // The unary plus turns the lambda into a plain function pointer, which gives the conditional a
    // common type with nullptr.
    session.abort_cb = abort ? +[](void*) { return true; } : nullptr;
    Decode d;
    d.status = auralis::greedy_decode(session, first, l, step.fn(), d.tokens);
    d.truncated = session.truncated;
    d.repetition = session.repetition;
    d.aborted = session.aborted;
    return d;
}

TEST(EncDecGreedyLoop, EndOfStreamFirstGivesNothingAndNoStep) {
    ScriptedStep step;
    // The first token comes from the caller, not from a step, so the loop has to test it for
    // end-of-stream before feeding anything.
    const Decode d = decode(kEos, limits(512), step);
    EXPECT_EQ(d.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(d.tokens.empty());
    EXPECT_FALSE(d.truncated);
    EXPECT_TRUE(step.fed.empty());
}

TEST(EncDecGreedyLoop, EndOfStreamAtStepKFeedsEachTokenAtItsPosition) {
    ScriptedStep step{{11, 12, kEos}};
    const Decode d = decode(10, limits(512), step);
    EXPECT_EQ(d.status, AURALIS_STATUS_OK);
    EXPECT_EQ(d.tokens, (std::vector<int32_t>{10, 11, 12}));
    EXPECT_FALSE(d.truncated);
    // Token 10 goes in at position 10 and yields 11, and so on until 12 yields end-of-stream,
    // which is neither stored nor fed. Tokens equal positions only because both start at 10 here.
    const std::vector<std::pair<int32_t, int32_t>> fed{{10, 10}, {11, 11}, {12, 12}};
    EXPECT_EQ(step.fed, fed);
}

TEST(EncDecGreedyLoop, BudgetAndCapStopsAreTruncations) {
    log_capture::LogCapture logs;
    {
        // The script is longer than the budget, so the stop has to come from the limit and not
        // from running out of answers.
        ScriptedStep step{{11, 12, 13, 14}};
        const Decode d = decode(10, limits(3), step);  // the first token counts
        EXPECT_EQ(d.tokens, (std::vector<int32_t>{10, 11, 12}));
        EXPECT_TRUE(d.truncated);
        EXPECT_FALSE(d.repetition);
    }
    EXPECT_TRUE(logs.has(auralis::kLogWarning, "test run: output truncated at 3 tokens"));
    {
        ScriptedStep step{{11, 12, 13, 14}};
        // With cap 12 the steps at positions 10 and 11 return 11 and 12. Token 12 is kept although
        // no position is left to feed it, so there are three tokens from two steps.
        const Decode d = decode(10, limits(512, /*cap=*/12), step);  // positions 10 and 11 fit
        EXPECT_EQ(d.tokens, (std::vector<int32_t>{10, 11, 12}));
        EXPECT_TRUE(d.truncated);
        EXPECT_EQ(step.fed.size(), 2u);
    }
    {
        // The script is empty, so even one step would fail the test.
        ScriptedStep step;
        const Decode d = decode(10, limits(1), step);  // room for the first token only
        EXPECT_EQ(d.tokens, std::vector<int32_t>{10});
        EXPECT_TRUE(d.truncated);
    }
}

TEST(EncDecGreedyLoop, BudgetStopDropsTheRepeatsOfABlock) {
    ScriptedStep step;
    for (int i = 0; i < 40; ++i) step.answers.push_back(7);
    // The first 7 and 39 answers fill the budget of 40. The budget ended the run, so repetition
    // stays false, yet the repeats are still trimmed.
    const Decode d = decode(7, limits(40), step);
    EXPECT_TRUE(d.truncated);
    EXPECT_FALSE(d.repetition);
    EXPECT_EQ(d.tokens, std::vector<int32_t>{7});  // 40 copies of one token, one kept
}

TEST(EncDecGreedyLoop, RepetitionStopsWithOneCopyKept) {
    log_capture::LogCapture logs;
    ScriptedStep step;
    // Even answers are 21 and odd ones 20, so after the first token 20 the output alternates 20,
    // 21, 20, 21.
    for (int i = 0; i < 300; ++i) step.answers.push_back(i % 2 == 0 ? 21 : 20);
    const Decode d = decode(20, limits(512), step);
    EXPECT_EQ(d.status, AURALIS_STATUS_OK);
    EXPECT_TRUE(d.truncated);
    EXPECT_TRUE(d.repetition);
    EXPECT_EQ(d.tokens, (std::vector<int32_t>{20, 21}));
    // Neither the budget of 512 nor the 300 answers can explain a stop this early, so it must come
    // from the repetition check.
    EXPECT_LT(step.fed.size(), 100u);
    EXPECT_TRUE(logs.has("test run: output began repeating a 2-token block"));
}

TEST(EncDecGreedyLoop, AbortAndFailingStepKeepThePartialText) {
    {
        ScriptedStep step{{11}};
        // The abort is seen before the first step: the script stays untouched, but the token
        // already chosen is kept.
        const Decode d = decode(10, limits(512), step, /*abort=*/true);
        EXPECT_EQ(d.status, AURALIS_STATUS_ABORTED);
        EXPECT_TRUE(d.aborted);
        EXPECT_EQ(d.tokens, std::vector<int32_t>{10});
        EXPECT_TRUE(step.fed.empty());
    }
    {
        ScriptedStep step{{11, 12, 13}};
        // Calls 0 and 1 deliver 11 and 12; call 2, which feeds 12, fails, so 13 is not delivered
        // and the three earlier tokens survive.
        step.fail_at = 2;
        const Decode d = decode(10, limits(512), step);
        EXPECT_EQ(d.status, AURALIS_STATUS_BACKEND_ERROR);
        EXPECT_EQ(d.tokens, (std::vector<int32_t>{10, 11, 12}));
    }
}

}  // namespace
