/*
 * Answers a page path from the compiled-in table: a binary search finds the entry, brotli unpacks
 * it into a new buffer, and the recorded original size confirms the result. The content type comes
 * from the path's text alone, so it can be asked for without a table entry. Bytes are handed back
 * only when the lookup ends as found.
 */
#include "embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace wordwhirl::ui {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kTypesByExtension = {{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".ico", "image/x-icon"},
    {".wav", "audio/wav"},
    {".txt", "text/plain; charset=utf-8"},
    {".md", "text/plain; charset=utf-8"},
}};

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
constexpr std::string_view kUnknownKind = "application/octet-stream";

// Keeps a dot in a folder name from passing as an extension: "/pages.js/readme" yields "readme".
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The search relies on asset_table being in byte order. lower_bound gives the first path not below
// the one asked for, so the equality test is what turns a near miss into null.
const EmbeddedAsset* find_entry(std::string_view path) {
  const auto table = asset_table();
  const auto it = std::lower_bound(table.begin(), table.end(), path,
                                   [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

}  // namespace

std::string_view content_type_for(std::string_view path) {
  const auto name = file_name(path);
  const auto dot = name.rfind('.');
  // A name whose only dot comes first, as in "/.js", counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) {
    return name == "LICENSE" ? kPlainText : kUnknownKind;
  }
  const auto extension = name.substr(dot);
  for (const auto& [ext, type] : kTypesByExtension) {
    if (ext == extension) return type;
  }
  return kUnknownKind;
}

AssetLookup find_asset(std::string_view path) {
  AssetLookup lookup;
  const EmbeddedAsset* entry = find_entry(path);
  if (entry == nullptr) return lookup;
  // One spare byte keeps the buffer valid for an empty file and shows a
  // stream that would decode to more than the stored size.
  lookup.bytes.resize(entry->original_size + 1);
  // Goes in as the buffer's capacity and comes back as the number of bytes produced. For a
  // 100-byte file the room is 101, so a stream of 101 bytes decodes without error and the size
  // comparison rejects it.
  std::size_t decoded = lookup.bytes.size();
  const auto result = BrotliDecoderDecompress(entry->brotli_size, entry->brotli, &decoded, lookup.bytes.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry->original_size) {
    lookup.outcome = AssetLookup::Outcome::corrupt;
    lookup.bytes.clear();
    lookup.error = "The page " + std::string(path) +
                   " is damaged inside this copy of Wordwhirl. Reinstall Wordwhirl to repair it.";
    return lookup;
  }
  lookup.bytes.resize(decoded);
  lookup.outcome = AssetLookup::Outcome::found;
  lookup.content_type = content_type_for(path);
  return lookup;
}

}  // namespace wordwhirl::ui
