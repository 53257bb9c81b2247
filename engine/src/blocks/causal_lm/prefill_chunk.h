// How many prompt tokens one chunked-prefill graph takes.
#pragma once

#include <cstdint>

namespace auralis {

// AURALIS_PREFILL_CHUNK when it is a whole decimal number in 1 .. 32768;
// 2048 when it is unset or empty; any other text logs a warning and gives
// 2048. Reads the environment at each call.
int32_t prefill_chunk_from_env();

// The chunk length for a prompt of n tokens, at most `max`: n above 4096 is
// rounded up to a multiple of 4096, otherwise to the smallest power of two
// that is at least 1024 and at least n. 0 when max < 1.
int32_t round_prefill_chunk(int32_t n, int32_t max);

}  // namespace auralis
