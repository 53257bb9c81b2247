// The temperatures a Whisper window tries in turn until an attempt passes:
// the run's first temperature, then steps of the increment up to 1.0; and
// the check that keeps that list finite and short.
#pragma once

#include <cstddef>
#include <vector>

#include "auralis.h"

namespace auralis::whisper {

// The most steps of the increment a fallback list may take on its way to
// 1.0 (the default 0.0 by 0.2 takes 5).
inline constexpr size_t kMostFallbackSteps = 100;

// The first temperature and each step after it that stays at or below 1.0,
// counted in 32-bit floats; no steps for an increment that is not positive.
std::vector<float> fallback_temperatures(const auralis_whisper_run_ext& ext);

// 0, or 1 after one line naming the field, for a temperature or an
// increment that is not finite, or for an increment that takes more than
// kMostFallbackSteps steps to reach 1.0.
auralis_status check_fallback_temperatures(const auralis_whisper_run_ext& ext);

}  // namespace auralis::whisper
