/*
 * Builds and recognises addresses under kPageOrigin and picks a content type from the last segment
 * of a path, by plain string comparison.
 */
#include "platform/linux/page_scheme.h"

#include <array>
#include <utility>

namespace wordwhirl::platform::gtk {

std::string page_address(std::string_view page) {
  std::string address = kPageOrigin;
  if (!page.starts_with('/')) address += '/';
  address += page;
  return address;
}

bool is_own_page_address(std::string_view address) {
  std::string_view origin = kPageOrigin;
  if (!address.starts_with(origin)) return false;
  std::string_view rest = address.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string_view content_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kinds{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::size_t slash = path.rfind('/');
  // Only the last segment counts, so "/a.js/b" is not taken for a script.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (const auto& [extension, type] : kinds) {
    // The strict size test leaves a file named just ".js" without a match. Case matters too:
    // "a.PNG" ends up as application/octet-stream.
    if (name.size() > extension.size() && name.ends_with(extension)) return type;
  }
  if (name == "LICENSE") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace wordwhirl::platform::gtk
