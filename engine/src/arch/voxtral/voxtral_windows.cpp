/*
 * Counts a clip's fixed-length windows and cuts out the mel frames of one.
 */
#include "arch/voxtral/voxtral_windows.h"

#include <algorithm>

namespace auralis::voxtral {

int32_t window_count(const Hparams& h, int32_t n_samples) {
    const int64_t W = window_samples(h);
    return int32_t(std::max<int64_t>(1, (int64_t{n_samples} + W - 1) / W));
}

void append_window_frames(const std::vector<float>& mel, int64_t n_frames, int32_t mels, int64_t Fw, int32_t j,
                          std::vector<float>& out) {
    // Turns bin rows into frame order: with 2 bins, frame 0 gives bins 0 and 1, then frame 1.
    for (int64_t t = 0; t < Fw; ++t) {
        for (int32_t m = 0; m < mels; ++m) out.push_back(mel[size_t(m * n_frames + j * Fw + t)]);
    }
}

}  // namespace auralis::voxtral
