#pragma once
// The indented, pure-ASCII form in which the settings file is written.

#include <cstddef>
#include <string>
#include <string_view>

#include "config/json.h"

namespace wordwhirl {

// Appends `value` at nesting depth `depth`: two spaces per level, line
// feeds only, nothing after the last closing bracket.
void json_write_pretty(std::string& out, const Json& value, std::size_t depth);

// Appends `text` as a JSON string of ASCII characters only: everything
// outside space to tilde is escaped (as \uXXXX UTF-16 units unless it has a
// short escape); invalid UTF-8 is written as U+FFFD.
void json_write_string(std::string& out, std::string_view text);

// A line feed and two spaces for each of `depth` levels.
void json_write_indent(std::string& out, std::size_t depth);

}  // namespace wordwhirl
