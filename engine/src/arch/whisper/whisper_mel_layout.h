// The front end gives band-major features (band m of frame f at
// m * frames + f); the encoder reads them frame-major (at f * bands + m).
#pragma once

#include <cstdint>
#include <vector>

namespace auralis::whisper {

inline void frame_major(const std::vector<float>& band_major, int32_t bands, int32_t frames, std::vector<float>& out) {
    out.assign(size_t(frames) * size_t(bands), 0.0f);
    for (int32_t m = 0; m < bands; ++m) {
        for (int32_t f = 0; f < frames; ++f) {
            out[size_t(f) * size_t(bands) + size_t(m)] = band_major[size_t(m) * size_t(frames) + size_t(f)];
        }
    }
}

}  // namespace auralis::whisper
