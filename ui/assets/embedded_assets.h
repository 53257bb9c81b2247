// The web pages, style sheets, scripts and sounds of Wordwhirl's two windows,
// and the application manifest they are shown with, compiled into the program.
//
// At build time tools/embed_assets reads manifest/wordwhirl.json, walks the web
// content folder it names ("../ui", everything except tests/, node_modules/ and
// the npm package files), compresses every file into one brotli stream (22-bit
// window) and writes the table as constant data into the build folder. Nothing
// here reads a file at run time.
//
// Serving a page request: call find_asset() with the request's path, exactly
// as the page asked for it but without its query string or fragment
// ("/shell.html", "/bar.html" for "/bar.html?phase=done"). The match is exact
// and case-sensitive: "/Shell.html" and "shell.html" are not in the table. A hit
// is decompressed into a fresh buffer on every call; nothing is cached.
//
// The pages reach the native side only through the script bridge the page
// protocol's host injects; its contract is written at the top of ui/bridge.js.
// Every page carries its own Content-Security-Policy (a meta element) that
// lets it load scripts, styles and images from its own origin only.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wordwhirl::ui {

// One file of the web content folder as the build stored it.
struct EmbeddedAsset {
  std::string_view path;         // "/" + path inside the folder, letter case kept
  const unsigned char* brotli;   // the compressed stream
  std::size_t brotli_size;
  std::size_t original_size;     // size of the file before compression
};

// Every embedded file, sorted by path (byte order).
std::span<const EmbeddedAsset> asset_table();

// The answer to one page request.
struct AssetLookup {
  enum class Outcome { found, missing, corrupt };
  Outcome outcome = Outcome::missing;
  std::string_view content_type;     // set when found, e.g. "text/html; charset=utf-8"
  std::vector<unsigned char> bytes;  // the file, byte for byte, when found
  std::string error;                 // a sentence when corrupt, empty otherwise
};

// Looks a request path up (exact, case-sensitive) and decompresses the hit.
AssetLookup find_asset(std::string_view path);

// The content type sent for a path, chosen by its file kind (extension);
// "application/octet-stream" for kinds the pages do not use.
std::string_view content_type_for(std::string_view path);

// The application manifest (manifest/wordwhirl.json) as written, a JSON
// object: product name, version, identifier, the window list in order ("main"
// then "bar" with size, limits and flags), the "updater" plugin settings
// (endpoints, pubkey, windows.installMode) and the capability that lists the
// commands both windows may invoke. Parse it with any JSON reader.
std::string_view application_manifest_json();

// The commands the pages may invoke, in the manifest's order (26 names).
std::span<const std::string_view> allowed_commands();

// The window icon: the first image of manifest/icons/icon.ico, 16 x 16 pixels,
// 4 bytes per pixel (red, green, blue, alpha), row by row from the top
// (1024 bytes).
inline constexpr int kWindowIconSize = 16;
std::span<const unsigned char> window_icon_rgba();

}  // namespace wordwhirl::ui
