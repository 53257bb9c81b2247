/*
 * Picks the per-user data folder from environment variables and renames an older folder to the
 * current name when only the older one exists. The resolving step gets both the parent folder and
 * the rename function as arguments, while the process-wide entry point supplies the real ones and
 * keeps the result.
 */
#include "download/data_folder.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "base/log_line.h"

namespace wordwhirl {
namespace {

std::optional<std::filesystem::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing counts as unset, so the next candidate is tried.
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

bool folder_exists(const std::filesystem::path& path) {
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  return !error && std::filesystem::exists(status);
}

std::error_code rename_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  std::filesystem::rename(from, to, error);
  return error;
}

}  // namespace

std::optional<std::filesystem::path> data_folder_parent() {
  if (auto local = env_folder("LOCALAPPDATA")) return local;
  if (auto xdg = env_folder("XDG_DATA_HOME")) return xdg;
  if (auto home = env_folder("HOME")) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> resolve_data_folder(
    const std::optional<std::filesystem::path>& parent, const FolderRename& rename) {
  if (!parent) return std::nullopt;
  const auto new_folder = *parent / "Wordwhirl";
  const auto old_folder = *parent / "Brindle";
  // When both folders exist the new one wins and the old one is left alone; when neither exists
  // the new path is returned without being created.
  if (folder_exists(new_folder) || !folder_exists(old_folder)) return new_folder;
  if (std::error_code error = rename(old_folder, new_folder)) {
    write_stderr_line("[wordwhirl] could not move Brindle data (" + error.message() + "); using " +
                      old_folder.string());
    return old_folder;
  }
  write_stderr_line("[wordwhirl] moved Brindle data to " + new_folder.string());
  return new_folder;
}

std::optional<std::filesystem::path> migrate_data_folder() {
  static std::once_flag once;
  static std::optional<std::filesystem::path> folder;
  // Later callers get the stored result, even when it is none, so changing the environment
  // afterwards has no effect.
  std::call_once(once, [] { folder = resolve_data_folder(data_folder_parent(), rename_folder); });
  return folder;
}

}  // namespace wordwhirl
