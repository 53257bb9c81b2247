#pragma once
// Texts and lengths across the engine's C boundary.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/expected.h"

namespace wordwhirl::bindings {

// `bytes` as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

// The zero-terminated text at `text` as UTF-8, every invalid sequence
// replaced by U+FFFD; a null pointer gives "".
std::string c_string_to_owned(const char* text);

// `length` as the engine's signed 32-bit count; InvalidArgument with
// "length {} exceeds i32::MAX" from 2^31 on.
Expected<std::int32_t> checked_i32_len(std::size_t length);

// A copy of `text` to hand to the engine as a zero-terminated text;
// InteriorNul when a zero byte inside would cut it short.
Expected<std::string> zero_terminated_copy(std::string_view text);

}  // namespace wordwhirl::bindings
