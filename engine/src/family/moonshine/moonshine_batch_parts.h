// What the lockstep batched runs of the Moonshine family share: the batched
// cache kept for a batch of the same shape, the cross-attention mask of the
// clips and the status a clip's stop reason gives.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "family/moonshine/moonshine_kv_cache.h"

namespace auralis {

// The cache of n sequences of n_ctx positions over T_max cross frames: kept
// (cleared and rewound) when it has that shape, else made anew; false when
// it cannot be allocated.
bool moonshine_batched_cache(MoonshineKvCache& kv, ggml_backend_t backend, int32_t n, int32_t T_max, int32_t n_ctx,
                             int32_t d_model, int32_t n_layers, int32_t type, const char* tag);

// Row b shows clip b's own frames (its first frame only when it was not
// encoded, so that its attention stays finite).
std::vector<ggml_fp16_t> moonshine_batch_cross_mask(int32_t T_max, const std::vector<int32_t>& frames,
                                                    const std::vector<bool>& encoded);

// A clip's status from why the lockstep decode stopped it.
auralis_status moonshine_stop_status(uint8_t reason);

}  // namespace auralis
