/*
 * Reads the settings file, lays its entries over the built-in defaults and writes changes back.
 * The file's own object and the merged one are kept apart: a patch goes into the former, and only
 * that is saved, so defaults the user never set stay out of the file. Reading and writing both
 * pass through config_load, which treats a missing file as empty but reports a damaged one.
 */
#include "config/settings_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"
#include "config/atomic_write.h"
#include "config/json_writer.h"

namespace wordwhirl {

// These entries also define which keys a patch may hold and the kind of value each takes, since
// config_validate_patch looks them up here.
Json config_defaults() {
  Json defaults = Json::object();
  defaults["model"] = "small";
  defaults["hotkey"] = "f9";
  defaults["autotype"] = true;
  defaults["device"] = "auto";
  defaults["compute_type"] = "float16";
  defaults["language"] = "en";
  defaults["samplerate"] = 16000u;
  defaults["vocabulary"] = Json::array({"GitHub", "PyTorch"});
  defaults["replacements"] = Json::object({{"git hub", "GitHub"}, {"py torch", "PyTorch"}});
  defaults["strip_fillers"] = true;
  defaults["filler_words"] = Json::array({"um", "umm", "uh", "uhh", "erm"});
  defaults["sound_cues"] = true;
  defaults["toggle_mode"] = false;
  defaults["history_max"] = 200u;
  defaults["app_profiles"] = Json::object();
  defaults["enhance_mode"] = "off";
  defaults["enhance_endpoint"] = "";
  defaults["enhance_model"] = "";
  defaults["hud"] = true;
  defaults["hud_idle_visible"] = true;
  defaults["hud_idle_hide_s"] = 8u;
  defaults["theme"] = "brindle";
  defaults["scheme"] = "dark";
  defaults["onboarded"] = false;
  defaults["hold_keys"] = Json::array();
  return defaults;
}

namespace {

std::optional<std::filesystem::path> executable_folder() {
  std::error_code error;
  // The link names the running program's file, whatever the working directory is. Where it cannot
  // be read, config_path falls back to the relative name.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path();
}

std::string error_text(int error) { return std::strerror(error); }

// The file's bytes; none when it is missing; an errno on any other failure.
struct FileRead {
  bool missing = false;
  int error = 0;
  std::string bytes;
};

FileRead read_whole_file(const std::filesystem::path& path) {
  FileRead read;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file sets both fields, so a caller has to test missing before error.
    read.missing = errno == ENOENT;
    read.error = errno;
    return read;
  }
  char buffer[8192];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any bytes came; it is simply tried again.
      if (errno == EINTR) continue;
      read.missing = errno == ENOENT;
      read.error = errno;
      break;
    }
    read.bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return read;
}

}  // namespace

std::filesystem::path config_path() {
  if (const char* configured = std::getenv("BRINDLE_CONFIG")) {
    // A value that is not valid UTF-8 is passed over as if the variable were unset.
    if (utf8_valid(configured)) return std::filesystem::path(configured);
  }
  if (auto folder = executable_folder()) return *folder / "config.json";
  return "config.json";
}

Result<Json> config_load(const std::filesystem::path& path) {
  FileRead read = read_whole_file(path);
  if (read.missing) return Json::object();
  if (read.error != 0)
    return fail("could not read " + path.string() + ": " + error_text(read.error));
  auto parsed = json_parse(read.bytes);
  if (!parsed) return fail(path.string() + " is not valid JSON: " + parsed.error());
  if (!parsed.value().is_object()) return fail(path.string() + " is not a JSON object");
  return std::move(parsed).value();
}

Json config_merge(const Json& file_object) {
  Json merged = config_defaults();
  // Replaces whole values, not parts of them: a file with "replacements": {} ends up with no
  // replacements, not with the two defaults. A key that already exists keeps its place in the
  // order.
  for (const auto& [key, value] : file_object.items()) merged[key] = value;
  return merged;
}

Json config_read() {
  auto loaded = config_load(config_path());
  // The error is dropped here; a caller that must tell a damaged file from a missing one needs
  // config_load.
  if (!loaded) return config_defaults();
  return config_merge(loaded.value());
}

Result<Json> config_apply_patch(const std::filesystem::path& path, const Json& patch) {
  auto loaded = config_load(path);
  // Stopping here keeps a file that cannot be parsed from being overwritten with just the patch's
  // entries.
  if (!loaded) return fail(loaded.error());
  Json file_object = std::move(loaded).value();
  bool changed = false;
  for (const auto& [key, value] : patch.items()) {
    auto existing = file_object.find(key);
    // Compares with the file, not the defaults: "hud": true is written to a file lacking that key
    // although it equals the default. A changed number form, 8 to 8.0, counts as a difference too.
    if (existing != file_object.end() && json_equal(*existing, value)) continue;
    file_object[key] = value;
    changed = true;
  }
  if (changed) {
    std::string bytes;
    json_write_pretty(bytes, file_object, 0);
    auto saved = write_json_atomic(path, bytes);
    if (!saved) return fail(saved.error());
  }
  return config_merge(file_object);
}

}  // namespace wordwhirl
