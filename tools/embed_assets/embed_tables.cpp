/*
 * Turns a manifest path into filled tables or one error sentence. The helpers in the unnamed
 * namespace throw Failure at the first problem, read_tables calls them in order, and build_tables
 * turns whatever was thrown into the error text. Window labels are read first because the
 * capabilities are checked against them, then come the icon and the web files. Relative paths in
 * the manifest start from the manifest's own folder.
 */
#include "embed_tables.h"

#include <brotli/encode.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "ico_image.h"
#include "web_content_walk.h"

namespace fs = std::filesystem;

namespace embed_assets {
namespace {

// Brotli takes the window as a power of two less 16 bytes, so 22 gives 4,194,304 - 16 = 4,194,288
// bytes.
constexpr int kBrotliWindowBits = 22;
constexpr int kIconSide = 16;

// Not derived from std::exception, so build_tables needs a separate handler for it and can pass
// the sentence on unchanged.
struct Failure {
  std::string sentence;
};

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"could not read " + path.string()};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> brotli_compress(const std::vector<std::uint8_t>& data,
                                          const std::string& name) {
  // The buffer has room for the worst case. `size` goes in as that capacity and comes back as the
  // real stream length, which the resize below cuts to. An empty input still yields a short valid
  // stream.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 16);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, kBrotliWindowBits, BROTLI_MODE_GENERIC,
                             data.size(), data.data(), &size, out.data())) {
    throw Failure{"brotli could not compress " + name};
  }
  out.resize(size);
  return out;
}

// Returns a reference into `object`, so the manifest has to outlive the result. Only the presence
// of the key is checked: a value of null or of the wrong type passes, and callers test the type
// themselves.
const nlohmann::json& required(const nlohmann::json& object, const char* key, const char* what) {
  if (!object.is_object() || !object.contains(key)) {
    throw Failure{std::string("the manifest lacks ") + what + " (\"" + key + "\")"};
  }
  return object.at(key);
}

std::vector<std::string> window_labels(const nlohmann::json& manifest) {
  const auto& windows = required(manifest, "windows", "its window list");
  if (!windows.is_array() || windows.empty())
    throw Failure{"the manifest's \"windows\" must be a non-empty list"};
  std::vector<std::string> labels;
  for (const auto& window : windows) {
    const auto& label = required(window, "label", "a window label");
    // The page must be present and a text, but it is not kept; only the labels go back to the
    // caller.
    const auto& page = required(window, "page", "a window page");
    if (!label.is_string() || !page.is_string())
      throw Failure{"window labels and pages must be texts"};
    labels.push_back(label.get<std::string>());
  }
  return labels;
}

// The union of the commands that the capabilities grant, in manifest order.
std::vector<std::string> granted_commands(const nlohmann::json& manifest,
                                          const std::vector<std::string>& labels) {
  std::vector<std::string> commands;
  for (const auto& capability : required(manifest, "capabilities", "its capabilities")) {
    for (const auto& window : required(capability, "windows", "a capability's windows")) {
      // The type test has to come first, since get<std::string>() throws on a value that is not a
      // string and the reader would lose this more exact sentence.
      if (!window.is_string() ||
          std::find(labels.begin(), labels.end(), window.get<std::string>()) == labels.end()) {
        throw Failure{"a capability names a window the manifest does not declare: " +
                      window.dump()};
      }
    }
    for (const auto& command : required(capability, "commands", "a capability's commands")) {
      if (!command.is_string()) throw Failure{"capability commands must be texts"};
      const auto name = command.get<std::string>();
      // The linear search keeps the order of first appearance, which a sorted set would lose:
      // lists b, a and then a, c give b, a, c.
      if (std::find(commands.begin(), commands.end(), name) == commands.end())
        commands.push_back(name);
    }
  }
  // Tested after the loop so that it covers both an empty capabilities list and capabilities whose
  // command lists are all empty.
  if (commands.empty()) throw Failure{"the manifest's capabilities grant no command"};
  return commands;
}

std::vector<std::uint8_t> window_icon(const nlohmann::json& manifest,
                                      const fs::path& manifest_dir) {
  const auto& icons = required(manifest, "icons", "its icon list");
  // The order of the tests matters: icons[0] on a const empty array is undefined, so emptiness is
  // ruled out first.
  if (!icons.is_array() || icons.empty() || !icons[0].is_string()) {
    throw Failure{"the manifest's \"icons\" must list the icon file"};
  }
  const auto file = manifest_dir / icons[0].get<std::string>();
  // The decoder only borrows the bytes. The temporary from read_file lives until the end of this
  // statement, and the returned image owns its pixels.
  const auto image = first_ico_image(read_file(file));
  if (!image.error.empty()) throw Failure{file.string() + ": " + image.error};
  if (image.width != kIconSide || image.height != kIconSide) {
    throw Failure{file.string() + ": the first icon image must be 16 x 16 pixels"};
  }
  return image.rgba;
}

EmbeddedTables read_tables(const fs::path& manifest_path) {
  EmbeddedTables tables;
  const auto bytes = read_file(manifest_path);
  tables.manifest_json.assign(bytes.begin(), bytes.end());
  // The last argument turns off exceptions: broken JSON comes back as a discarded value, which the
  // next test reports together with valid JSON that is no object.
  const auto manifest = nlohmann::json::parse(tables.manifest_json, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    throw Failure{manifest_path.string() + " is not a JSON object"};
  }
  const fs::path manifest_dir = manifest_path.parent_path();
  const auto labels = window_labels(manifest);
  tables.allowed_commands = granted_commands(manifest, labels);
  tables.icon_rgba = window_icon(manifest, manifest_dir);

  const auto& web = required(manifest, "webContent", "its web content folder");
  if (!web.is_string()) throw Failure{"the manifest's \"webContent\" must be a folder path"};
  // Normalising works on the text of the path alone: app/../web becomes web, which keeps the paths
  // in error sentences short.
  const auto content = walk_web_content((manifest_dir / web.get<std::string>()).lexically_normal());
  if (!content.error.empty()) throw Failure{content.error};
  if (content.files.empty()) throw Failure{"the web content folder holds no files"};
  for (const auto& file : content.files) {
    const auto data = read_file(file.file);
    tables.files.push_back({file.asset_path, brotli_compress(data, file.asset_path), data.size()});
  }
  return tables;
}

}  // namespace

// On failure the tables come back empty, never half filled, so callers must look at `error` before
// using them.
TablesOrError build_tables(const fs::path& manifest_path) {
  try {
    return {read_tables(manifest_path), {}};
  } catch (const Failure& failure) {
    return {{}, failure.sentence};
  } catch (const std::exception& e) {
    // Catches what the helpers do not phrase themselves, such as JSON type errors, and puts the
    // manifest path in front because such messages name no file.
    return {{}, manifest_path.string() + ": " + e.what()};
  }
}

}  // namespace embed_assets
