// The token rules of a Whisper logit row against plain references: the
// timestamp rules in each state of an attempt, the greedy choice and its
// log-probability, the two-draw sample, the log-probability at a
// temperature, the no-speech probability, and rows without finite entries.
#include "arch/whisper/whisper_token_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

namespace aw = auralis::whisper;

constexpr float kInf = std::numeric_limits<float>::infinity();

// A small vocabulary: text 0..9, eot 10, no-timestamps 11, timestamps 12..19.
const aw::TimestampIds kIds{11, 12, 20, 10};

// With the ids above, ts(0) is 12 and ts(7) is 19, the last one.
int32_t ts(int32_t step) { return kIds.timestamp_begin + step; }

std::vector<float> row_of(std::initializer_list<float> values) { return std::vector<float>(values); }

// Log-softmax of `scale` times the row at `id`, summed the obvious way.
double plain_logprob(const std::vector<float>& row, int32_t id, double scale) {
    double m = -1e300;
    for (const float v : row) {
        if (std::isfinite(v)) m = std::max(m, scale * v);
    }
    double s = 0.0;
    for (const float v : row) {
        // Taking the maximum off first keeps the largest exponent at 0, so the sum cannot
        // overflow; the return adds it back to the logarithm.
        if (std::isfinite(v)) s += std::exp(scale * v - m);
    }
    return scale * row[size_t(id)] - (std::log(s) + m);
}

// Which ids the rules leave open after `tokens`, on a row with text and eot
// well ahead of the timestamps (so the mass rule stays out).
std::vector<int32_t> open_after(const std::vector<int32_t>& tokens, int32_t max_initial = -1) {
    std::vector<float> row(20, 0.0f);
    // Eight timestamps at 0 have a joint log mass of log 8, about 2.08, well under the 5.0 of text
    // and eot.
    for (int32_t i = 0; i <= 10; ++i) row[size_t(i)] = 5.0f;
    aw::apply_timestamp_rules(row, tokens, true, kIds, max_initial);
    std::vector<int32_t> open;
    for (int32_t i = 0; i < 20; ++i) {
        // A closed id holds exactly minus infinity, so a plain comparison tells it from a low
        // score.
        if (row[size_t(i)] != -kInf) open.push_back(i);
    }
    return open;
}

// The upper end is left out: range(12, 16) is 12 to 15.
std::vector<int32_t> range(int32_t from, int32_t to) {
    std::vector<int32_t> r;
    for (int32_t i = from; i < to; ++i) r.push_back(i);
    return r;
}

std::vector<int32_t> join(std::vector<int32_t> a, const std::vector<int32_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Timestamps come in pairs and do not run backwards. A single one after text may be repeated to
// open the next segment, so ts(3) leaves 15 open; once the pair is complete and text follows, the
// next must be later, from 16. The no-timestamps id 11 is closed in each state.
TEST(WhisperTimestampRules, LeaveOpenWhatEachStateOfAnAttemptAllows) {
    const struct {
        const char* state;
        std::vector<int32_t> tokens;
        // An index counted from the first timestamp and itself allowed: 3 leaves 12 to 15 open. -1
        // sets no limit.
        int32_t max_initial;
        std::vector<int32_t> open;
    } cases[] = {
        {"first token: a timestamp", {}, -1, range(12, 20)},
        {"first token: no later than the limit", {}, 3, range(12, 16)},
        {"after the first timestamp: text or eot", {ts(2)}, -1, range(0, 11)},
        {"after a closing timestamp: eot or a later timestamp", {ts(0), 4, ts(3)}, -1, join({10}, range(15, 20))},
        {"after two timestamps: text or eot", {ts(0), 4, ts(3), ts(3)}, -1, range(0, 11)},
        {"after text: text, eot or a later timestamp",
         {ts(0), 4, ts(3), ts(3), 5},
         -1,
         join(range(0, 11), range(16, 20))},
        {"after an opening timestamp that repeats", {ts(0), 4, ts(4)}, -1, join({10}, range(16, 20))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        EXPECT_EQ(open_after(c.tokens, c.max_initial), c.open);
    }
}

TEST(WhisperTimestampRules, TheTimestampMassRulesOutTextAndNothingChangesWithoutTimestamps) {
    // After <|0.00|> and text the seven later timestamps at 1.0 beat a text
    // maximum of 2.5: log(7 e) = 2.95. Eot is among the text here.
    std::vector<float> row(20, 1.0f);
    row[3] = 2.5f;
    aw::apply_timestamp_rules(row, {ts(0), 4}, true, kIds, -1);
    // Besides text and eot this covers the no-timestamps id 11 and ts(0) at 12, which the attempt
    // has already used.
    for (int32_t i = 0; i <= 12; ++i) EXPECT_EQ(row[size_t(i)], -kInf) << i;
    // The surviving scores are left as they were, not normalised again.
    for (int32_t i = 13; i < 20; ++i) EXPECT_EQ(row[size_t(i)], 1.0f) << i;

    std::vector<float> text_wins(20, 1.0f);
    // The joint mass of the timestamps is held against the single best text score, not the sum of
    // all text: 3.5 beats 2.95, so text stays open.
    text_wins[3] = 3.5f;
    aw::apply_timestamp_rules(text_wins, {ts(0), 4}, true, kIds, -1);
    EXPECT_EQ(text_wins[3], 3.5f);
    EXPECT_EQ(text_wins[11], -kInf);  // never the no-timestamps token

    std::vector<float> untouched(20, 1.0f);
    // The limit of 0 would close all but the first timestamp; with timestamps off it has no effect
    // either.
    aw::apply_timestamp_rules(untouched, {}, false, kIds, 0);
    EXPECT_EQ(untouched, std::vector<float>(20, 1.0f));
}

TEST(WhisperTimestampRules, TheInitialLimitComesFromSeconds) {
    // One index is 0.02 s, so 0.5 s gives 25. Zero is a real limit that admits <|0.00|> alone,
    // while negative and non-finite seconds give -1, no limit.
    const struct {
        float seconds;
        int32_t index;
    } cases[] = {{1.0f, 50}, {0.0f, 0}, {0.5f, 25}, {-1.0f, -1}, {std::nanf(""), -1}, {kInf, -1}};
    for (const auto& c : cases) EXPECT_EQ(aw::max_initial_index(c.seconds), c.index) << c.seconds;
}

TEST(WhisperTokenChoice, GreedyAndLogProbabilitiesMatchThePlainForms) {
    const std::vector<float> row = row_of({0.5f, 2.0f, -1.0f, 2.0f, -kInf, 1.5f});
    float logprob = 0.0f;
    EXPECT_EQ(aw::argmax_logprob(row, &logprob), 1);  // the first of the two maxima
    EXPECT_NEAR(logprob, plain_logprob(row, 1, 1.0), 1e-6);
    // The last argument multiplies the scores instead of dividing them, as the plain form's scale
    // of 0.5 shows, and 0 counts as 1.
    EXPECT_NEAR(aw::token_logprob(row, 5, 0.5f), plain_logprob(row, 5, 0.5), 1e-6);
    EXPECT_NEAR(aw::token_logprob(row, 2, 0.0f), plain_logprob(row, 2, 1.0), 1e-6);
    // A closed id, an id one past the six entries and a negative id share one answer, so the
    // bounds are checked before the row is read.
    EXPECT_EQ(aw::token_logprob(row, 4, 1.0f), -kInf);
    EXPECT_EQ(aw::token_logprob(row, 6, 1.0f), -kInf);
    EXPECT_EQ(aw::token_logprob(row, -1, 1.0f), -kInf);
    EXPECT_NEAR(aw::no_speech_probability(row, 5), std::exp(plain_logprob(row, 5, 1.0)), 1e-6);
    EXPECT_EQ(aw::no_speech_probability(row, 9), 0.0f);
}

TEST(WhisperTokenChoice, ARowWithoutFiniteEntriesGivesIdZeroAndMinusInfinity) {
    const std::vector<float> row(8, -kInf);
    std::mt19937 generator(5);
    // Comparing whole engine states shows whether a number was drawn, which would shift each later
    // sample of a run.
    const std::mt19937 before = generator;
    float logprob = 0.0f;
    EXPECT_EQ(aw::argmax_logprob(row, &logprob), 0);
    EXPECT_EQ(logprob, -kInf);
    EXPECT_EQ(aw::sample_token(row, 0.7f, generator, nullptr), 0);
    EXPECT_EQ(generator, before);
    EXPECT_EQ(aw::token_logprob(row, 0, 0.7f), -kInf);
    EXPECT_EQ(aw::no_speech_probability(row, 0), 0.0f);
}

TEST(WhisperTokenChoice, ASampleTakesTwoDrawsAndWalksTheWeights) {
    const std::vector<float> row = row_of({0.1f, 1.2f, -kInf, 0.7f, 2.0f, -0.3f});
    const float temperature = 0.8f;
    // The wrong size and stale values show that a reused buffer does not leak into the result.
    std::vector<double> scratch(2, 9.0);
    for (const uint32_t seed : {1u, 2u, 3u, 77u, 1234u}) {
        std::mt19937 engine(seed), copy(seed);
        const int32_t got = aw::sample_token(row, temperature, engine, &scratch);
        const uint64_t a = copy(), b = copy();
        // 2097152 is 2^21 and the divisor 2^53: the second draw gives the upper 32 bits and the
        // first its top 21, which fills a double's 53 bits with a value in [0, 1). The order of
        // the two draws therefore matters.
        const double u = double(b * 2097152u + (a >> 11)) / 9007199254740992.0;
        double total = 0.0;
        std::vector<double> weights;
        for (const float v : row) {
            // 2.0 is the row's maximum, so the largest weight is 1. Here the temperature does
            // divide.
            weights.push_back(std::isfinite(v) ? std::exp((double(v) - 2.0) / temperature) : 0.0);
            total += weights.back();
        }
        // Stands if rounding leaves no running sum above the target.
        int32_t want = int32_t(row.size()) - 1;
        double c = 0.0;
        for (size_t i = 0; i < weights.size(); ++i) {
            c += weights[i];
            // The strict comparison keeps a closed id from being picked, even at u = 0, since its
            // zero weight does not raise the sum.
            if (c > u * total) {
                want = int32_t(i);
                break;
            }
        }
        EXPECT_EQ(got, want) << seed;
        // Equal states prove that exactly two numbers were drawn.
        EXPECT_EQ(engine, copy) << seed;
    }
    EXPECT_EQ(scratch.size(), row.size());
    std::mt19937 greedy(9);
    const std::mt19937 before = greedy;
    // Temperature 0 is the greedy choice, id 4 with its 2.0, and draws nothing.
    EXPECT_EQ(aw::sample_token(row, 0.0f, greedy, nullptr), 4);
    EXPECT_EQ(greedy, before);
}

}  // namespace
