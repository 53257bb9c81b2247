/*
 * Turns the manifest's JSON text into the application context. Optional keys are read over the
 * defaults that the target structs already hold, so a key left out is fine, while one of the wrong
 * type rejects the whole manifest with an error that says where. A window list is required, and
 * each of its entries needs a label. The updater settings are not interpreted here but passed on
 * as compact JSON text.
 */
#include "main/manifest_context.h"

#include <string>

#include "config/json.h"

namespace wordwhirl {
namespace {

Error broken(const std::string& detail) {
  return fail("the application manifest is broken: " + detail);
}

// Reads `key` into `field` when the manifest has it; false when it has it
// with another type.
template <class T>
bool read_optional(const Json& object, const char* key, T& field) {
  auto found = object.find(key);
  if (found == object.end()) return true;
  // `get` throws when the type does not match; catching it here turns the mismatch into false, so
  // the callers can chain their reads with `&&`.
  try {
    field = found->get<T>();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

Result<platform::WindowSpec> window_from(const Json& entry) {
  platform::WindowSpec window_spec;
  // The label is read before the other attributes because the later error message names the window
  // by it. An empty label counts as none.
  if (!entry.is_object() || !read_optional(entry, "label", window_spec.label) ||
      window_spec.label.empty()) {
    return broken("a window has no label");
  }
  // The manifest says "skip" where the spec says "in", so the default is inverted, read over, and
  // inverted back below. With a default of true and no key, false goes in and true comes out.
  bool in_taskbar_skipped = !window_spec.in_taskbar;
  int min_width = 0;
  int min_height = 0;
  // The chain ends at the first wrong type, so attributes after it are not read; the half-filled
  // spec is then thrown away.
  const bool read = read_optional(entry, "page", window_spec.page) &&
                    read_optional(entry, "title", window_spec.title) &&
                    read_optional(entry, "width", window_spec.width) &&
                    read_optional(entry, "height", window_spec.height) &&
                    read_optional(entry, "minWidth", min_width) &&
                    read_optional(entry, "minHeight", min_height) &&
                    read_optional(entry, "resizable", window_spec.resizable) &&
                    read_optional(entry, "focusOnCreate", window_spec.focused_on_create) &&
                    read_optional(entry, "focusable", window_spec.focusable) &&
                    read_optional(entry, "transparent", window_spec.transparent) &&
                    read_optional(entry, "visible", window_spec.visible) &&
                    read_optional(entry, "decorations", window_spec.decorations) &&
                    read_optional(entry, "shadow", window_spec.shadow) &&
                    read_optional(entry, "alwaysOnTop", window_spec.always_on_top) &&
                    read_optional(entry, "skipTaskbar", in_taskbar_skipped);
  if (!read) return broken("window " + window_spec.label + " has a value of the wrong type");
  // The two minimum sizes are copied just when the manifest has them, since the 0 in the local
  // variables would otherwise replace the spec's own default.
  if (entry.contains("minWidth")) window_spec.min_width = min_width;
  if (entry.contains("minHeight")) window_spec.min_height = min_height;
  window_spec.in_taskbar = !in_taskbar_skipped;
  return window_spec;
}

}  // namespace

Result<platform::AppContext> context_from_manifest(std::string_view manifest_json,
                                                   platform::AssetLookup asset,
                                                   std::vector<std::uint8_t> icon_rgba,
                                                   int icon_size) {
  auto parsed = json_parse(manifest_json);
  if (!parsed) return broken(parsed.error());
  const Json& manifest = parsed.value();
  if (!manifest.is_object()) return broken("it is not a JSON object");

  platform::AppContext context;
  if (!read_optional(manifest, "productName", context.product_name) ||
      !read_optional(manifest, "version", context.version) ||
      !read_optional(manifest, "identifier", context.identifier)) {
    return broken("the product settings have a value of the wrong type");
  }
  auto windows = manifest.find("windows");
  // An empty array passes and gives a context without windows; a missing or different value does
  // not.
  if (windows == manifest.end() || !windows->is_array()) return broken("it lists no windows");
  for (const auto& entry : *windows) {
    auto window = window_from(entry);
    // One bad window rejects the manifest, and its error is passed on unchanged.
    if (!window) return Error{window.error()};
    context.windows.push_back(std::move(window).value());
  }
  // Without `plugins` or `updater` the settings text is "{}". An `updater` value that exists is
  // copied whatever its type.
  Json updater = Json::object();
  if (auto plugins = manifest.find("plugins"); plugins != manifest.end() && plugins->is_object()) {
    if (auto found = plugins->find("updater"); found != plugins->end()) updater = *found;
  }
  context.updater_settings_json = json_compact(updater);
  context.icon_rgba = std::move(icon_rgba);
  context.icon_width = icon_size;
  context.icon_height = icon_size;
  context.asset = std::move(asset);
  return context;
}

}  // namespace wordwhirl
