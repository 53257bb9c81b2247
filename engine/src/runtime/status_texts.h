#pragma once
// The sentence of each engine status, by its number: what
// auralis_status_string answers.

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "auralis.h"

namespace auralis {

inline constexpr const char* kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
};

// The text of `status`; "unknown status" for a number outside the table.
inline const char* status_text(auralis_status status) {
    const auto index = static_cast<int32_t>(status);
    if (index < 0 || static_cast<std::size_t>(index) >= std::size(kStatusTexts)) return "unknown status";
    return kStatusTexts[index];
}

}  // namespace auralis
