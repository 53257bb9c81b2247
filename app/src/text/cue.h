#pragma once
// The three sound cues: start of a recording, audio accepted, dictation
// dropped.

#include <cstdint>

#include "main/services.h"

namespace wordwhirl {

struct CueTone {
  std::uint32_t frequency_hz;
  std::uint32_t duration_ms;
};

CueTone cue_tone(CueKind kind);

// Plays the tone and returns when it has finished; a failure (no sound
// server) is logged, never passed on.
void cue_beep(std::uint32_t frequency_hz, std::uint32_t duration_ms);

}  // namespace wordwhirl
