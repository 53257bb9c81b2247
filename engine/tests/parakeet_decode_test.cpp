// Greedy decoding of the three Parakeet heads: the loops against a plain
// reference decoder on scripted logits, the edge cases of the symbol limits,
// budgets and caps, the CTC collapse, the confidence, and the predictor and
// joint graphs against a double-precision reference on random weights.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "arch/parakeet/greedy_loops.h"
#include "arch/parakeet/parakeet_model.h"
#include "arch/parakeet/transducer_graphs.h"
#include "log_capture.h"
#include "parakeet_fixture.h"
#include "runtime/tensor_binding.h"

namespace {

using auralis::DecodedToken;
using auralis::GreedySettings;

// Logits as a function of (frame, number of predictor steps so far).
using LogitFn = std::function<std::vector<float>(int32_t t, int32_t steps)>;

// This stands in for the predictor and joint graphs, so the loops can be tested without a model.
// It answers from the script and records the calls, which lets a test check the joint evaluations,
// the frames asked for and the tokens fed back.
class ScriptedSteps : public auralis::TransducerSteps {
public:
    explicit ScriptedSteps(LogitFn fn) : fn_(std::move(fn)) {}
    bool predict(int32_t last_token) override {
        ++predicted_;
        last_seen.push_back(last_token);
        return true;
    }
    const float* joint(int32_t t) override {
        ++joints;
        frames_seen.push_back(t);
        // The first predict call belongs to step 0, hence the minus one; after two emissions and
        // their predictions the step is 2. A predict call has to come before the first joint, or
        // the step would be -1.
        current_ = fn_(t, predicted_ - 1);
        // The pointer leads into a buffer the next joint call replaces, so the loop must finish
        // with one row of logits before it asks for another.
        return current_.data();
    }
    void commit() override { ++commits; }
    int32_t joints = 0, commits = 0;
    std::vector<int32_t> last_seen;
    std::vector<int32_t> frames_seen;  // the frame of every joint call

private:
    LogitFn fn_;
    int32_t predicted_ = 0;
    std::vector<float> current_;
};

int32_t plain_argmax(const std::vector<float>& v, size_t first, size_t count) {
    size_t best = first;
    for (size_t i = first + 1; i < first + count; ++i) {
        // The strict comparison keeps the first of equal values, which must agree with the tie
        // rule of the loops under test. The index returned counts from first, so a duration index
        // starts at 0 again.
        if (v[i] > v[best]) best = i;
    }
    return static_cast<int32_t>(best - first);
}

// The TDT search step by step, without skipping repeated blank steps.
std::vector<DecodedToken> reference_tdt(const LogitFn& fn, int32_t frames, const GreedySettings& s) {
    std::vector<DecodedToken> out;
    int32_t t = 0, symbols = 0, steps = 0, iterations = 0;
    // The product is taken in 64 bits because frames times a large symbol limit can pass the
    // 32-bit range. It matters just in global budget mode.
    int64_t budget = int64_t(frames) * s.max_symbols;
    // Iterations count evaluations and are capped in both modes. The budget is a second stop for
    // the global mode, so the loop can end there before the frames run out.
    while (t < frames && iterations < auralis::greedy_iteration_cap(frames) && (!s.global_budget || budget > 0)) {
        const std::vector<float> logits = fn(t, steps);
        ++iterations;
        const int32_t k = plain_argmax(logits, 0, size_t(s.vocab));
        // A row of logits holds the token scores first and the duration scores after them. The
        // second arg-max gives an index, and the table turns it into a number of frames.
        int32_t d = s.durations[size_t(plain_argmax(logits, size_t(s.vocab), s.durations.size()))];
        if (k != s.blank) {
            // The token is stored with the frame it was found on, before the advance below. Its
            // confidence is a placeholder that the comparison leaves out.
            out.push_back({k, 0.0f, t, d});
            ++steps;
        }
        if (s.global_budget) {
            // In global mode a blank of duration 0 is made to advance one frame, since nothing
            // else would change before the next evaluation. A token of duration 0 does stay on its
            // frame, and the budget limits how often.
            if (k == s.blank && d == 0) d = 1;
            t += d;
            --budget;
            continue;
        }
        t += d;
        if (d > 0) {
            symbols = 0;
        } else if (s.max_symbols >= 1 && ++symbols >= s.max_symbols) {
            ++t;
            symbols = 0;
        }
    }
    return out;
}

std::vector<DecodedToken> reference_rnnt(const LogitFn& fn, int32_t frames, const GreedySettings& s) {
    std::vector<DecodedToken> out;
    int32_t t = 0, symbols = 0, steps = 0;
    while (t < frames) {
        const std::vector<float> logits = fn(t, steps);
        const int32_t k = plain_argmax(logits, 0, size_t(s.vocab));
        if (k == s.blank) {
            // Blank is what moves this search forward, by one frame. A token stays on the frame,
            // which may give several tokens until blank or the symbol limit comes.
            ++t;
            symbols = 0;
            continue;
        }
        // The duration is recorded as 1 although the frame does not move here, since this head
        // predicts none.
        out.push_back({k, 0.0f, t, 1});
        ++steps;
        if (s.max_symbols >= 1 && ++symbols >= s.max_symbols) {
            ++t;
            symbols = 0;
        }
    }
    return out;
}

// Random logits that depend on the frame and the step; `blank_bias` makes
// blank likelier, `zero_bias` makes duration 0 likelier.
LogitFn random_logits(uint32_t seed, int32_t vocab, int32_t durations, float blank_bias, float zero_bias) {
    // The values are captured by copy, because the returned function outlives this call.
    return [=](int32_t t, int32_t steps) {
        // The seed depends on frame and step alone, so a question asked twice gets the same
        // logits. The loop and the reference can then ask a different number of times and still
        // see one script.
        std::mt19937 rng(seed * 7919u + uint32_t(t) * 104729u + uint32_t(steps) * 31u);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> v(size_t(vocab + durations));
        for (float& x : v) x = u(rng);
        // Blank is the last token, index 7 of 8, and the first duration follows directly at index
        // 8. In the settings used here that first duration is 0.
        v[size_t(vocab - 1)] += blank_bias;
        if (durations > 0) v[size_t(vocab)] += zero_bias;
        return v;
    };
}

// Confidence is left out because the reference decoders do not compute it.
void expect_same_tokens(const std::vector<DecodedToken>& got, const std::vector<DecodedToken>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].id) << i;
        EXPECT_EQ(got[i].frame, want[i].frame) << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << i;
    }
}

GreedySettings tdt_settings(int32_t max_symbols, bool global = false) {
    GreedySettings s;
    s.vocab = 8;
    s.blank = 7;
    s.max_symbols = max_symbols;
    // Index and duration agree in this table, so a duration index in a script can be read as
    // frames. With 8 tokens it makes rows of 13 logits.
    s.durations = {0, 1, 2, 3, 4};
    s.global_budget = global;
    return s;
}

TEST(ParakeetGreedyLoops, TdtMatchesThePlainSearchOnRandomLogits) {
    struct Case {
        float blank_bias, zero_bias;
        int32_t max_symbols;
        bool global;
    };
    // The biases steer the search into its corners. A negative blank bias with a strong pull to
    // duration 0 and a limit of 2 or 3 makes the symbol limit act often; the last two rows do the
    // same for the global budget.
    const Case cases[] = {{0.0f, 0.0f, 10, false}, {1.0f, 1.5f, 10, false}, {-1.0f, 2.0f, 3, false},
                          {0.5f, 3.0f, 2, false},  {0.0f, 1.0f, 10, true},  {-1.0f, 3.0f, 2, true}};
    for (const Case& c : cases) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(testing::Message()
                         << "seed " << seed << " blank " << c.blank_bias << " max " << c.max_symbols);
            const LogitFn fn = random_logits(seed, 8, 5, c.blank_bias, c.zero_bias);
            const GreedySettings s = tdt_settings(c.max_symbols, c.global);
            ScriptedSteps steps(fn);
            std::vector<DecodedToken> got;
            ASSERT_EQ(auralis::tdt_greedy_loop(steps, 40, s, got, nullptr), AURALIS_STATUS_OK);
            expect_same_tokens(got, reference_tdt(fn, 40, s));
            // The predictor state is committed once per emitted token. A commit on blank would
            // advance the state without a token and make the counts differ.
            EXPECT_EQ(steps.commits, int32_t(got.size()));
        }
    }
}

TEST(ParakeetGreedyLoops, RnntMatchesThePlainSearchOnRandomLogits) {
    for (float blank_bias : {-0.5f, 0.5f, 1.5f}) {
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " blank " << blank_bias);
            const LogitFn fn = random_logits(seed, 8, 0, blank_bias, 0.0f);
            GreedySettings s = tdt_settings(4);
            // These rows have 8 logits and no duration part, so the duration table is emptied to
            // match.
            s.durations.clear();
            ScriptedSteps steps(fn);
            std::vector<DecodedToken> got;
            ASSERT_EQ(auralis::rnnt_greedy_loop(steps, 30, s, got, nullptr), AURALIS_STATUS_OK);
            expect_same_tokens(got, reference_rnnt(fn, 30, s));
            // The predictor sees the last emitted token after every emission.
            ASSERT_GE(steps.last_seen.size(), got.size());
            // The value -1 marks the start, where no token has been emitted. Call i + 1 then
            // receives token i, so a blank leads to no new prediction.
            EXPECT_EQ(steps.last_seen[0], -1);
            for (size_t i = 0; i + 1 < steps.last_seen.size(); ++i) EXPECT_EQ(steps.last_seen[i + 1], got[i].id);
        }
    }
}

// Fixed logits: token `token` (or blank) with duration index `duration`.
LogitFn always(int32_t token, int32_t duration) {
    return [=](int32_t, int32_t) {
        // The 13 values are 8 tokens and 5 durations. The chosen two get 5 and the rest stay 0, so
        // both arg-maxima are clear on any frame and step.
        std::vector<float> v(13, 0.0f);
        v[size_t(token)] = 5.0f;
        v[size_t(8 + duration)] = 5.0f;
        return v;
    };
}

TEST(ParakeetGreedyLoops, SymbolLimitsBudgetsAndCaps) {
    log_capture::LogCapture log;
    {
        SCOPED_TRACE("tdt blank with duration 0 advances after the skipped repetitions");
        ScriptedSteps steps(always(7, 0));
        std::vector<DecodedToken> out;
        auralis::GreedyStats stats;
        EXPECT_EQ(auralis::tdt_greedy_loop(steps, 5, tdt_settings(10), out, &stats), AURALIS_STATUS_OK);
        EXPECT_TRUE(out.empty());
        // The repetitions skipped still count as iterations: 10 on each of 5 frames. Skipping is
        // sound because a blank of duration 0 changes neither frame nor predictor state, so the
        // joint would return the same logits again.
        EXPECT_EQ(stats.iterations, 5 * 10);
        EXPECT_EQ(steps.joints, 5);  // one joint per frame, the repetitions skipped
    }
    {
        SCOPED_TRACE("tdt without a symbol limit runs into the cap");
        ScriptedSteps steps(always(7, 0));
        std::vector<DecodedToken> out;
        // With no limit, a blank of duration 0 holds the search on frame 0 and the cap is what
        // ends it. The caps expected in these tests agree with 1024 plus 16 per frame: 1104 for 5
        // frames, 1120 for 6 and 1056 for 2.
        EXPECT_EQ(auralis::tdt_greedy_loop(steps, 5, tdt_settings(0), out, nullptr), AURALIS_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.has("parakeet decoder: hit iteration cap (1104) — pathological logits or loop bug"));
    }
    {
        SCOPED_TRACE("tdt global budget stops at T * max_symbols evaluations");
        ScriptedSteps steps(always(3, 0));
        std::vector<DecodedToken> out;
        // The tokens have duration 0, so the search stays on frame 0 and spends the budget of 100
        // * 10 there. Using up the budget is a normal end and gives OK, unlike reaching the cap.
        EXPECT_EQ(auralis::tdt_greedy_loop(steps, 100, tdt_settings(10, true), out, nullptr), AURALIS_STATUS_OK);
        EXPECT_EQ(steps.joints, 1000);
        EXPECT_EQ(out.size(), 1000u);
    }
    {
        SCOPED_TRACE("tdt tokens of duration 0 stop at the symbol limit");
        ScriptedSteps steps(always(3, 0));
        std::vector<DecodedToken> out;
        EXPECT_EQ(auralis::tdt_greedy_loop(steps, 3, tdt_settings(4), out, nullptr), AURALIS_STATUS_OK);
        // Four tokens on each of 3 frames make 12. The fourth, at index 3, is still on frame 0,
        // and the forced advance puts index 4 on frame 1.
        ASSERT_EQ(out.size(), 12u);
        EXPECT_EQ(out[3].frame, 0);
        EXPECT_EQ(out[4].frame, 1);
    }
    {
        SCOPED_TRACE("rnnt that never emits blank moves on after max_symbols");
        ScriptedSteps steps(always(2, 0));
        GreedySettings s = tdt_settings(10);
        std::vector<DecodedToken> out;
        EXPECT_EQ(auralis::rnnt_greedy_loop(steps, 3, s, out, nullptr), AURALIS_STATUS_OK);
        // The limit of 10 gives 30 tokens over 3 frames. Indices 9 and 10 stand on either side of
        // the first forced advance.
        ASSERT_EQ(out.size(), 30u);
        EXPECT_EQ(out[9].frame, 0);
        EXPECT_EQ(out[10].frame, 1);
        EXPECT_EQ(out[29].frame, 2);
    }
    {
        SCOPED_TRACE("rnnt without a limit hits its cap");
        ScriptedSteps steps(always(2, 0));
        std::vector<DecodedToken> out;
        EXPECT_EQ(auralis::rnnt_greedy_loop(steps, 2, tdt_settings(0), out, nullptr), AURALIS_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.has("parakeet decoder (rnnt): hit iteration cap (1056)"));
        // Each iteration emits one token here, so the number kept equals the cap.
        EXPECT_EQ(out.size(), 1056u);  // tokens found before the failure stay
    }
}

// Durations and symbol limits from the far end of the 32-bit range: the
// frame index never leaves the utterance and no counter wraps.
TEST(ParakeetGreedyLoops, FarDurationsAndLimitsStayInsideTheUtterance) {
    // Added to frame 1, this value does not fit in 32 bits, so an unguarded sum would overflow.
    constexpr int32_t kFar = std::numeric_limits<int32_t>::max();
    // Frame 0 answers blank for one frame; from frame 1 on, `token` (or
    // blank) comes with the duration of index `duration`.
    auto from_frame_one = [](int32_t token, int32_t duration) -> LogitFn {
        return [=](int32_t t, int32_t) {
            std::vector<float> v(11, 0.0f);
            // The blank on frame 0 puts the search on frame 1 first. From frame 0 the largest
            // duration would still just fit the type, and the test would miss the overflow.
            v[size_t(t == 0 ? 7 : token)] = 5.0f;
            v[size_t(8 + (t == 0 ? 1 : duration))] = 5.0f;
            return v;
        };
    };
    struct Case {
        const char* what;
        LogitFn logits;
        int32_t max_symbols;
        bool global;
        auralis_status status;
        size_t tokens;
    };
    // A token with the farthest duration is kept once, and its jump then ends the search. In the
    // last row the skipped repetitions would add up to the full limit at once, so the count has to
    // be held at the cap.
    const Case cases[] = {
        {"token with the farthest duration", from_frame_one(3, 2), 10, false, AURALIS_STATUS_OK, 1},
        {"blank with the farthest duration", from_frame_one(7, 2), 10, false, AURALIS_STATUS_OK, 0},
        {"global budget, token with the farthest duration", from_frame_one(3, 2), 10, true, AURALIS_STATUS_OK, 1},
        {"blank of duration 0 under the largest symbol limit", from_frame_one(7, 0), kFar, false,
         AURALIS_STATUS_BACKEND_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_capture::LogCapture log;
        GreedySettings s = tdt_settings(c.max_symbols, c.global);
        // The table is replaced so that index 2 means the farthest duration; the rows of 11 logits
        // above are 8 tokens and these three.
        s.durations = {0, 1, kFar};
        ScriptedSteps steps(c.logits);
        std::vector<DecodedToken> out;
        auralis::GreedyStats stats;
        EXPECT_EQ(auralis::tdt_greedy_loop(steps, 6, s, out, &stats), c.status);
        EXPECT_EQ(out.size(), c.tokens);
        // Joint calls are checked one by one, because a wrapped frame index would read outside the
        // encoder rows even if the final token list looked right.
        for (int32_t t : steps.frames_seen) {
            EXPECT_GE(t, 0);
            EXPECT_LT(t, 6);
        }
        EXPECT_GE(stats.iterations, steps.joints) << "the skipped repetitions count, nothing wraps";
        if (c.status != AURALIS_STATUS_OK) {
            EXPECT_TRUE(log.has("parakeet decoder: hit iteration cap (1120)")) << log.all();
            // The counter stops exactly at the cap of 1120 instead of running past it by the
            // skipped amount.
            EXPECT_EQ(stats.iterations, auralis::greedy_iteration_cap(6));
        }
    }
}

TEST(ParakeetGreedyLoops, ArgmaxPrefersTheFirstMaximumAndNumbersOverNaN) {
    const float nan = std::nanf("");
    struct Case {
        std::vector<float> values;
        int32_t expected;
    };
    // Equal maxima give the first index, also among negative values. In the fourth row NaN comes
    // first: a plain greater-than comparison would keep index 0, as no number compares greater
    // than NaN, while the expected answer is 2.
    const Case cases[] = {
        {{1.0f, 3.0f, 3.0f, 2.0f}, 1}, {{5.0f}, 0}, {{2.0f, nan, 1.0f}, 0}, {{nan, 1.0f, 2.0f}, 2},
        {{-1.0f, -0.5f, -0.5f}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(auralis::argmax_f32(c.values.data(), int32_t(c.values.size())), c.expected);
    }
}

TEST(ParakeetGreedyLoops, ConfidenceIsOneMinusTheNormalisedEntropy) {
    std::vector<float> scratch;
    const float one = 3.0f;
    // One class makes the normaliser log(1) = 0, so the general formula would divide zero by zero.
    // The expected value is full confidence.
    EXPECT_EQ(auralis::token_confidence(&one, 1, scratch), 1.0f);
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 2.0f);
    for (int32_t v : {2, 7, 35}) {
        std::vector<float> logits(static_cast<size_t>(v));
        for (float& x : logits) x = n(rng);
        double m = logits[0], total = 0.0, entropy = 0.0;
        // The largest logit is subtracted before the exponential, so the largest term is 1 and the
        // sum cannot overflow. The probabilities are unchanged by the shift.
        for (float x : logits) m = std::max(m, double(x));
        for (float x : logits) total += std::exp(double(x) - m);
        for (float x : logits) {
            const double p = std::exp(double(x) - m) / total;
            // The small constant keeps the logarithm finite when a probability has underflowed to
            // zero.
            entropy -= p * std::log(p + 1e-10);
        }
        // Division by log(v) puts the entropy on the same scale for 2, 7 and 35 classes: close to
        // 1 for one clear winner, close to 0 for an even spread. The scratch buffer is shared
        // between sizes, so old contents must not affect a result.
        EXPECT_NEAR(auralis::token_confidence(logits.data(), v, scratch), 1.0 - entropy / std::log(double(v)), 1e-5)
            << v;
    }
    const std::vector<float> flat(8, 0.5f);
    // Equal logits give 8 probabilities of 1/8, with entropy log(8), so the confidence falls to 0.
    // The tolerance leaves room for rounding and the small constant.
    EXPECT_NEAR(auralis::token_confidence(flat.data(), 8, scratch), 0.0, 1e-5);
}

TEST(ParakeetGreedyLoops, CtcCollapsesRepeatsButNotAcrossBlank) {
    const int32_t classes = 4, blank = 3;
    // Arg-maxima per frame: a, a, blank, a, b, b.
    const int32_t maxima[] = {0, 0, 3, 0, 1, 1};
    std::vector<float> logits;
    for (int32_t k : maxima) {
        // The other classes get 0 to 0.3, well under 2, so the script fixes the arg-max without
        // ties. Their unequal values also make the softmax below depend on each class.
        for (int32_t i = 0; i < classes; ++i) logits.push_back(i == k ? 2.0f : float(i) * 0.1f);
    }
    std::vector<DecodedToken> out;
    auralis::ctc_greedy_collapse(logits, 6, classes, blank, out);
    // Six frames collapse to three tokens. The repeat on frame 1 is merged, the blank on frame 2
    // lets the same class start again on frame 3, and the last pair merges on its first frame, 4.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].id, 0);
    EXPECT_EQ(out[0].frame, 0);
    EXPECT_EQ(out[1].id, 0);
    EXPECT_EQ(out[1].frame, 3);
    EXPECT_EQ(out[2].id, 1);
    EXPECT_EQ(out[2].frame, 4);
    // Confidence is the probability of the chosen class.
    double total = 0.0;
    for (int32_t i = 0; i < classes; ++i) total += std::exp(i == 0 ? 2.0 : i * 0.1);
    // The logits 2, 0.1, 0.2 and 0.3 give about 7.389 / 11.065 = 0.668. This is a softmax
    // probability, not the entropy measure of token_confidence.
    EXPECT_NEAR(out[0].confidence, std::exp(2.0) / total, 1e-6);
}

// ---- the predictor and joint graphs of a loaded model ----

using Values = std::vector<double>;

Values host(const ggml_tensor* t) {
    std::vector<float> f;
    // The copy goes through the library's conversion to float, so the reference need not know how
    // a tensor is stored. The values are then widened to double for the arithmetic.
    EXPECT_TRUE(auralis::tensor_to_f32(t, f, "test"));
    return Values(f.begin(), f.end());
}

// W [in, out] (ggml order) times x.
Values matvec(const Values& w, const Values& x, size_t in, size_t out) {
    Values y(out, 0.0);
    for (size_t o = 0; o < out; ++o) {
        // The weights of one output lie together. With in = 2 and out = 3, the weight from input 1
        // to output 2 is w[2 * 2 + 1] = w[5].
        for (size_t i = 0; i < in; ++i) y[o] += w[o * in + i] * x[i];
    }
    return y;
}

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

struct LstmState {
    // Both lists are indexed by layer and then by unit.
    std::vector<Values> h, c;
};

// One predictor step of the stacked LSTM from the file's weights.
LstmState reference_predictor(const auralis::ParakeetWeights& w, const Values& x0, const LstmState& in, size_t hidden) {
    // The copy gives the result its shape. The old state is still read from in, so a layer's
    // update cannot disturb the values it needs.
    LstmState out = in;
    Values x = x0;
    for (size_t l = 0; l < w.pred_layers.size(); ++l) {
        // One product yields four blocks of hidden values, one block for each part of the cell.
        // The input must have the hidden width on the first layer too, which the token embedding
        // meets.
        const Values gx = matvec(host(w.pred_layers[l].wx), x, hidden, 4 * hidden);
        const Values gh = matvec(host(w.pred_layers[l].wh), in.h[l], hidden, 4 * hidden);
        const Values b = host(w.pred_layers[l].bias);
        for (size_t e = 0; e < hidden; ++e) {
            auto g = [&](size_t k) { return gx[k * hidden + e] + gh[k * hidden + e] + b[k * hidden + e]; };
            // The block order is input gate, forget gate, cell candidate, output gate. It must
            // match the order in the weights: swapped blocks have the same shapes and would show
            // just as wrong numbers.
            const double i = sigmoid(g(0)), f = sigmoid(g(1)), cell = std::tanh(g(2)), o = sigmoid(g(3));
            out.c[l][e] = f * in.c[l][e] + i * cell;
            // The output uses the new cell value, so the line above has to come first.
            out.h[l][e] = o * std::tanh(out.c[l][e]);
        }
        // The hidden output of this layer is the input of the next. The test uses two layers, so a
        // mistake in this passing on would show.
        x = out.h[l];
    }
    return out;
}

TEST(ParakeetDecoderGraphs, PredictorJointAndProjectionMatchThePlainReference) {
    const std::string folder = fixture::temp_folder("parakeet_graphs");
    parakeet_fixture::Options o;
    o.pred_layers = 2;
    o.layers = 1;
    const std::string path = folder + "/m.gguf";
    parakeet_fixture::write_parakeet_fixture(path, o);
    auralis_model* loaded = nullptr;
    ASSERT_EQ(auralis_model_load_file(path.c_str(), nullptr, &loaded), AURALIS_STATUS_OK);
    const auto& model = *static_cast<auralis::ParakeetModel*>(loaded);
    const auralis::ParakeetWeights& w = model.weights;
    const size_t d = size_t(o.d_model), h = size_t(o.pred_hidden), j = size_t(o.joint_hidden);
    const size_t n = size_t(parakeet_fixture::vocabulary_size() + 5);
    const int32_t frames = 4;
    std::vector<float> enc(static_cast<size_t>(frames) * d);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float& x : enc) x = u(rng);
    {
        // The graphs work on the decoder of the loaded model, so they live in an inner block that
        // ends before the model is freed.
        auralis::TransducerGraphs graphs(model.decoder, enc.data(), frames, 2);
        ASSERT_TRUE(graphs.ready());
        // The graphs chose their per-token thread count once, within the two asked for.
        auto measured_again = [](int32_t) {
            ADD_FAILURE() << "the step count is measured again";
            return 0.0;
        };
        // The callback fails the test if it is called. Construction has already settled the count
        // for two threads, so this request must be answered from the stored value.
        const int32_t step_threads = model.decoder.step_threads.count_for(2, measured_again, "test");
        EXPECT_GE(step_threads, 1);
        EXPECT_LE(step_threads, 2);
        const Values w_enc = host(w.joint_enc_w), b_enc = host(w.joint_enc_b);
        for (int32_t t = 0; t < frames; ++t) {
            const Values x(enc.begin() + t * long(d), enc.begin() + (t + 1) * long(d));
            const Values e = matvec(w_enc, x, d, j);
            // The encoder part of the joint is ready for each frame before the first prediction,
            // since it does not depend on tokens. It is a matrix product plus bias, without the
            // activation, which comes after the predictor part is added.
            for (size_t k = 0; k < j; ++k) EXPECT_NEAR(graphs.projected(t)[k], e[k] + b_enc[k], 1e-4);
        }
        // The reference starts from zeros in both layers, which must equal the state the graphs
        // start with.
        LstmState state{std::vector<Values>(2, Values(h, 0.0)), std::vector<Values>(2, Values(h, 0.0))};
        const Values embed = host(w.pred_embed);
        const Values w_pred = host(w.joint_pred_w), b_pred = host(w.joint_pred_b);
        const Values w_out = host(w.joint_out_w), b_out = host(w.joint_out_b);
        const int32_t tokens[] = {-1, 4, 17};
        for (int32_t token : tokens) {
            SCOPED_TRACE(token);
            // A token of -1 stands for the start and is fed as a zero vector, not as a row of the
            // embedding table. For other tokens, row token starts at token * h.
            const Values x = token < 0 ? Values(h, 0.0)
                                       : Values(embed.begin() + token * long(h), embed.begin() + (token + 1) * long(h));
            const LstmState next = reference_predictor(w, x, state, h);
            ASSERT_TRUE(graphs.predict(token));
            for (size_t l = 0; l < 2; ++l) {
                for (size_t e = 0; e < h; ++e) {
                    // A prediction is a candidate until it is committed, so it is compared here,
                    // before commit, in both layers.
                    EXPECT_NEAR(graphs.candidate().h[l][e], next.h[l][e], 1e-5);
                    EXPECT_NEAR(graphs.candidate().c[l][e], next.c[l][e], 1e-5);
                }
            }
            const float* logits = graphs.joint(2);
            ASSERT_NE(logits, nullptr);
            Values a = matvec(w_pred, next.h[1], h, j);
            // The two projections are added and negative sums are set to 0 before the output
            // product. The encoder part is taken from the graphs because it was checked against
            // the reference above; the predictor part uses the top layer's output.
            for (size_t k = 0; k < j; ++k) a[k] = std::max(0.0, a[k] + b_pred[k] + graphs.projected(2)[k]);
            const Values z = matvec(w_out, a, j, n);
            for (size_t k = 0; k < n; ++k) EXPECT_NEAR(logits[k], z[k] + b_out[k], 1e-4) << k;
            // Both sides accept the step together. Without this call the next prediction would
            // start from the old state and differ from the reference, which moves on in the next
            // line.
            graphs.commit();
            state = next;
        }
    }
    {
        log_capture::LogCapture log;
        std::vector<DecodedToken> out;
        // The width given is 16 while the model expects 32, so the call must be refused before
        // rows are read at the wrong stride. The second call has the right width and a null
        // encoder pointer, so the pointer is what gets it refused.
        EXPECT_EQ(auralis::transducer_greedy_decode(model.decoder, enc.data(), frames, 16, 1, out),
                  AURALIS_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.has("parakeet decoder: enc d_model mismatch (got 16, expected 32)"));
        EXPECT_EQ(auralis::transducer_greedy_decode(model.decoder, nullptr, frames, 32, 1, out),
                  AURALIS_STATUS_INVALID_ARGUMENT);
    }
    auralis_model_free(loaded);
    std::filesystem::remove_all(folder);
}

}  // namespace
