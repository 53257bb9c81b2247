#pragma once
// The per-process secret that every page command must carry: drawn once
// from the system's random source, known only to the pages this process
// serves.

#include <string>
#include <string_view>

namespace wordwhirl::platform::gtk {

// 32 random bytes as 64 lower-case hex digits; the same value for the whole
// process.
const std::string& invocation_key();

// Compares in time that does not depend on where the texts differ.
bool same_key(std::string_view offered, std::string_view expected);

}  // namespace wordwhirl::platform::gtk
