// Small numbers the decoders of every family derive the same way: how many
// tokens a decoder may generate for an encoder output, and how long the
// encoder output of a clip will be before the encoder runs.
#pragma once

#include <cstdint>

namespace auralis {

// The most tokens a decoder may generate for T_enc encoder frames of
// frame_ms milliseconds each: twelve tokens per second of audio, truncated.
// 0 for no frames; T_enc itself when the frame duration is unknown (not
// positive, or NaN); saturated at INT32_MAX. Callers apply their own floor
// and cap.
int32_t generation_budget(int32_t T_enc, double frame_ms);

// The encoder length that subsampling by `factor` makes of n input frames:
// for a power of two, k halvings rounding up (n -> (n - 1) / 2 + 1); for any
// other factor, n / factor truncated. 0 when n or factor is not positive, or
// when a halving reaches 0.
int32_t subsampled_length(int32_t n, int32_t factor);

}  // namespace auralis
