// Writes the generated C++ source that defines the embedded tables of
// ui/assets/embedded_assets.h.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace embed_assets {

struct CompressedFile {
  std::string asset_path;
  std::vector<std::uint8_t> brotli;
  std::size_t original_size = 0;
};

struct EmbeddedTables {
  std::vector<CompressedFile> files;  // sorted by asset_path
  std::string manifest_json;
  std::vector<std::string> allowed_commands;
  std::vector<std::uint8_t> icon_rgba;  // 16 * 16 * 4
};

void write_cxx_tables(const EmbeddedTables& tables, std::ostream& out);

}  // namespace embed_assets
