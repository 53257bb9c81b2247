/*
 * Joins the text and its line feed in memory first, then hands stderr one buffer.
 */
#include "base/log_line.h"

#include <cstdio>
#include <string>

namespace wordwhirl {

void write_stderr_line(std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace wordwhirl
