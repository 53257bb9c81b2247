/*
 * Records tones in one shared object and plays nothing; play_tone reports the failure a test has
 * set there, if there is one.
 */
#include "platform/headless/headless_tone.h"

#include "platform/tone.h"

namespace wordwhirl::platform::headless {

void HeadlessTones::fail_with(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(error);
}

std::optional<std::string> HeadlessTones::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

HeadlessTones& headless_tones() {
  static HeadlessTones tones;
  return tones;
}

}  // namespace wordwhirl::platform::headless

namespace wordwhirl::platform {

// A failing tone is recorded as well, since the entry is made first: 440 and 200 give "440 Hz 200
// ms".
Outcome play_tone(std::uint32_t frequency_hz, std::uint32_t duration_ms) {
  auto& tones = headless::headless_tones();
  tones.played.record(std::to_string(frequency_hz) + " Hz " + std::to_string(duration_ms) + " ms");
  if (auto error = tones.failure()) return fail(*error);
  return success();
}

}  // namespace wordwhirl::platform
