/*
 * Builds the position rows and key mask for block-local attention as plain host vectors.
 */
#include "blocks/granite_conformer/granite_attention_inputs.h"

#include <cstddef>
#include <limits>

namespace auralis {

std::vector<int32_t> granite_pos_rows(int32_t context, int32_t max_pos_emb) {
    std::vector<int32_t> rows;
    // For c = 3 and max_pos_emb = 10 the rows are 12, 11, 10, 9, 8. They stay inside a table of 2
    // * max_pos_emb + 1 rows only while c - 1 <= max_pos_emb.
    for (int32_t r = 0; r < 2 * context - 1; ++r) rows.push_back(max_pos_emb + context - 1 - r);
    return rows;
}

std::vector<float> granite_last_block_mask(int32_t context, int32_t valid) {
    const size_t c = context > 0 ? size_t(context) : 0;
    std::vector<float> mask(c * c, 0.0f);
    if (valid <= 0 || valid >= context) return mask;
    for (size_t query = 0; query < c; ++query) {
        for (size_t key = size_t(valid); key < c; ++key)
            mask[query * c + key] = -std::numeric_limits<float>::infinity();
    }
    return mask;
}

}  // namespace auralis
