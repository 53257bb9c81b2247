/*
 * Builds the host arrays that keep padding out of the encoder: an additive mask over attention
 * keys per chunk, and a 1/0 mask over frames. Both are sized by the number of counts, so empty
 * counts give an empty array.
 */
#include "arch/granite5_ctc/granite5_ctc_masks.h"

#include <algorithm>

namespace auralis::granite5_ctc {

namespace {

// Finite, so the softmax of a wholly masked row stays defined; minus infinity throughout would
// give NaN.
constexpr float kMasked = -1e30f;

}  // namespace

std::vector<float> granite5_ctc_block_mask(int32_t context, int32_t frames, std::span<const int32_t> counts) {
    const int32_t chunks = (frames + context - 1) / context;
    const size_t c = size_t(context);
    std::vector<float> mask(c * c * size_t(chunks) * counts.size(), 0.0f);
    for (size_t b = 0; b < counts.size(); ++b) {
        const int32_t real = std::min(frames, counts[b]);
        for (int32_t k = 0; k < chunks; ++k) {
            // For a context of 4, 10 frames and a count of 6, the three chunks keep 4, 2 and 0
            // keys. The clamp stops later chunks from going negative.
            const int32_t keys = std::clamp(real - context * k, 0, context);
            float* slice = mask.data() + (b * size_t(chunks) + size_t(k)) * c * c;
            for (size_t query = 0; query < c; ++query) {
                std::fill(slice + query * c + size_t(keys), slice + (query + 1) * c, kMasked);
            }
        }
    }
    return mask;
}

std::vector<float> granite5_ctc_frame_mask(int32_t frames, std::span<const int32_t> counts) {
    std::vector<float> mask(size_t(frames) * counts.size(), 0.0f);
    for (size_t b = 0; b < counts.size(); ++b) {
        const int32_t real = std::clamp(counts[b], 0, frames);
        std::fill(mask.begin() + std::ptrdiff_t(b * size_t(frames)),
                  mask.begin() + std::ptrdiff_t(b * size_t(frames) + size_t(real)), 1.0f);
    }
    return mask;
}

}  // namespace auralis::granite5_ctc
