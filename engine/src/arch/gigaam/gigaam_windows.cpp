/*
 * Splits a long clip's encoder frames into near-equal windows whose own ranges tile the clip
 * without gaps or overlap.
 */
#include "arch/gigaam/gigaam_windows.h"

#include <algorithm>

namespace auralis::gigaam {

std::vector<GigaamWindow> gigaam_windows(int32_t encoder_frames) {
    std::vector<GigaamWindow> windows;
    if (encoder_frames <= kGigaamOnePassFrames) return windows;
    // 1300 frames give 3 windows with boundaries 0, 433, 866 and 1300; the middle one is encoded
    // as frames [383, 916).
    const int64_t count = (int64_t(encoder_frames) + kGigaamWindowFrames - 1) / kGigaamWindowFrames;
    auto boundary = [&](int64_t i) { return int32_t(int64_t(encoder_frames) * i / count); };
    for (int64_t i = 0; i < count; ++i) {
        GigaamWindow w;
        w.lo = boundary(i);
        w.hi = boundary(i + 1);
        w.context_lo = std::max(0, w.lo - kGigaamWindowContext);
        w.context_hi = std::min(w.hi + kGigaamWindowContext, encoder_frames);
        windows.push_back(w);
    }
    return windows;
}

}  // namespace auralis::gigaam
