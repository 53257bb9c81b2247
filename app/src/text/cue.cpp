/*
 * Looks up a cue's pitch and length by its kind and plays it on a detached thread, so the caller
 * does not wait for the sound.
 */
#include "text/cue.h"

#include <array>
#include <exception>
#include <string>
#include <thread>

#include "base/log_line.h"
#include "platform/tone.h"

namespace wordwhirl {

namespace {

// Both tables are indexed by the value of CueKind and must keep its order: Cancel is 2, giving 320
// Hz for 120 ms.
constexpr std::array<std::uint32_t, 3> kCueDurationsMs = {70, 70, 120};
constexpr std::array<std::uint32_t, 3> kCueFrequenciesHz = {880, 560, 320};

}  // namespace

CueTone cue_tone(CueKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return {kCueFrequenciesHz[index], kCueDurationsMs[index]};
}

void cue_beep(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  if (auto played = platform::play_tone(frequency_hz, duration_ms); !played) {
    write_stderr_line("[cue] tone not played: " + played.error());
  }
}

void play_cue(CueKind kind, bool enabled) {
  if (!enabled) return;
  const CueTone tone = cue_tone(kind);
  try {
    std::thread(cue_beep, tone.frequency_hz, tone.duration_ms).detach();
  } catch (const std::exception& error) {
    write_stderr_line(std::string("[cue] no thread for the cue: ") + error.what());
  }
}

}  // namespace wordwhirl
