// The embedded web content: every file of the folder is in the table, byte for
// byte; lookups are exact; the manifest carries what the shell is built from.
#include "embedded_assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace fs = std::filesystem;
using wordwhirl::ui::AssetLookup;

namespace {

const fs::path kUiFolder = WORDWHIRL_UI_SOURCE_DIR;

// Binary mode keeps line endings unchanged for the byte comparison. A file that cannot be opened
// reads as an empty string rather than failing here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The listed names count only as the first component, so "assets/x" is kept out but
// "vendor/assets/x" is not, while a component with a leading dot keeps a file out at any depth.
// The path must be relative to the web folder and not empty, because its first component is
// dereferenced.
bool kept_out(const fs::path& relative) {
  static const std::set<std::string> top = {"tests",          "node_modules", "assets",
                                            "CMakeLists.txt", "package.json", "package-lock.json"};
  if (top.count(relative.begin()->string())) return true;
  return std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p.string().starts_with('.'); });
}

std::set<std::string> files_on_disk() {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(kUiFolder); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(kUiFolder);
    if (kept_out(relative)) {
      // Without this the walk would still descend into a kept-out folder such as node_modules and
      // test each file in it.
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Built in the table's form, with a leading slash and forward slashes on every platform.
    // Folders are walked but not listed.
    if (it->is_regular_file()) paths.insert("/" + relative.generic_string());
  }
  return paths;
}

// Parses afresh and returns by value; text that is not valid JSON throws, which fails the calling
// test.
nlohmann::json manifest() { return nlohmann::json::parse(wordwhirl::ui::application_manifest_json()); }

}  // namespace

TEST(EmbeddedAssets, TableHoldsExactlyTheWebContentFolderSorted) {
  std::set<std::string> in_table;
  std::string previous;
  for (const auto& asset : wordwhirl::ui::asset_table()) {
    EXPECT_TRUE(asset.path.starts_with('/')) << asset.path;
    // Strictly less also rules out duplicates, which the set would hide. previous starts empty, so
    // the first path has to be non-empty.
    EXPECT_LT(previous, asset.path) << "table not strictly sorted at " << asset.path;
    previous = std::string(asset.path);
    in_table.insert(previous);
  }
  // Equality works both ways: a file the table lacks and an entry whose file is gone both fail.
  EXPECT_EQ(in_table, files_on_disk());
  // Two empty sets would compare equal, so a few known pages are named outright.
  for (const char* page : {"/shell.html", "/bar.html", "/tokens.css", "/shell.js", "/bar.js"}) {
    EXPECT_TRUE(in_table.count(page)) << page;
  }
}

TEST(EmbeddedAssets, EveryFileDecodesByteForByte) {
  for (const auto& asset : wordwhirl::ui::asset_table()) {
    const auto lookup = wordwhirl::ui::find_asset(asset.path);
    // Stops at the first failed lookup, since there would be no bytes to compare.
    ASSERT_EQ(lookup.outcome, AssetLookup::Outcome::found) << asset.path << ": " << lookup.error;
    const std::string bytes(lookup.bytes.begin(), lookup.bytes.end());
    // substr(1) drops the leading slash; with it the path would count as rooted and the join would
    // discard the folders of kUiFolder.
    EXPECT_EQ(bytes, read_file(kUiFolder / fs::path(std::string(asset.path.substr(1))))) << asset.path;
    // Tiny or already compressed files can grow under brotli, so up to 15 extra bytes are allowed:
    // an empty file may take 15 bytes, but not 16.
    EXPECT_LT(asset.brotli_size, asset.original_size + 16) << asset.path;
  }
}

TEST(EmbeddedAssets, LookupIsExactAndCaseSensitive) {
  // Paths are not normalised before the search, so dot segments, doubled slashes and a query
  // string all miss. The last few are names that kept_out also leaves off the expected list.
  const char* misses[] = {
      "shell.html",       "/Shell.html",      "/SHELL.HTML",     "/shell.HTML",       "",
      "/",                "/shell.html/",     "//shell.html",    "/./shell.html",     "/ui/shell.html",
      "/../ui/shell.html", "/shell.html?x=1", "/shell.htm",      "/tests/harness.mjs", "/package.json",
      "/CMakeLists.txt",  "/assets/embedded_assets.h", "/node_modules/playwright-core/package.json",
  };
  for (const char* path : misses) {
    const auto lookup = wordwhirl::ui::find_asset(path);
    EXPECT_EQ(lookup.outcome, AssetLookup::Outcome::missing) << '"' << path << '"';
    EXPECT_TRUE(lookup.bytes.empty()) << path;
  }
}

// These paths need not be in the table, as only their text is examined. Among the unknown kinds,
// "/shell.JS" fails on letter case, and the dot in "/pages.js/readme" belongs to a folder.
TEST(EmbeddedAssets, ContentTypeFollowsTheFileKind) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/shell.html", "text/html; charset=utf-8"},
      {"/pages/home.css", "text/css; charset=utf-8"},
      {"/vendor/sound-synth/audio/engine.js", "text/javascript; charset=utf-8"},
      {"/vendor/sound-synth/LICENSE", "text/plain; charset=utf-8"},
      {"/data.json", "application/json"},
      {"/icon.svg", "image/svg+xml"},
      {"/shot.png", "image/png"},
      {"/shell.JS", "application/octet-stream"},
      {"/archive.tar", "application/octet-stream"},
      {"/pages.js/readme", "application/octet-stream"},
      {"/.js", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(wordwhirl::ui::content_type_for(c.path), c.type) << c.path;
  // A hit from find_asset has to carry the same type.
  EXPECT_EQ(wordwhirl::ui::find_asset("/bar.js").content_type, "text/javascript; charset=utf-8");
}

TEST(EmbeddedManifest, ProductAndWindows) {
  const auto m = manifest();
  EXPECT_EQ(m["productName"], "Wordwhirl");
  EXPECT_EQ(m["version"], "0.3.1");
  EXPECT_EQ(m["identifier"], "com.fenwaldstudio.wordwhirl");
  EXPECT_EQ(m["webContent"], "../ui");
  EXPECT_EQ(m["scriptBridge"], true);
  EXPECT_EQ(m["package"]["packageName"], "brindle-pilot");

  const auto& windows = m["windows"];
  // Stops here if the count is off, because the next lines index both windows. main and bar are
  // references into m, which stays alive for the whole test.
  ASSERT_EQ(windows.size(), 2u);
  const auto& main = windows[0];
  const auto& bar = windows[1];
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["page"], "shell.html");
  EXPECT_EQ(main["title"], "Wordwhirl");
  EXPECT_EQ(bar["label"], "bar");
  EXPECT_EQ(bar["page"], "bar.html");
  EXPECT_EQ(bar["title"], "Wordwhirl bar");
  // Each row holds a key, the value for main, then the value for bar: width is 900 and 280.
  const struct {
    const char* key;
    nlohmann::json main, bar;
  } flags[] = {
      {"width", 900, 280},          {"height", 620, 44},          {"resizable", true, false},
      {"focusOnCreate", true, false}, {"focusable", true, false},  {"transparent", false, true},
      {"visible", true, false},     {"decorations", true, false}, {"shadow", true, false},
      {"alwaysOnTop", false, true}, {"skipTaskbar", false, true},
  };
  for (const auto& f : flags) {
    EXPECT_EQ(main[f.key], f.main) << f.key;
    EXPECT_EQ(bar[f.key], f.bar) << f.key;
  }
  EXPECT_EQ(main["minWidth"], 640);
  EXPECT_EQ(main["minHeight"], 420);
  EXPECT_FALSE(bar.contains("minWidth"));
  for (const auto& window : windows) {
    // The manifest names pages without the leading slash that table paths carry, so "bar.html" is
    // looked up as "/bar.html".
    EXPECT_TRUE(wordwhirl::ui::find_asset("/" + window["page"].get<std::string>()).outcome ==
                AssetLookup::Outcome::found);
  }
}

TEST(EmbeddedManifest, UpdaterSettings) {
  // auto makes a copy, which matters because manifest() returns a temporary that is gone after
  // this statement.
  const auto updater = manifest()["plugins"]["updater"];
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const auto endpoint = updater["endpoints"][0].get<std::string>();
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/wordwhirl/latest.json")) << endpoint;
  EXPECT_EQ(updater["windows"]["installMode"], "passive");
  const auto pubkey = updater["pubkey"].get<std::string>();
  EXPECT_EQ(pubkey.size(), 152u);
  // npos means that no character falls outside the base64 alphabet; the key itself is not decoded.
  EXPECT_EQ(pubkey.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  // "untrusted comment: " in base64, as the first line of a minisign key file begins.
  EXPECT_TRUE(pubkey.starts_with("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWdu")) << pubkey;
}

TEST(EmbeddedManifest, BothWindowsMayInvokeTheApplicationCommands) {
  const std::vector<std::string> expected = {
      "config_get",      "config_set",        "config_file_open",    "settings_state_get", "window_frame_set",
      "hotkey_capture",  "gpu_name",          "engine_status",       "engine_retry",       "history_state",
      "history_set_query", "history_copy",    "history_paste_again", "stats_state",        "stats_import",
      "apps_labels",     "apps_foreground_exe", "enhance_modes_list", "startup_folder_open", "update_check",
      "update_current",  "update_install",    "set_method",          "probe_all",          "probe_text",
      "read_back"};
  const auto allowed = wordwhirl::ui::allowed_commands();
  // A span has no equality operator, so the names are copied into a vector. Their order counts as
  // well as the names.
  EXPECT_EQ(std::vector<std::string>(allowed.begin(), allowed.end()), expected);
  const auto capability = manifest()["capabilities"][0];
  // The braces build a JSON array of two strings, so "main" has to come first here too.
  EXPECT_EQ(capability["windows"], nlohmann::json({"main", "bar"}));
  for (const auto& permission : capability["permissions"]) {
    const auto name = permission.get<std::string>();
    // Neither word may appear anywhere in a permission name. A name such as update_check passes,
    // since it does not contain "updater".
    EXPECT_EQ(name.find("updater"), std::string::npos) << name;
    EXPECT_EQ(name.find("shortcut"), std::string::npos) << name;
  }
}

TEST(EmbeddedManifest, WindowIconIsSixteenSquareRgba) {
  const auto icon = wordwhirl::ui::window_icon_rgba();
  // The size is asserted first because the reads below index the span without a bounds check.
  ASSERT_EQ(icon.size(), 16u * 16u * 4u);
  // Alpha is the last of a pixel's four bytes: (2, 8) gives (8 * 16 + 2) * 4 + 3 = 523.
  const auto alpha = [&](int x, int y) { return icon[(static_cast<std::size_t>(y) * 16 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);    // the disc leaves the corners clear
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(2, 8), 255);  // teal edge of the disc, left of the bars
  // The first byte of that same pixel, 520, so red, green and blue are read at 520, 521 and 522.
  const std::size_t at = (8 * 16 + 2) * 4;
  EXPECT_EQ(icon[at + 0], 0x5B);
  EXPECT_EQ(icon[at + 1], 0xA8);
  EXPECT_EQ(icon[at + 2], 0xA8);
}
