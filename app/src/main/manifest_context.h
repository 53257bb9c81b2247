#pragma once
// The application context made from the application manifest's JSON text.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/app_context.h"
#include "platform/result.h"

namespace wordwhirl {

// Reads the product, the window list (in order) and the updater settings
// from `manifest_json`; window attributes the manifest leaves out keep the
// shell's defaults. `asset` serves the pages, `icon_rgba` is the square
// window icon of `icon_size` pixels.
Result<platform::AppContext> context_from_manifest(std::string_view manifest_json,
                                                   platform::AssetLookup asset,
                                                   std::vector<std::uint8_t> icon_rgba,
                                                   int icon_size);

}  // namespace wordwhirl
