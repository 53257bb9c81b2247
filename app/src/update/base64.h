#pragma once
// Standard base64 decoding (RFC 4648 alphabet with "+" and "/", "=" padding).

#include <optional>
#include <string>
#include <string_view>

namespace wordwhirl {

// The bytes that `text` encodes, or none when it is not canonical padded
// base64 (a wrong character, a missing or misplaced "=", stray bits).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace wordwhirl
