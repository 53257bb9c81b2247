// The ceilings the host-side front ends share. No tensor of a model file
// checks the sizes a front end is built from, and their product decides how
// long the features of a clip take: a hop of one sample or a transform of a
// large prime length turns one second of audio into minutes of work. A front
// end is refused when its bands exceed kFrontendMaxBands, its hop
// kFrontendMaxHop, or when one second
// of audio would cost more than kFrontendMaxWorkPerSecond operations: the
// longest transform (65,536 samples) at a 10 ms hop, about two hundred times
// what the largest front end of a published model spends.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/metadata_values.h"

namespace auralis {

inline constexpr int32_t kFrontendMaxBands = 1024;
// The longest hop: what a run pads and strides by grows with it.
inline constexpr int32_t kFrontendMaxHop = 65536;
inline constexpr double kFrontendMaxWorkPerSecond = 2e8;
// The longest window and transform of every front end.
inline constexpr int32_t kFrontendMaxWindow = 65536;

// The ranges of a file's stt.frontend.* sizes in a loader's table.
inline constexpr ValueRange kFrontendBandRange{1.0, double(kFrontendMaxBands), "a band count"};
inline constexpr ValueRange kFrontendHopRange{1.0, double(kFrontendMaxHop), "a hop"};
inline constexpr ValueRange kFrontendWindowRange{1.0, double(kFrontendMaxWindow), "a window or transform length"};

// The operations one second of audio costs: frames per second times the
// transform (n_fft times its odd part, which the recursion leaves to a plain
// transform, plus n_fft log n_fft) and the band energies (the bins about
// twice over, and each band once).
double frontend_work_per_second(int32_t sample_rate, int32_t hop_length, int32_t n_fft, int32_t bands);

// Refuses bands or a hop above their ceilings, or a front end past the work
// ceiling, with
// a line "<tag>: frontend ..." naming the sizes, and
// AURALIS_STATUS_GGUF_LOAD_ERROR. The sizes must be positive.
auralis_status check_frontend_limits(const char* tag, int32_t sample_rate, int32_t hop_length, int32_t n_fft,
                                     int32_t bands);

}  // namespace auralis
