#pragma once
// Tones without a sound card: every tone asked for is recorded; a test can
// make them fail.

#include <optional>
#include <string>

#include "platform/headless/call_log.h"

namespace wordwhirl::platform::headless {

struct HeadlessTones {
  // "<hz> Hz <ms> ms" per tone, in the order played.
  CallLog played;
  void fail_with(std::optional<std::string> error);
  std::optional<std::string> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
};

HeadlessTones& headless_tones();

}  // namespace wordwhirl::platform::headless
