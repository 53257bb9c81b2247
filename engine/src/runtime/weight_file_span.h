// Bounds arithmetic shared by the weight readers and the placement: a
// tensor's bytes as the GGUF file places them, checked against what the file
// holds.
#pragma once

#include <gguf.h>

#include <cstdint>

namespace auralis {

// [offset, offset + size) lies within `space` bytes, without overflow.
inline bool fits(uint64_t offset, uint64_t size, uint64_t space) { return offset <= space && size <= space - offset; }

// The bytes after the GGUF data start of a file of `file_size` bytes: what
// the tensors' offsets may address.
uint64_t data_section_size(uint64_t file_size, const gguf_context* gguf);

// The file's description of the tensor called `name`, or -1 after
// "<tag>: tensor "<name>" not in gguf data".
int64_t stored_tensor_id(const gguf_context* gguf, const char* name, const char* tag);

// The bytes the file gives tensor `id` (its offset and its stored size) lie
// within `space`; otherwise false after "<tag>: short read for tensor
// "<name>" (<size> bytes)".
bool stored_bytes_in_file(const gguf_context* gguf, int64_t id, uint64_t space, const char* tag);

}  // namespace auralis
