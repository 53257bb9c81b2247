// Builds the embedded tables from the application manifest: the web content
// folder it names (each file one brotli stream, 22-bit window), the commands
// its capabilities grant and the window icon.
#pragma once

#include <filesystem>
#include <string>

#include "cxx_table_writer.h"

namespace embed_assets {

struct TablesOrError {
  EmbeddedTables tables;
  std::string error;  // a sentence saying what to fix; empty on success
};

TablesOrError build_tables(const std::filesystem::path& manifest_path);

}  // namespace embed_assets
