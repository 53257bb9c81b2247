// The fuzz target's mutator that knows the GGUF layout: it changes one
// metadata value or one field of one tensor description at a time and
// leaves the rest of the file intact, which random byte flips almost never
// manage (a flipped length or count breaks the whole header). The values it
// writes are the ones that break loaders: 0, 1, -1, 2^24 + 1, 2^31 - 1,
// 2^32 - 1, the value negated or a thousand times larger, NaN, FLT_MAX and
// 1e-40; strings that are not UTF-8 or are empty; arrays cut to 0, 1 or 2
// elements; another tensor type, extent, dimension count or offset.
#pragma once

#include <cstddef>
#include <cstdint>

// Mutates the GGUF file in data[0, size) in place and returns its new size
// (at most max_size), or 0 when the bytes are no GGUF file whose header reads
// or the change would not fit: the caller then mutates otherwise.
size_t mutate_gguf_structure(uint8_t* data, size_t size, size_t max_size, uint32_t seed);
