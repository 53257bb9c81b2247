/*
 * Derives two integer sizes for decoding, a token limit and a subsampled length, by arithmetic
 * that keeps no state.
 */
#include "blocks/decoding/generation_budget.h"

#include <cmath>
#include <limits>

namespace auralis {

namespace {

constexpr double kTokensPerSecond = 12.0;

}  // namespace

int32_t generation_budget(int32_t T_enc, double frame_ms) {
    if (T_enc <= 0) return 0;
    if (!(frame_ms > 0.0)) return T_enc;
    const double x = double(T_enc) * frame_ms / 1000.0 * kTokensPerSecond;
    if (x <= 0.0) return 0;
    // Casting a double beyond the int32_t range is undefined, so the limit comes before the cast.
    if (x >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(x);
}

int32_t subsampled_length(int32_t n, int32_t factor) {
    if (n <= 0 || factor <= 0) return 0;
    // Factor 4 gives two halvings: 101 becomes 51, then 26. Factor 3 gives one, fails the
    // comparison with 2, and 101 becomes 33.
    int halvings = 0;
    for (int32_t f = factor; f > 1; f /= 2) ++halvings;
    if (factor != (int32_t(1) << halvings)) return int32_t(uint32_t(n) / uint32_t(factor));
    for (int i = 0; i < halvings; ++i) {
        n = (n - 1) / 2 + 1;
        if (n <= 0) return 0;
    }
    return n;
}

}  // namespace auralis
