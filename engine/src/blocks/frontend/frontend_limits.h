// The ceilings the host-side front ends share. No tensor of a model file
// checks the sizes a front end is built from, and their product decides how
// long the features of a clip take: a hop of one sample, a transform of a
// large prime length or a thousand bands over every bin of a long transform
// turn one second of audio into minutes of work. A front end is refused when
// its bands exceed kFrontendMaxBands, its hop kFrontendMaxHop, or when the
// features of one second of audio would cost more than
// kFrontendMaxWorkPerSecond operations: five times what the costliest front
// end of a published model (128 bands over a 400- or 512-point transform at a
// 10 ms hop) spends, which keeps a second of audio well under a second of
// work even in a sanitizer build. A model that pads every clip to a window
// (Whisper's 30 s) computes the whole window for a short clip, so that
// window's features must also cost no more than kFrontendMaxWorkPerWindow,
// about twice those of Whisper's window at 128 bands.
#pragma once

#include <cstdint>

#include "auralis.h"
#include "runtime/metadata_values.h"

namespace auralis {

inline constexpr int32_t kFrontendMaxBands = 1024;
// The longest hop: what a run pads and strides by grows with it.
inline constexpr int32_t kFrontendMaxHop = 65536;
inline constexpr double kFrontendMaxWorkPerSecond = 2e7;
inline constexpr double kFrontendMaxWorkPerWindow = 2.5e8;
// The longest window and transform of every front end.
inline constexpr int32_t kFrontendMaxWindow = 65536;

// The ranges of a file's stt.frontend.* sizes in a loader's table.
inline constexpr ValueRange kFrontendBandRange{1.0, double(kFrontendMaxBands), "a band count"};
inline constexpr ValueRange kFrontendHopRange{1.0, double(kFrontendMaxHop), "a hop"};
inline constexpr ValueRange kFrontendWindowRange{1.0, double(kFrontendMaxWindow), "a window or transform length"};

// The operations the features of `samples` samples cost: their frames (one
// more than the hops they span, as the centred framing gives) times a
// frame's transform (n_fft times its odd part, which the recursion leaves to
// a plain transform, plus n_fft log n_fft) and band energies (every band over
// every bin, as a filterbank read from a file may weigh them).
double frontend_work(int64_t samples, int32_t hop_length, int32_t n_fft, int32_t bands);

// Refuses bands or a hop above their ceilings, or a front end whose second
// of audio costs more than kFrontendMaxWorkPerSecond, with a line
// "<tag>: frontend ..." naming the sizes, and AURALIS_STATUS_GGUF_LOAD_ERROR.
// The sizes must be positive.
auralis_status check_frontend_limits(const char* tag, int32_t sample_rate, int32_t hop_length, int32_t n_fft,
                                     int32_t bands);

// Refuses a window of `window_samples` samples, the length `key` gives every
// short clip, whose features cost more than kFrontendMaxWorkPerWindow, with
// a line "<tag>: <key> ..." naming the window and the sizes, and
// AURALIS_STATUS_GGUF_LOAD_ERROR. The sizes must be positive.
auralis_status check_frontend_window(const char* tag, const char* key, int64_t window_samples, int32_t hop_length,
                                     int32_t n_fft, int32_t bands);

}  // namespace auralis
