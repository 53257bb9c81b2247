// Host values of the block-local attention's graph inputs for one clip.
#pragma once

#include <cstdint>
#include <vector>

namespace auralis {

// The 2c − 1 relative-position table rows of the row list: entry r is
// max_pos_emb + c − 1 − r, the row of the distance c − 1 − r.
std::vector<int32_t> granite_pos_rows(int32_t context, int32_t max_pos_emb);

// The key mask of a clip's last block of c frames when only `valid` of them
// are real: c × c values, query-major (key innermost); every query row holds
// −∞ in the key columns valid … c − 1. All zeros when valid <= 0 or valid >= c.
std::vector<float> granite_last_block_mask(int32_t context, int32_t valid);

}  // namespace auralis
