#pragma once
// Application log lines: one whole line each on the standard error stream.

#include <string_view>

namespace wordwhirl {

// Writes `line` and a line feed in one write, so that lines from several
// threads never interleave.
void write_stderr_line(std::string_view line);

}  // namespace wordwhirl
