/*
 * Checks event names byte by byte against a fixed ASCII set, so one space, dot or non-ASCII byte
 * refuses the name.
 */
#include "platform/shell.h"

namespace wordwhirl::platform {

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace wordwhirl::platform
