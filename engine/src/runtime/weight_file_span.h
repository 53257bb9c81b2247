// Bounds arithmetic shared by the weight readers and the mapping: a tensor's
// bytes as the GGUF file places them, checked against what the file holds.
#pragma once

#include <cstdint>

namespace auralis {

// [offset, offset + size) lies within `space` bytes, without overflow.
inline bool fits(uint64_t offset, uint64_t size, uint64_t space) { return offset <= space && size <= space - offset; }

}  // namespace auralis
