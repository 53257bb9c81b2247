/*
 * Halves the mel bands three times with the rounding of the attention style: 128 bands leave 17
 * for chunked-limited, 16 otherwise.
 */
#include "blocks/conformer/fastconformer_config.h"

namespace auralis {

int64_t subsampled_mels(const FastConformerConfig& config) {
    const int64_t m = config.num_mels;
    if (config.att_context_style == AttContextStyle::kChunkedLimited) return ((m / 2 + 1) / 2 + 1) / 2 + 1;
    return (((m - 1) / 2) / 2) / 2 + 1;
}

}  // namespace auralis
