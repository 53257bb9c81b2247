// Long audio in windows: a clip of more encoder frames than one pass takes
// is cut into windows of at most 525 frames, each encoded with up to 50
// frames of context on either side (so no pass exceeds 625 frames); only the
// window's own frames are kept.
#pragma once

#include <cstdint>
#include <vector>

namespace auralis::gigaam {

// Encoder frames one pass takes (25 s at 40 ms a frame).
inline constexpr int32_t kGigaamOnePassFrames = 625;
inline constexpr int32_t kGigaamWindowFrames = 525;
inline constexpr int32_t kGigaamWindowContext = 50;

// Window [lo, hi) of the stitched states, encoded as frames [context_lo, context_hi).
struct GigaamWindow {
    int32_t lo = 0;
    int32_t hi = 0;
    int32_t context_lo = 0;
    int32_t context_hi = 0;
};

// None for at most 625 frames; otherwise ceil(frames / 525) windows with
// boundaries floor(frames · i / count).
std::vector<GigaamWindow> gigaam_windows(int32_t encoder_frames);

}  // namespace auralis::gigaam
