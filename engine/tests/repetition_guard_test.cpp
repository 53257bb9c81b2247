// The repetition guard: where find_repetition starts to fire for each block
// length under both configurations, the trimming to one copy, the per-step
// and budget-stop uses with their messages, and a run hook that follows the
// decoder contract, seen through the public getters.
#include "runtime/repetition_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "auralis.h"
#include "fake_architecture.h"
#include "log_capture.h"

namespace {

using auralis::find_repetition;
using auralis::RepetitionConfig;

// `prefix` distinct ids, then `copies` copies of a block of `block` distinct ids.
std::vector<int32_t> looping(int32_t prefix, int32_t block, int32_t copies) {
    // Prefix ids start at 9000 and block ids at 100, so the two cannot meet at the lengths used
    // here. With block or copies 0 only the prefix remains, which serves as text without
    // repetition.
    std::vector<int32_t> tokens(static_cast<size_t>(prefix));
    std::iota(tokens.begin(), tokens.end(), 9000);
    for (int32_t c = 0; c < copies; ++c) {
        for (int32_t j = 0; j < block; ++j) tokens.push_back(100 + j);
    }
    return tokens;
}

int32_t find(const std::vector<int32_t>& tokens, const RepetitionConfig& config) {
    return find_repetition(tokens.data(), static_cast<int32_t>(tokens.size()), config);
}

// Short blocks must fill a minimum span: per step, 64 copies of 1 token, 32 of 2 or 8 of 8 all
// make 64 tokens. Longer blocks need a minimum number of copies instead. At the budget stop the
// change lies between 10 and 11: three blocks of 10 make 30 tokens and do not fire, three of 11
// make 33 and do.
TEST(FindRepetition, FiresAtTheCopyCountOfEachBlockLength) {
    const struct {
        const char* config_name;
        RepetitionConfig config;
        int32_t block;
        int32_t copies;  // the fewest copies that fire
    } cases[] = {
        {"per-step", auralis::kRepetitionPerStep, 1, 64},       {"per-step", auralis::kRepetitionPerStep, 2, 32},
        {"per-step", auralis::kRepetitionPerStep, 8, 8},        {"per-step", auralis::kRepetitionPerStep, 16, 8},
        {"per-step", auralis::kRepetitionPerStep, 24, 8},       {"per-step", auralis::kRepetitionPerStep, 48, 4},
        {"per-step", auralis::kRepetitionPerStep, 64, 4},       {"per-step", auralis::kRepetitionPerStep, 128, 4},
        {"budget-stop", auralis::kRepetitionBudgetStop, 1, 32}, {"budget-stop", auralis::kRepetitionBudgetStop, 10, 4},
        {"budget-stop", auralis::kRepetitionBudgetStop, 11, 3}, {"budget-stop", auralis::kRepetitionBudgetStop, 256, 3},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.config_name) + " block " + std::to_string(c.block);
        // Zero here also means that no other block length fires on the same tokens, for example a
        // multiple of the real one.
        EXPECT_EQ(find(looping(5, c.block, c.copies - 1), c.config), 0) << what << ", one copy short";
        EXPECT_EQ(find(looping(5, c.block, c.copies), c.config), c.block) << what;
        // Without a prefix the input is exactly as long as the span that must be examined, which
        // tests the lower limit of the length.
        EXPECT_EQ(find(looping(0, c.block, c.copies), c.config), c.block) << what << ", no prefix";
    }
}

TEST(FindRepetition, EdgeCases) {
    const std::vector<int32_t> same(64, 7);
    // 64 equal tokens are also 32 equal pairs, and both reach their limit. The shorter block has
    // to win, or trimming would leave two tokens instead of one.
    EXPECT_EQ(find(same, auralis::kRepetitionPerStep), 1) << "period 1 and 2: the shortest block wins";
    std::vector<int32_t> broken = looping(0, 1, 64);
    broken[1] = 8;  // inside the examined span
    EXPECT_EQ(find(broken, auralis::kRepetitionPerStep), 0);
    std::vector<int32_t> early = looping(0, 1, 64);
    early.insert(early.begin(), 8);  // before the span: the tail still loops
    EXPECT_EQ(find(early, auralis::kRepetitionPerStep), 1);
    EXPECT_EQ(find({}, auralis::kRepetitionPerStep), 0);
    // A negative length counts as empty even though the pointer is valid.
    EXPECT_EQ(find_repetition(same.data(), -1, auralis::kRepetitionPerStep), 0);
    RepetitionConfig no_blocks = auralis::kRepetitionPerStep;
    no_blocks.max_block = 0;
    EXPECT_EQ(find(same, no_blocks), 0);
    std::vector<int32_t> counting(600);
    std::iota(counting.begin(), counting.end(), 0);
    EXPECT_EQ(find(counting, auralis::kRepetitionBudgetStop), 0) << "text with no repetition";
}

// The function returns how many tokens to keep and leaves the tokens alone. It takes off the last
// block while the block before it is equal. For 1 2 1 2 1 and block 2, the last two blocks are
// both 2 1, so one goes; the 3 tokens left are less than two blocks, and it stops. A block length
// of 0 or less keeps everything.
TEST(TrimRepeats, LeavesOneCopyOfTheBlock) {
    const struct {
        const char* what;
        std::vector<int32_t> tokens;
        int32_t block;
        int32_t kept;
    } cases[] = {
        {"pairs after a prefix", {5, 1, 2, 1, 2, 1, 2}, 2, 3},
        {"single token", {7, 7, 7, 7}, 1, 1},
        {"fewer than two blocks", {1, 2, 3}, 2, 3},
        {"last two blocks differ", {1, 2, 3, 1, 2, 4}, 3, 6},
        {"block 0", {7, 7, 7}, 0, 3},
        {"negative block", {7, 7, 7}, -2, 3},
        {"empty", {}, 1, 0},
        {"period 2 shifted by one", {1, 2, 1, 2, 1}, 2, 3},
        {"a different last token", {1, 2, 1, 2, 3}, 2, 5},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(auralis::trim_repeats(c.tokens.data(), static_cast<int32_t>(c.tokens.size()), c.block), c.kept)
            << c.what;
    }
}

// Here `after` is the expected content and `block` the length named in the message. 64 copies
// behind a prefix of 3 shrink from 67 tokens to 4: the prefix and one copy.
TEST(RepetitionGuard, PerStepUseCutsAndSaysSo) {
    const struct {
        const char* what;
        std::vector<int32_t> tokens;
        bool fires;
        std::vector<int32_t> after;
        int32_t block;
    } cases[] = {
        {"63 copies", looping(3, 1, 63), false, looping(3, 1, 63), 0},
        {"64 copies", looping(3, 1, 64), true, looping(3, 1, 1), 1},
        {"32 pairs keep the prefix", looping(4, 2, 32), true, looping(4, 2, 1), 2},
        {"31 pairs", looping(4, 2, 31), false, looping(4, 2, 31), 0},
        {"no repetition", looping(200, 0, 0), false, looping(200, 0, 0), 0},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so the line count below covers one call only.
        log_capture::LogCapture log;
        // The guard shortens the vector in place, so it works on a copy and the case stays as
        // written.
        std::vector<int32_t> tokens = c.tokens;
        EXPECT_EQ(auralis::repetition_guard(tokens, "test decode", auralis::kLogWarning), c.fires) << c.what;
        EXPECT_EQ(tokens, c.after) << c.what;
        if (!c.fires) {
            EXPECT_TRUE(log.lines().empty()) << c.what;
            continue;
        }
        const std::string expected = "test decode: output began repeating a " + std::to_string(c.block) +
                                     "-token block; decode stopped with the repeats dropped (" +
                                     std::to_string(c.after.size()) +
                                     " tokens kept). The transcript may be incomplete.";
        ASSERT_EQ(log.lines().size(), 1u) << c.what;
        EXPECT_EQ(log.lines()[0].level, auralis::kLogWarning) << c.what;
        EXPECT_EQ(log.lines()[0].text, expected) << c.what;
    }
}

// The first two inputs have 40 repeated tokens, too few for the per-step limits, and are caught
// only by the configuration for the budget stop. Of 2 + 40 tokens in the second case, 12 stay and
// 30 are dropped. A null message means that nothing may be logged.
TEST(RepetitionGuard, BudgetStopTrimUsesTheWiderConfiguration) {
    const struct {
        const char* what;
        std::vector<int32_t> tokens;
        int32_t dropped;
        const char* message;
    } cases[] = {
        {"40 identical tokens", std::vector<int32_t>(40, 3), 39,
         "budget: dropped 39 tokens of a repeating 1-token block at the budget stop"},
        {"a 10-token block 4 times", looping(2, 10, 4), 30,
         "budget: dropped 30 tokens of a repeating 10-token block at the budget stop"},
        {"31 identical tokens", std::vector<int32_t>(31, 3), 0, nullptr},
        {"no repetition", looping(50, 0, 0), 0, nullptr},
    };
    for (const auto& c : cases) {
        log_capture::LogCapture log;
        std::vector<int32_t> tokens = c.tokens;
        EXPECT_EQ(auralis::trim_repeats_at_budget_stop(tokens, "budget"), c.dropped) << c.what;
        EXPECT_EQ(tokens.size() + static_cast<size_t>(c.dropped), c.tokens.size()) << c.what;
        // Together with the size check above, this shows that tokens are removed from the end only
        // and none is altered.
        EXPECT_TRUE(std::equal(tokens.begin(), tokens.end(), c.tokens.begin())) << "a prefix is kept: " << c.what;
        if (c.message == nullptr) {
            EXPECT_TRUE(log.lines().empty()) << c.what;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.what;
            EXPECT_EQ(log.lines()[0].level, auralis::kLogWarning) << c.what;
            EXPECT_EQ(log.lines()[0].text, c.message) << c.what;
        }
    }
}

// A greedy "decoder" over a scripted token stream that keeps the decoder
// contract: the per-step guard after each token, the budget-stop trim, and
// the soft status with the partial result kept.
struct Script {
    std::vector<int32_t> stream;  // what the model would emit, end-of-stream included
    int32_t budget = 0;
};
// Must differ from the ids in the scripts, which are 10 to 13, from 100 on and from 9000 on, or a
// script would end early.
constexpr int32_t kEos = 2;

// The run hook is a plain function without an argument for test data, so the test hands it the
// script through this shared object, set before each run.
Script& script() {
    static Script instance;
    return instance;
}

// Collects the ids first and publishes them to the session only after any trimming, so that tokens
// and text agree. It leaves the loop in one of three ways: end-of-stream, the guard, or the budget
// or stream running out. The flags it sets decide the status it returns.
auralis_status scripted_run(auralis_session* session, const float*, int32_t, const auralis_run_params*) {
    std::vector<int32_t> output;
    bool ended = false;
    for (int32_t id : script().stream) {
        // Checked before the next id is looked at, so an output that has just filled the budget
        // counts as truncated even if end-of-stream would come next.
        if (static_cast<int32_t>(output.size()) == script().budget) break;
        if (id == kEos) {
            ended = true;
            break;
        }
        output.push_back(id);
        // Asked after every token, so a loop is cut at the first moment it reaches the limit: with
        // 2 prefix tokens and 80 copies, at token 66, leaving 3. Both flags are set, and the
        // status then reports the repetition.
        if (auralis::repetition_guard(output, "scripted run", auralis::kLogWarning)) {
            session->truncated = session->repetition = true;
            break;
        }
    }
    // Covers the budget and a script that runs out without end-of-stream. It is skipped after the
    // guard has fired, which has already trimmed the output. The truncated flag is set whether or
    // not the trim finds a loop.
    if (!ended && !session->repetition) {
        session->truncated = true;
        auralis::trim_repeats_at_budget_stop(output, "scripted run");
    }
    for (int32_t id : output) {
        auralis_token token;
        token.id = id;
        token.text = "t" + std::to_string(id);
        session->tokens.push_back(token);
        session->text += (session->text.empty() ? "" : " ") + token.text;
    }
    session->timestamps = AURALIS_TIMESTAMPS_TOKEN;
    // Set after a soft stop as well, so that the getters can read the partial result.
    session->valid = true;
    return auralis::stop_status(*session);
}

const auralis::arch_ops kScripted{
    .name = "scripted_asr",
    .load_model = &fake::load,
    .init_context = &fake::init_context,
    .run = &scripted_run,
};
const auralis::arch_ops* const kScriptedRecords[] = {&kScripted};

// The table is installed by a member, so it is in place before SetUp loads the model and is still
// there when TearDown frees session and model. table_ must stay declared before scope_, since
// members are initialized in that order and scope_ is built from it.
class SoftStatusTest : public fake::FakeArchTest {
protected:
    void SetUp() override {
        model_ = load_ok(write_model("scripted.gguf", "scripted_asr"));
        ASSERT_NE(model_, nullptr);
        ASSERT_EQ(auralis_session_init(model_, nullptr, &session_), AURALIS_STATUS_OK);
    }
    void TearDown() override {
        // The session was made from the model, so it is freed first.
        auralis_session_free(session_);
        auralis_model_free(model_);
    }
    auralis_status run() { return auralis_run(session_, pcm_.data(), static_cast<int32_t>(pcm_.size()), nullptr); }

    auralis::ArchTable table_{std::span<const auralis::arch_ops* const>(kScriptedRecords)};
    auralis::ScopedArchTable scope_{table_};
    auralis_model* model_ = nullptr;
    auralis_session* session_ = nullptr;
    std::vector<float> pcm_ = std::vector<float>(160, 0.0f);
};

std::vector<int32_t> with_eos(std::vector<int32_t> tokens) {
    tokens.push_back(kEos);
    return tokens;
}

// All cases share one session, so they also check that a run starts clean: the hook appends to
// text and tokens, and a repetition flag left from the second case would change the outcome of the
// third.
TEST_F(SoftStatusTest, PartialResultsStayReadable) {
    const struct {
        const char* what;
        Script script;
        auralis_status status;
        const char* text;
    } cases[] = {
        {"ends normally", {with_eos({10, 11, 12}), 100}, AURALIS_STATUS_OK, "t10 t11 t12"},
        {"loops until the guard stops it",
         {with_eos(looping(2, 1, 80)), 200},
         AURALIS_STATUS_OUTPUT_REPETITION,
         "t9000 t9001 t100"},
        {"budget stop without a loop", {with_eos({10, 11, 12, 13}), 3}, AURALIS_STATUS_OUTPUT_TRUNCATED, "t10 t11 t12"},
        {"budget stop trims a loop", {looping(1, 1, 40), 41}, AURALIS_STATUS_OUTPUT_TRUNCATED, "t9000 t100"},
    };
    log_capture::LogCapture log;
    for (const auto& c : cases) {
        script() = c.script;
        EXPECT_EQ(run(), c.status) << c.what;
        EXPECT_STREQ(auralis_result_text(session_), c.text) << c.what;
        EXPECT_EQ(auralis_result_timestamps(session_), AURALIS_TIMESTAMPS_TOKEN) << c.what;
        const int32_t n_tokens = auralis_result_n_tokens(session_);
        // Token texts contain no spaces and are joined by one, so the expected count is the number
        // of spaces plus one: 3 for "t10 t11 t12".
        EXPECT_EQ(n_tokens, static_cast<int32_t>(std::count(c.text, c.text + std::strlen(c.text), ' ') + 1)) << c.what;
        auralis_token_info last;
        auralis_token_info_init(&last);
        ASSERT_EQ(auralis_result_get_token(session_, n_tokens - 1, &last), AURALIS_STATUS_OK);
        ASSERT_NE(last.text, nullptr);
        EXPECT_TRUE(std::string(c.text).ends_with(last.text)) << c.what;
    }
}

}  // namespace
