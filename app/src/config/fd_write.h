#pragma once
// Writing a whole buffer to a file descriptor.

#include <string_view>

namespace wordwhirl {

// Writes all of `bytes`, going on after interrupted writes; false when the
// system refuses (errno says why).
bool write_fully(int fd, std::string_view bytes);

}  // namespace wordwhirl
