#pragma once
// The SHA-256 digest of a file, read in 1 MiB pieces.

#include <filesystem>
#include <string>

#include "platform/result.h"

namespace wordwhirl {

// 64 lower-case hexadecimal digits, or "open {}: {}" / "read {}: {}" with
// the path and the system's error text.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace wordwhirl
