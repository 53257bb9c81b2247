// The load-time fold of every Granite block's convolution batch norm into
// the block's bn_scale and bn_shift.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <vector>

#include "auralis.h"
#include "blocks/granite_conformer/granite_block_weights.h"

namespace auralis {

// fold_batch_norms over the blocks' statistics, `channels` (the inner width
// C) long, in a context and buffer on `backend` that the caller keeps and
// frees; messages led by `tag`. No blocks: 0, nothing made.
auralis_status fold_granite_batch_norms(ggml_backend_t backend, int64_t channels,
                                        std::vector<GraniteBlockWeights>& blocks, const char* tag, ggml_context** ctx,
                                        ggml_backend_buffer_t* buffer);

}  // namespace auralis
