// Lists the files of the web content folder that go into the program.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace embed_assets {

struct WebFile {
  std::string asset_path;      // "/" + relative path with "/" separators
  std::filesystem::path file;  // where it lies on disk
};

struct WebContent {
  std::vector<WebFile> files;  // sorted by asset_path (byte order)
  std::string error;           // a sentence when the folder could not be walked
};

// Walks `root` recursively. Left out: the folder's tests/, node_modules/ and
// assets/ (the native lookup code), its CMakeLists.txt and npm package files,
// and every file or folder whose name begins with a dot.
WebContent walk_web_content(const std::filesystem::path& root);

}  // namespace embed_assets
