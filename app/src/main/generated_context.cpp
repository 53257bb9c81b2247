/*
 * Builds the program's application context by handing the embedded manifest, icon and page lookup
 * to `context_from_manifest`, which does the parsing and checking.
 */
#include "main/generated_context.h"

#include <string>

#include "base/log_line.h"
#include "embedded_assets.h"
#include "main/manifest_context.h"

namespace wordwhirl {
namespace {

std::optional<std::string> embedded_page(std::string_view path) {
  auto found = ui::find_asset(path);
  // A damaged page is logged here, then answered with nullopt just like a missing one, so the log
  // line is the sole trace of the difference.
  if (found.outcome == ui::AssetLookup::Outcome::corrupt) {
    write_stderr_line("[wordwhirl] embedded page " + std::string(path) +
                      " is damaged: " + found.error);
  }
  if (found.outcome != ui::AssetLookup::Outcome::found) return std::nullopt;
  return std::string(found.bytes.begin(), found.bytes.end());
}

}  // namespace

Result<platform::AppContext> generated_context() {
  auto icon = ui::window_icon_rgba();
  return context_from_manifest(ui::application_manifest_json(), embedded_page,
                               std::vector<std::uint8_t>(icon.begin(), icon.end()),
                               ui::kWindowIconSize);
}

}  // namespace wordwhirl
