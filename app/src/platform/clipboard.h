#pragma once
// The system clipboard's text.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace wordwhirl::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; the error describes why there is none.
  virtual Result<std::string> read_text() = 0;
  // Replaces the clipboard's content with the text and returns the number
  // of this write, which `wait_until_served` takes.
  virtual Result<std::uint64_t> write_text(std::string_view text) = 0;
  // Waits until another program has fetched the text of write `serial` at
  // or after `since`, at most until `deadline`; returns whether it did.
  virtual bool wait_until_served(std::uint64_t serial, std::chrono::steady_clock::time_point since,
                                 std::chrono::steady_clock::time_point deadline) = 0;
};

// The process's clipboard (the platform library linked in provides it).
Clipboard& clipboard();

}  // namespace wordwhirl::platform
