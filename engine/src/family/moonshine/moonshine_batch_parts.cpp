/*
 * Carries a lockstep batch from setup to result: the cache is reused or rebuilt for the batch's
 * shape, the mask hides each clip's padding frames, and a stop reason becomes a status.
 */
#include "family/moonshine/moonshine_batch_parts.h"

#include <algorithm>
#include <cmath>

#include "blocks/decoding/encdec_loop.h"

namespace auralis {

bool moonshine_batched_cache(MoonshineKvCache& kv, ggml_backend_t backend, int32_t n, int32_t T_max, int32_t n_ctx,
                             int32_t d_model, int32_t n_layers, int32_t type, const char* tag) {
    // Width, layer count and type are not compared, so a kv must stay with one model.
    if (kv.buffer != nullptr && (kv.n_seq != n || kv.T_enc != T_max || kv.n_ctx != n_ctx)) moonshine_kv_cache_free(kv);
    if (kv.buffer != nullptr) {
        ggml_backend_buffer_clear(kv.buffer, 0);
        moonshine_kv_cache_rewind(kv);
        return true;
    }
    return moonshine_kv_cache_init_batched(kv, backend, n_ctx, T_max, d_model, n_layers, n, type, tag);
}

std::vector<ggml_fp16_t> moonshine_batch_cross_mask(int32_t T_max, const std::vector<int32_t>& frames,
                                                    const std::vector<bool>& encoded) {
    const size_t width = size_t(T_max);
    std::vector<ggml_fp16_t> mask(encoded.size() * width, ggml_fp32_to_fp16(-INFINITY));
    for (size_t b = 0; b < encoded.size(); ++b) {
        // With T_max 5, an encoded clip of 3 frames gets 0 0 0 -inf -inf, and a clip not encoded
        // gets 0 -inf -inf -inf -inf.
        const size_t shown = encoded[b] ? std::min(width, size_t(frames[b])) : 1;
        std::fill_n(mask.begin() + std::ptrdiff_t(b * width), shown, ggml_fp32_to_fp16(0.0f));
    }
    return mask;
}

auralis_status moonshine_stop_status(uint8_t reason) {
    // A reason other than the two named counts as repetition.
    return reason == kStopEndOfStream ? AURALIS_STATUS_OK
           : reason == kStopBudget    ? AURALIS_STATUS_OUTPUT_TRUNCATED
                                      : AURALIS_STATUS_OUTPUT_REPETITION;
}

}  // namespace auralis
