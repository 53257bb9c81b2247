#pragma once
// The insertion probe: one numbered line typed with each insertion method,
// so that the target window shows which methods reach it.

#include <cstdint>
#include <string>

#include "main/services.h"

namespace wordwhirl {

// 29 characters, 41 bytes of UTF-8.
inline constexpr const char* kProbeSentence =
    "brindle pilot ok \xE2\x80\x94 caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xA4";

inline constexpr std::uint64_t kProbeSteps = 4;

// "[n] <label> <sentence>\n".
std::string probe_line(std::uint64_t step, InsertMethod method);

}  // namespace wordwhirl
