/*
 * Writes a causal mask row by row, a run of zeros followed by a run of -inf, after checking that
 * the chunk fits behind the cached rows.
 */
#include "blocks/causal_lm/prefill_mask.h"

#include <algorithm>
#include <cmath>

#include "base/log.h"

namespace auralis {

bool build_prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past) {
    if (mask == nullptr || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 ||
        int64_t{max_n_kv} < int64_t{n_past} + T_chunk) {
        engine_log(kLogError, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
                   T_chunk, n_past);
        return false;
    }
    const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
    const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t i = 0; i < T_chunk; ++i) {
        ggml_fp16_t* row = mask + size_t(i) * size_t(max_n_kv);
        // With n_past = 3, row 0 shows columns 0 to 3 and row 1 columns 0 to 4; the geometry check
        // keeps this within max_n_kv.
        const int32_t shown = n_past + i + 1;
        std::fill(row, row + shown, visible);
        std::fill(row + shown, row + max_n_kv, hidden);
    }
    return true;
}

}  // namespace auralis
