// The Granite encoders' input: the log-mel frames of a clip, two at a time
// side by side, so the encoder runs at half the frame rate.
#pragma once

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "blocks/frontend/mel_frontend.h"

namespace auralis {

// The front end's frames of `samples`, an odd last frame dropped, stacked
// frame-major into `out`: stacked frame t holds the bands of frame 2t, then
// those of frame 2t + 1 (T × 2 × bands values), with T in `stacked`.
// 1 without samples or when no pair of frames comes out, the front end's
// own status when it fails, 4 after a line led by `tag` when the front end's
// output is narrower than its frames.
auralis_status granite_mel_stack(const MelFrontend& frontend, const float* samples, int32_t n_samples,
                                 int32_t n_threads, const char* tag, std::vector<float>& out, int32_t& stacked);

// The stacked frames granite_mel_stack gives for n_samples samples, known
// before any sample is read; 0 when it gives none.
int32_t granite_stacked_frames(const MelFrontend& frontend, int32_t n_samples);

// The same stacking of features the front end already gave: `mel` holds
// `bands` rows of at least `frames` values each (band-major). 1 when no
// pair of frames is there, 4 after a line led by `tag` when the rows are
// shorter than the frames.
auralis_status granite_stack_frames(const std::vector<float>& mel, int32_t bands, int32_t frames, const char* tag,
                                    std::vector<float>& out, int32_t& stacked);

}  // namespace auralis
