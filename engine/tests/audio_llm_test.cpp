// The audio-LLM kit: cache sizes, the kept cache, the audio rows put into a
// prompt, and the greedy loop driven by scripted steps (end-of-stream, the
// budget, a repetition, a full window and its growth, abort, a failing
// step).
#include "family/audio_llm/audio_llm.h"

#include <gtest/gtest.h>

#include <vector>

#include "blocks/causal_lm/kv_cache.h"
#include "causal_lm_fixture.h"
#include "log_capture.h"
#include "runtime/repetition_guard.h"

namespace {

// Checks the single-clip helpers and then the greedy loop without any real model. Cache and
// audio-row tests run small tensors on the CPU and compare whole buffers. The loop tests replace
// the decoder by a Script that hands out prepared tokens and records what it was fed and at which
// position, so a test knows exactly how many steps ran. The loop reports in two ways: its return
// value carries aborts and failures, while an ordinary stop returns OK and leaves its reason in
// the session.
TEST(AudioLlmKit, CachePositionsArePowersOfTwoFrom1024UpToTheCap) {
    struct Case {
        int32_t need, cap, want;
    };
    // The need is rounded up to a power of two, at least 1024, and then held to the cap: 3000
    // becomes 4096 under a cap of 8192, but 3000 under a cap of 3000. The cap also wins over the
    // minimum, so 100 under 300 gives 300, and a cap of 0 gives 0 rather than no limit.
    for (const Case& c : std::vector<Case>{{1, 2048, 1024},
                                           {1024, 2048, 1024},
                                           {1025, 2048, 2048},
                                           {3000, 8192, 4096},
                                           {3000, 3000, 3000},
                                           {100, 300, 300},
                                           {5000, 0, 0}}) {
        EXPECT_EQ(auralis::lm_kv_positions(c.need, c.cap), c.want) << c.need << " of " << c.cap;
    }
}

// Unlike the batched cache, this one is kept when it is larger than asked for: a request for 1024
// leaves the 2048 positions in place, and only 4096 forces a new one. Reuse must still zero the
// contents and reset n_used, which is why both are made nonzero first.
TEST(AudioLlmKit, KeepsALargeEnoughCacheClearedAndMakesASmallOneAnew) {
    CpuBackend cpu;
    auralis::LmKvCache cache;
    ASSERT_TRUE(auralis::kv_init(cache, cpu.get(), 2048, 1, 8, 2, 1));
    const std::vector<float> ones(size_t(ggml_nelements(cache.k)), 1.0f);
    GraphRunner::set_values(cache.k, ones);
    cache.n_used = cache.n_valid = 17;
    ggml_tensor* kept = cache.k;
    ASSERT_TRUE(auralis::ensure_lm_kv(cache, cpu.get(), 1024, 1, 8, 2, 1));
    EXPECT_EQ(cache.k, kept);
    EXPECT_EQ(cache.n_ctx, 2048);
    EXPECT_EQ(cache.n_used, 0);
    EXPECT_EQ(GraphRunner::values_of(cache.k), std::vector<float>(ones.size(), 0.0f));
    ASSERT_TRUE(auralis::ensure_lm_kv(cache, cpu.get(), 4096, 1, 8, 2, 1));
    EXPECT_EQ(cache.n_ctx, 4096);
    EXPECT_EQ(ggml_nelements(cache.k), int64_t{4096} * 8 * 2);
    auralis::kv_cache_free(cache);
}

// The prompt must have exactly prefix + audio + suffix rows. The cases include an empty prefix, an
// empty suffix and a prompt of audio alone, where a slice of text has no rows.
TEST(AudioLlmKit, AudioRowsReplaceThePlaceholdersOnly) {
    struct Case {
        int32_t prefix, audio, suffix;
    };
    for (const Case& c : std::vector<Case>{{3, 2, 4}, {0, 3, 2}, {2, 3, 0}, {0, 4, 0}}) {
        SCOPED_TRACE(testing::Message() << c.prefix << " + " << c.audio << " + " << c.suffix);
        const int64_t h = 4, T = c.prefix + c.audio + c.suffix;
        GraphRunner runner;
        const std::vector<float> text = random_values(size_t(h * T), 1), audio = random_values(size_t(h * c.audio), 2);
        ggml_tensor* x =
            auralis::inject_audio_rows(runner.ctx(), runner.input(GGML_TYPE_F32, {h, T}, text),
                                       runner.input(GGML_TYPE_F32, {h, c.audio}, audio), c.prefix, c.suffix, "test");
        ASSERT_NE(x, nullptr);
        std::vector<float> want = text;
        // Rows are stored one after another, so the audio starts at value prefix * h. With a
        // prefix of 3, two audio rows and h = 4, values 12 to 19 are replaced and the rest stays
        // text.
        std::copy(audio.begin(), audio.end(), want.begin() + c.prefix * h);
        EXPECT_EQ(runner.run_one(x), want);
    }
    GraphRunner runner;
    log_capture::LogCapture log;
    // 3 + 2 + 2 makes 7 rows against a prompt of 6, so the call must return null and log an error
    // instead of building a graph.
    EXPECT_EQ(auralis::inject_audio_rows(runner.ctx(), runner.input(GGML_TYPE_F32, {4, 6}, random_values(24, 1)),
                                         runner.input(GGML_TYPE_F32, {4, 2}, random_values(8, 2)), 3, 2, "test"),
              nullptr);
    EXPECT_TRUE(log.has(auralis::kLogError, "test: audio rows do not fit the prompt")) << log.all();
}

// The other scripted tokens avoid this value, so a decode meets end-of-stream only where a script
// places it.
constexpr int32_t kEos = 2;

// Steps that answer from a script and record what they were fed.
struct Script {
    std::vector<int32_t> answers;
    std::vector<int32_t> fed;
    std::vector<int32_t> positions;
    // The returned function captures this, so the Script must stay alive and in place for as long
    // as the decode uses it.
    auralis::LmStepFn step() {
        return [this](int32_t token, int32_t position, int32_t& next) {
            fed.push_back(token);
            positions.push_back(position);
            // The token was already recorded above, so the n-th call reads the n-th answer. A step
            // beyond the script makes at() throw, which exposes a loop that runs too long.
            next = answers.at(fed.size() - 1);
            return AURALIS_STATUS_OK;
        };
    }
};

// Position is where the first fed token goes and n_kv is the end of the window. The script is
// taken by reference because the step keeps pointing at it.
auralis::LmGreedyDecode limits(int32_t budget, int32_t position, int32_t n_kv, Script& script) {
    auralis::LmGreedyDecode d;
    d.eos_id = kEos;
    d.budget = budget;
    d.position = position;
    d.n_kv = n_kv;
    d.tag = "test run";
    d.truncated_detail = "the budget ran out.";
    d.step = script.step();
    return d;
}

TEST(AudioLlmGreedyDecode, StopsAtEndOfStreamTheBudgetTheWindowOrARepetition) {
    std::vector<int32_t> counting, cycling;
    for (int32_t i = 0; i < 300; ++i) counting.push_back(10 + i);
    // Repeats 20, 21, 22. The repetition case starts with token 20 and skips the first answer, so
    // the output is an unbroken cycle, of which a single copy must remain.
    for (int32_t i = 0; i < 300; ++i) cycling.push_back(20 + i % 3);
    struct Case {
        const char* what;
        int32_t first, budget, n_kv;
        std::vector<int32_t> answers;
        std::vector<int32_t> tokens;
        auralis_status status;
        const char* line;
    };
    // The first token counts as output: a budget of 4 allows three steps after token 5. In the
    // window case decoding starts at position 100 with n_kv = 102, so steps run at 100 and 101 and
    // leave three tokens. If the first token is already end-of-stream no step may run at all, and
    // the empty script would throw if one did.
    const std::vector<Case> cases = {
        {"end-of-stream first", kEos, 10, 1024, {}, {kEos}, AURALIS_STATUS_OK, nullptr},
        {"end-of-stream later", 5, 10, 1024, {6, kEos}, {5, 6, kEos}, AURALIS_STATUS_OK, nullptr},
        {"the budget",
         5,
         4,
         1024,
         counting,
         {5, 10, 11, 12},
         AURALIS_STATUS_OUTPUT_TRUNCATED,
         "test run: output truncated at 4 tokens — the budget ran out."},
        {"the window",
         5,
         100,
         102,
         counting,
         {5, 10, 11},
         AURALIS_STATUS_OUTPUT_TRUNCATED,
         "test run: output truncated at 3 tokens"},
        {"a repetition",
         20,
         256,
         1024,
         std::vector<int32_t>(cycling.begin() + 1, cycling.end()),
         {20, 21, 22},
         AURALIS_STATUS_OUTPUT_REPETITION,
         "test run: output began repeating a 3-token block"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auralis_session session;
        Script script{c.answers, {}, {}};
        std::vector<int32_t> tokens;
        log_capture::LogCapture log;
        ASSERT_EQ(auralis::lm_greedy_decode(session, c.first, limits(c.budget, 100, c.n_kv, script), tokens),
                  AURALIS_STATUS_OK);
        EXPECT_EQ(tokens, c.tokens);
        EXPECT_EQ(auralis::stop_status(session), c.status);
        if (c.line != nullptr) {
            EXPECT_TRUE(log.has(auralis::kLogWarning, c.line)) << log.all();
        }
        for (size_t i = 0; i < script.positions.size(); ++i) EXPECT_EQ(script.positions[i], 100 + int32_t(i));
        if (!script.fed.empty()) {
            EXPECT_EQ(script.fed[0], c.first);
        }
    }
}

TEST(AudioLlmGreedyDecode, TrimsARepeatingTailAtTheBudgetStop) {
    // A 10-token block four times: too short a tail for the per-step guard,
    // long enough for the budget-stop rule.
    std::vector<int32_t> answers;
    // The first token is 30 and the answers go on with 31 to 39, then 30 again. One plus 39 tokens
    // fill the budget of 40 with four whole blocks; three are dropped and 10 tokens stay. The stop
    // still counts as truncation, not as a repetition.
    for (int32_t i = 0; i < 39; ++i) answers.push_back(30 + (i + 1) % 10);
    auralis_session session;
    Script script{answers, {}, {}};
    std::vector<int32_t> tokens;
    log_capture::LogCapture log;
    ASSERT_EQ(auralis::lm_greedy_decode(session, 30, limits(40, 0, 1024, script), tokens), AURALIS_STATUS_OK);
    EXPECT_EQ(tokens.size(), 10u);
    EXPECT_TRUE(session.truncated);
    EXPECT_FALSE(session.repetition);
    EXPECT_TRUE(log.has(auralis::kLogWarning, "test run: dropped 30 tokens of a repeating 10-token block"))
        << log.all();
}

// The window starts at 4 and doubles whenever the next position reaches its end, so the callback
// is asked at 4, 8 and 16, and 32 then suffices. The 21 answers after the first token make 22
// tokens. The observer sees the answers but not the first token, which no step produced.
TEST(AudioLlmGreedyDecode, AWindowCallbackMayGrowTheWindowOrEndTheDecode) {
    std::vector<int32_t> counting;
    for (int32_t i = 0; i < 20; ++i) counting.push_back(10 + i);
    counting.push_back(kEos);
    auralis_session session;
    Script script{counting, {}, {}};
    auralis::LmGreedyDecode d = limits(100, 0, 4, script);
    std::vector<int32_t> asked;
    d.grow_window = [&asked](int32_t position, int32_t& n_kv) {
        asked.push_back(position);
        n_kv *= 2;
        return AURALIS_STATUS_OK;
    };
    std::vector<int32_t> observed;
    d.observer = [&observed](int32_t step, int32_t position, int32_t token) {
        EXPECT_EQ(step, position);
        observed.push_back(token);
    };
    std::vector<int32_t> tokens;
    ASSERT_EQ(auralis::lm_greedy_decode(session, 1, d, tokens), AURALIS_STATUS_OK);
    EXPECT_EQ(tokens.size(), 22u);
    EXPECT_EQ(tokens.back(), kEos);
    EXPECT_EQ(asked, (std::vector<int32_t>{4, 8, 16}));
    EXPECT_EQ(observed, std::vector<int32_t>(tokens.begin() + 1, tokens.end()));
    EXPECT_FALSE(session.truncated);

    // A failing callback ends the decode with its own status. Steps at positions 0 to 3 have run
    // by then, so the first token and four answers remain, replacing the 22 tokens of the earlier
    // run.
    d.grow_window = [](int32_t, int32_t&) { return AURALIS_STATUS_OUT_OF_MEMORY; };
    Script again{counting, {}, {}};
    // A fresh script is needed because the first one has handed out all its answers.
    d.step = again.step();
    EXPECT_EQ(auralis::lm_greedy_decode(session, 1, d, tokens), AURALIS_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(tokens.size(), 5u);
}

TEST(AudioLlmGreedyDecode, AbortAndAFailingStepEndTheDecodeWithTheirStatus) {
    struct Counter {
        int asked = 0;
    } counter;
    auralis_session session;
    session.abort_user_data = &counter;
    // Returns true on the third call. Two steps have run by then, so the tokens are the first one
    // plus two answers, and they stay available after the abort.
    session.abort_cb = [](void* data) { return ++static_cast<Counter*>(data)->asked == 3; };
    Script script{{6, 7, 8, 9, kEos}, {}, {}};
    std::vector<int32_t> tokens;
    EXPECT_EQ(auralis::lm_greedy_decode(session, 5, limits(10, 0, 1024, script), tokens), AURALIS_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(tokens, (std::vector<int32_t>{5, 6, 7}));

    auralis_session failing;
    auralis::LmGreedyDecode d = limits(10, 0, 1024, script);
    // The first token is stored before any step runs, so it is all that remains when the very
    // first step fails.
    d.step = [](int32_t, int32_t, int32_t&) { return AURALIS_STATUS_BACKEND_ERROR; };
    EXPECT_EQ(auralis::lm_greedy_decode(failing, 5, d, tokens), AURALIS_STATUS_BACKEND_ERROR);
    EXPECT_EQ(tokens, std::vector<int32_t>{5});
}

}  // namespace
