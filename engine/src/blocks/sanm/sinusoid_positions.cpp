/*
 * Computes a sine and cosine table column by column, one frequency per column pair, over a buffer
 * zeroed beforehand.
 */
#include "blocks/sanm/sinusoid_positions.h"

#include <cmath>
#include <cstddef>

namespace auralis {

void sinusoid_positions(std::vector<float>& out, int32_t d, int32_t T) {
    const size_t width = d > 0 ? size_t(d) : 0, rows = T > 0 ? size_t(T) : 0;
    out.assign(width * rows, 0.0f);
    const size_t half = width / 2;
    // With d of 2 or 3, half - 1 is zero and the step below would divide by it.
    if (width < 2 || rows == 0 || half <= 1) return;
    const double step = std::log(10000.0) / double(half - 1);
    for (size_t i = 0; i < half; ++i) {
        const double inv = std::exp(-double(i) * step);
        for (size_t t = 0; t < rows; ++t) {
            const double angle = double(t + 1) * inv;
            out[t * width + i] = float(std::sin(angle));
            out[t * width + half + i] = float(std::cos(angle));
        }
    }
}

}  // namespace auralis
