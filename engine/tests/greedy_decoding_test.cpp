// The host side of greedy decoding every architecture shares: which index a
// row of logits picks (ties, NaN, short rows), the row log-softmax against a
// double-precision reference, and a CTC collapse that is handed too few
// logits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "blocks/decoding/greedy.h"

namespace {

TEST(GreedyArgmax, FirstMaximumWinsAndNaNNeverBeatsANumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        std::vector<float> values;
        int32_t expected;
    };
    const Case cases[] = {
        {"empty", {}, 0},
        {"one value", {nan}, 0},
        {"tie keeps the first", {0.5f, 2.0f, 2.0f, 2.0f}, 1},
        {"tie of infinities", {-inf, inf, 1.0f, inf}, 1},
        {"NaN in front loses to the first number", {nan, nan, -3.0f, -4.0f}, 2},
        {"NaN after the maximum is ignored", {1.0f, 7.0f, nan, 6.0f}, 1},
        {"all NaN picks 0", {nan, nan, nan}, 0},
        {"all equal picks 0", {-1.0f, -1.0f, -1.0f}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(auralis::argmax_vector(c.values), c.expected);
        // The pointer form must agree with the vector form, also for a length of 0, where the
        // pointer may be null and must not be read.
        EXPECT_EQ(auralis::argmax_f32(c.values.data(), int32_t(c.values.size())), c.expected);
    }
}

TEST(GreedyLogSoftmax, MatchesTheDoubleReferenceAndKeepsTheArgmax) {
    std::mt19937 rng(9);
    std::normal_distribution<float> n(0.0f, 30.0f);  // wide enough that a naive exp overflows
    // A row of one must become exactly its own maximum, 0. 33 and 1025 are one past a power of
    // two, so a loop that works in blocks has a value left over.
    for (int32_t size : {1, 2, 33, 1025}) {
        SCOPED_TRACE(size);
        std::vector<float> row(static_cast<size_t>(size));
        for (float& x : row) x = n(rng);
        // Taken first, because log_softmax_row overwrites the row in place.
        const int32_t before = auralis::argmax_vector(row);
        // With the maximum m subtracted each exponent is at most 0, so no term overflows and the
        // sum is at least 1. The result is x - m - ln(sum): a row {0, 0} gives -ln 2, about
        // -0.693, twice.
        double m = row[0], total = 0.0;
        for (float x : row) m = std::max(m, double(x));
        for (float x : row) total += std::exp(double(x) - m);
        std::vector<double> want;
        for (float x : row) want.push_back(double(x) - m - std::log(total));
        auralis::log_softmax_row(row.data(), size);
        // The tolerance is absolute near zero and relative beyond 1: a value of -100 may be off by
        // 0.01.
        for (size_t i = 0; i < row.size(); ++i) EXPECT_NEAR(row[i], want[i], 1e-4 * std::max(1.0, std::abs(want[i])));
        EXPECT_EQ(auralis::argmax_vector(row), before);
    }
}

TEST(GreedyCtc, TooFewLogitsDecodeNothing) {
    std::vector<float> logits(5, 0.0f);
    logits[1] = 3.0f;
    std::vector<auralis::DecodedToken> out;
    auralis::ctc_greedy_collapse(logits, 2, 3, 2, out);  // needs 6 values
    EXPECT_TRUE(out.empty());
    // One frame of three values fits in the five given; index 1 holds the 3.0 and wins, and the
    // surplus values are ignored.
    auralis::ctc_greedy_collapse(logits, 1, 3, 2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
}

}  // namespace
