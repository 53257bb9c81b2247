// The Slaney mel filterbank with Slaney area normalisation: triangles that are
// linear in Hz between band edges equally spaced on the Slaney mel scale
// (linear below 1000 Hz, logarithmic above), each scaled by 2 / its width.
#pragma once

#include <cstdint>
#include <vector>

namespace auralis {

// Hz to Slaney mel and back.
double slaney_hz_to_mel(double hz);
double slaney_mel_to_hz(double mel);

// Fills out with num_mels rows of n_fft / 2 + 1 weights, row-major (row m is
// mel band m). The caller guarantees f_min < f_max and positive sizes.
void mel_filterbank_build(int32_t sample_rate, int32_t n_fft, int32_t num_mels, double f_min, double f_max,
                          std::vector<float>& out);

}  // namespace auralis
