// What the Moonshine loaders share when they read and check their keys: a
// refusal line, required u32 keys kept bit for bit as signed values (an id
// of 0x80000000 or more reads as negative and is refused as unset), and the
// check of the four special ids against the token embedding.
#pragma once

#include <gguf.h>

#include <cstdint>

#include "auralis.h"

namespace auralis {

// Logs the line at error level and returns 4.
__attribute__((format(printf, 1, 2))) auralis_status moonshine_refuse(const char* format, ...);

auralis_status moonshine_req_u32(const gguf_context* meta, const char* key, const char* tag, int32_t& out);

// bos, eos, pad and the decoder start must be set ("<tag>: special token
// IDs must be set") and rows of the token embedding: one past its end would
// stop the process inside the tensor library.
auralis_status moonshine_check_special_ids(const int32_t (&ids)[4], int32_t vocab_size, const char* tag,
                                           const char* vocab_key);

}  // namespace auralis
