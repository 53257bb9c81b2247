#pragma once
// One running copy of the program per key (what copies would share, such as
// the settings file). The first start claims the key for as long as it
// runs; a later start finds it claimed, knocks on the running copy, which
// then brings its window to the front, and ends.
//
// The claim is a lock on a file in the user's runtime folder
// (XDG_RUNTIME_DIR, else a private folder under the temporary one), and the
// knock goes over a Unix socket beside it, open to the same user only. A
// copy killed without warning leaves both files; its lock went with it, so
// the next start claims the key.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace wordwhirl::platform {

class SingleCopy;

struct CopyClaim {
  enum class Role { First, Later };
  Role role = Role::First;
  // The first copy's claim, kept while it lives; null for a later start.
  std::shared_ptr<SingleCopy> held;
  // Why no claim could be made or kept (the program then runs as if alone),
  // or why a later start could not knock.
  std::string problem;
};

// Claims `key` for this process. The first copy's `on_later_start` runs on
// a thread of the claim's own each time a later start knocks.
CopyClaim claim_single_copy(std::string_view key, std::function<void()> on_later_start);

}  // namespace wordwhirl::platform
