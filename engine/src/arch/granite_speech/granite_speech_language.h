// The languages a Granite model translates into: the name the translation
// instruction carries for each accepted code or name.
#pragma once

#include <optional>
#include <string_view>

namespace auralis::granite {

// The language's name ("German" for "de", "DEU" or "german"), compared after
// lower-casing; none for a language outside the table.
std::optional<std::string_view> granite_language_name(std::string_view code_or_name);

}  // namespace auralis::granite
