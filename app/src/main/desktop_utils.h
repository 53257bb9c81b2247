#pragma once
// Small desktop routines the hotkey path and the page commands share.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop.h"
#include "platform/result.h"

namespace wordwhirl {

// The lower-cased file name of the foreground process's executable, such
// as "code"; none when nothing is in front, the process is `skip_pid` (the
// application itself) or cannot be queried.
std::optional<std::string> foreground_exe(platform::Desktop& desktop, std::uint32_t skip_pid);

// How long the opener may take to say that nothing opened the target; one
// still running then is taken to have opened it.
inline constexpr std::chrono::milliseconds kOpenerPatience{2000};

// Opens a folder or file with the desktop's opener (xdg-open), `target` as
// its one argument and no shell in between, waiting at most kOpenerPatience
// for the opener's verdict. Errors: "could not open {target}: {system
// error}" when it cannot start, "could not open {target}: no program opened
// it (xdg-open ended with status {n})" when it gives up.
Outcome open_in_explorer(platform::Desktop& desktop, std::string_view target);

// "#RRGGBB" (blanks around it allowed, hex digits in either case) as a
// colour reference 0x00BBGGRR; none for anything else.
std::optional<std::uint32_t> parse_hex_colour(std::string_view text);

}  // namespace wordwhirl
