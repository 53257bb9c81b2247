// The sinusoidal position table the SAN-M encoders add to their input.
#pragma once

#include <cstdint>
#include <vector>

namespace auralis {

// Fills `out` with T rows of d values (row t at out[t * d]) for the positions
// 1 .. T: with half = d / 2 and inv[i] = exp(-i * ln(10000) / (half - 1)),
// row t holds sin((t + 1) * inv[i]) at column i and cos((t + 1) * inv[i]) at
// column half + i, computed in double. An odd d leaves each row's last value
// 0; d < 4 or T < 1 gives zeros only (none when d or T is below 1).
void sinusoid_positions(std::vector<float>& out, int32_t d, int32_t T);

}  // namespace auralis
