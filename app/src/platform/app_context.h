#pragma once
// The application context the shell is built from: the product, its windows,
// the updater settings and the embedded pages.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wordwhirl::platform {

// One window of the manifest. Sizes are in logical pixels.
struct WindowSpec {
  std::string label;
  std::string page;  // path of its page among the assets, such as "shell.html"
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
  bool focused_on_create = true;
  bool focusable = true;
  bool transparent = false;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool always_on_top = false;
  bool in_taskbar = true;
};

// Looks an asset up by its exact path ("/shell.html") and returns its
// content, decompressed, or nothing when the table lacks it.
using AssetLookup = std::function<std::optional<std::string>(std::string_view path)>;

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSpec> windows;      // in creation order
  std::string updater_settings_json;    // the `updater` plugin settings object
  std::vector<std::uint8_t> icon_rgba;  // window icon pixels, RGBA, row by row
  int icon_width = 0;
  int icon_height = 0;
  AssetLookup asset;
};

}  // namespace wordwhirl::platform
