#pragma once
// The three sound cues: start of a recording, audio accepted, dictation
// dropped.

#include <cstdint>

namespace wordwhirl {

enum class CueKind { Start, Stop, Cancel };

// Plays the cue on a short thread of its own when `enabled`.
void play_cue(CueKind kind, bool enabled);

struct CueTone {
  std::uint32_t frequency_hz;
  std::uint32_t duration_ms;
};

CueTone cue_tone(CueKind kind);

// Plays the tone and returns when it has finished; a failure (no sound
// server) is logged, never passed on.
void cue_beep(std::uint32_t frequency_hz, std::uint32_t duration_ms);

}  // namespace wordwhirl
