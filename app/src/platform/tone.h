#pragma once
// Short sine tones on the default sound output.

#include <cstdint>

#include "platform/result.h"

namespace wordwhirl::platform {

// Plays the tone and returns when it has finished; the error says why it
// could not be played (no sound server, for one). Never waits long for an
// absent server.
Outcome play_tone(std::uint32_t frequency_hz, std::uint32_t duration_ms);

}  // namespace wordwhirl::platform
