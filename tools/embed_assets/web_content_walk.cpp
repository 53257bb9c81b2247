/*
 * Collects the regular files under a folder as sorted asset paths, skipping tooling and dot names
 * through left_out. File system errors travel in one error code that ends the walk and becomes the
 * error sentence.
 */
#include "web_content_walk.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

namespace embed_assets {
namespace {

constexpr std::array<std::string_view, 6> kLeftOutAtTop = {
    "tests", "node_modules", "assets", "CMakeLists.txt", "package.json", "package-lock.json"};

bool left_out(const std::filesystem::path& relative) {
  // Only the first part is compared with the list, so tests/a.js is left out while
  // pages/tests/a.js stays.
  const std::string first = relative.begin()->string();
  if (std::find(kLeftOutAtTop.begin(), kLeftOutAtTop.end(), first) != kLeftOutAtTop.end()) {
    return true;
  }
  return std::any_of(relative.begin(), relative.end(), [](const std::filesystem::path& part) {
    return part.string().starts_with('.');
  });
}

}  // namespace

WebContent walk_web_content(const std::filesystem::path& root) {
  WebContent content;
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) {
    content.error = "the web content folder " + root.string() +
                    " does not exist; fix the manifest's webContent";
    return content;
  }
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const auto relative = it->path().lexically_relative(root);
    if (left_out(relative)) {
      // Stops the iterator from descending, so a large node_modules is never listed.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    content.files.push_back({"/" + relative.generic_string(), it->path()});
  }
  if (ec) {
    content.error = "could not walk " + root.string() + ": " + ec.message();
    return content;
  }
  // Directory iteration has no fixed order; sorting gives the same table for the same files on any
  // machine.
  std::sort(content.files.begin(), content.files.end(),
            [](const WebFile& a, const WebFile& b) { return a.asset_path < b.asset_path; });
  return content;
}

}  // namespace embed_assets
