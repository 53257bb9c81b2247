// The application context made from the manifest.

#include <gtest/gtest.h>

#include "main/manifest_context.h"

namespace wordwhirl {
namespace {

// Feeds one complete manifest and several broken ones to context_from_manifest. The complete one
// is compared field by field with the context it yields, so a change to this text has to be
// matched in the expectations that follow it. Its two windows differ on purpose in what they set
// and leave out, which brings both given values and defaults into view. The broken ones must end
// in an error with a fixed beginning and, where the wording is not the parser's own, a fixed text.
constexpr const char* kManifest = R"({
  "productName": "Wordwhirl", "version": "0.3.1", "identifier": "com.fenwaldstudio.wordwhirl",
  "windows": [
    {"label": "main", "page": "shell.html", "title": "Wordwhirl", "width": 900, "height": 620,
     "minWidth": 640, "minHeight": 420, "resizable": true, "visible": true, "skipTaskbar": false},
    {"label": "bar", "page": "bar.html", "title": "Wordwhirl bar", "width": 280, "height": 44,
     "resizable": false, "focusOnCreate": false, "focusable": false, "transparent": true,
     "visible": false, "decorations": false, "shadow": false, "alwaysOnTop": true, "skipTaskbar": true}
  ],
  "plugins": {"updater": {"endpoints": ["https://example.invalid/wordwhirl/latest.json"],
                          "pubkey": "a2V5", "windows": {"installMode": "passive"}}}
})";

TEST(ManifestContext, ReadsProductWindowsAndUpdater) {
  // The lookup hands back the very path it is asked for, so a later call to asset shows what
  // reached it. The icon is 16 by 16 pixels of 4 bytes, 1024 bytes in all, passed with its width
  // of 16.
  auto context = context_from_manifest(
      kManifest,
      [](std::string_view path) { return std::optional<std::string>(std::string(path)); },
      std::vector<std::uint8_t>(16 * 16 * 4, 7), 16);
  // Stops the test here on an error, because every later line reads through the result.
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->product_name, "Wordwhirl");
  EXPECT_EQ(context->version, "0.3.1");
  EXPECT_EQ(context->identifier, "com.fenwaldstudio.wordwhirl");
  ASSERT_EQ(context->windows.size(), 2u);

  const auto& main_window = context->windows[0];
  EXPECT_EQ(main_window.label, "main");
  EXPECT_EQ(main_window.page, "shell.html");
  EXPECT_EQ(main_window.min_width, 640);
  EXPECT_EQ(main_window.min_height, 420);
  EXPECT_TRUE(main_window.visible);
  // The manifest's skipTaskbar is stored the other way round: false for the main window gives true
  // here, and true for the bar gives false.
  EXPECT_TRUE(main_window.in_taskbar);
  EXPECT_TRUE(main_window.decorations) << "left out: the shell's default";

  const auto& bar = context->windows[1];
  EXPECT_EQ(bar.label, "bar");
  EXPECT_EQ(bar.width, 280);
  EXPECT_EQ(bar.height, 44);
  // A minimum size that is left out stays empty instead of turning into 0.
  EXPECT_EQ(bar.min_width, std::nullopt);
  EXPECT_FALSE(bar.visible);
  EXPECT_FALSE(bar.focusable);
  EXPECT_FALSE(bar.focused_on_create);
  EXPECT_FALSE(bar.decorations);
  EXPECT_TRUE(bar.transparent);
  EXPECT_TRUE(bar.always_on_top);
  EXPECT_FALSE(bar.in_taskbar);

  // The updater section comes back as JSON text without the manifest's spaces and line breaks,
  // compared byte for byte. The keys stand in an order that is both alphabetical and the
  // manifest's own.
  EXPECT_EQ(context->updater_settings_json,
            R"({"endpoints":["https://example.invalid/wordwhirl/latest.json"],"pubkey":"a2V5",)"
            R"("windows":{"installMode":"passive"}})");
  EXPECT_EQ(context->icon_width, 16);
  EXPECT_EQ(context->icon_rgba.size(), 1024u);
  // The leading slash is still there, so the path goes to the lookup unchanged.
  EXPECT_EQ(context->asset("/bar.html"), std::optional<std::string>("/bar.html"));
}

TEST(ManifestContext, ABrokenManifestIsAnError) {
  // An error names the window once its label is known, as with bar. In the last case the wrong
  // type of version is what gets reported, although the window list is empty too.
  const struct {
    const char* manifest;
    const char* error;
  } cases[] = {
      {"[]", "the application manifest is broken: it is not a JSON object"},
      {"{}", "the application manifest is broken: it lists no windows"},
      {R"({"windows": [{"page": "x.html"}]})",
       "the application manifest is broken: a window has no label"},
      {R"({"windows": [{"label": "bar", "width": "wide"}]})",
       "the application manifest is broken: window bar has a value of the wrong type"},
      {R"({"version": 3, "windows": []})",
       "the application manifest is broken: the product settings have a value of the wrong type"},
  };
  for (const auto& c : cases) {
    // The null lookup, the empty icon and the width 0 are enough here, since the manifest alone
    // decides these failures.
    auto context = context_from_manifest(c.manifest, nullptr, {}, 0);
    ASSERT_FALSE(context.ok()) << c.manifest;
    EXPECT_EQ(context.error(), c.error);
  }
  auto unparsable = context_from_manifest("{", nullptr, {}, 0);
  ASSERT_FALSE(unparsable.ok());
  // What follows the prefix is not fixed for text that does not parse. A search limited to
  // position 0 matches only at the start.
  EXPECT_EQ(unparsable.error().rfind("the application manifest is broken: ", 0), 0u);
}

}  // namespace
}  // namespace wordwhirl
