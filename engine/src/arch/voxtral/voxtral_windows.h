// The encoder windows of a clip: how many a clip of n samples fills (padded
// with zeros to whole windows) and one window's frames out of the clip's
// band-major features.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/voxtral/voxtral_hparams.h"

namespace auralis::voxtral {

// ceil(n_samples / W), at least 1.
int32_t window_count(const Hparams& h, int32_t n_samples);

// Frames j * Fw .. (j + 1) * Fw - 1 of `mel` (mels bands of n_frames values
// each), frame after frame, appended to `out`.
void append_window_frames(const std::vector<float>& mel, int64_t n_frames, int32_t mels, int64_t Fw, int32_t j,
                          std::vector<float>& out);

}  // namespace auralis::voxtral
