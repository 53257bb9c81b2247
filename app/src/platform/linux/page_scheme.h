#pragma once
// The app's own page scheme: wordwhirl://localhost/<path> serves the embedded
// asset "/<path>" (exact, case-sensitive), with a content type by its kind.

#include <string>
#include <string_view>

namespace wordwhirl::platform::gtk {

inline constexpr const char* kPageScheme = "wordwhirl";
inline constexpr const char* kPageOrigin = "wordwhirl://localhost";

// The address a window loads for its page ("shell.html" or "/shell.html").
std::string page_address(std::string_view page);

// Whether an address belongs to the app's own pages (scheme and host).
bool is_own_page_address(std::string_view address);

// The content type sent for a path, by its extension.
std::string_view content_type_for_path(std::string_view path);

}  // namespace wordwhirl::platform::gtk
