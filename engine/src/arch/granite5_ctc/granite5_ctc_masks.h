// Host values of the per-level masks of the Granite 5 CTC encoder graph,
// for B clips of T_l frames at one level whose real frames are counts[b]
// (at that level).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace auralis::granite5_ctc {

// The attention key mask [c, c, n_l × B], n_l = ceil(T_l / c): slice
// b × n_l + k is chunk k of clip b, whose first f = clamp(min(T_l, counts[b])
// − c × k, 0, c) keys are real; every query row holds −1e30 in the key
// columns f … c − 1 (all of them for a chunk wholly past the real frames).
std::vector<float> granite5_ctc_block_mask(int32_t context, int32_t frames, std::span<const int32_t> counts);

// The frame mask [1, T_l, B]: 1 for frames below min(T_l, counts[b]), else 0.
std::vector<float> granite5_ctc_frame_mask(int32_t frames, std::span<const int32_t> counts);

}  // namespace auralis::granite5_ctc
