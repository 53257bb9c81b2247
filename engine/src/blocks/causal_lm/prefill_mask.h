// The additive mask of a chunked prompt prefill: each token of the chunk
// sees every cached position before the chunk and the chunk's tokens up to
// itself.
#pragma once

#include <ggml.h>

#include <cstdint>

namespace auralis {

// Fills T_chunk rows of max_n_kv F16 values (row stride max_n_kv): row i is
// 0 in columns 0 .. n_past + i and -inf after them. False, filling nothing,
// after logging the geometry unless there is a buffer, max_n_kv > 0,
// T_chunk > 0, n_past >= 0 and max_n_kv >= n_past + T_chunk.
bool build_prefill_mask(ggml_fp16_t* mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past);

}  // namespace auralis
