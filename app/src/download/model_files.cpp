/*
 * Maps model ids to file names and looks for the file in a list of folders, where the first match
 * wins. Asking for the per-user folder goes through the data folder migration, so the first search
 * in a process may rename a folder on disk.
 */
#include "download/model_files.h"

#include <stdlib.h>

#include <array>
#include <system_error>

#include "base/utf8.h"
#include "download/data_folder.h"

namespace wordwhirl {
namespace {

struct ModelEntry {
  std::string_view id;
  std::string_view file_name;
};

constexpr std::array<ModelEntry, 3> kModels = {{
    {kDefaultModelId, kDefaultModelFile},
    {kLargeModelId, "parakeet-tdt-0.6b-v3-Q8_0.gguf"},
    {"large-v3", "ggml-large-v3-q5_0.bin"},
}};

std::optional<std::filesystem::path> model_dir_from_environment() {
  const char* value = ::getenv("BRINDLE_MODEL_DIR");
  // A value that is not valid UTF-8 is treated like an unset one.
  if (value == nullptr || !utf8_valid(value)) return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> models_beside_executable() {
  std::error_code error;
  // On Linux this link names the running program's real file, so a start through a symbolic link
  // still finds the folder beside the real one. Where it cannot be read, this folder is left out.
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return std::nullopt;
  return executable.parent_path() / "models";
}

// A link to a file counts; a path that cannot be examined does not.
bool is_existing_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::optional<std::string_view> model_file_name(std::string_view id) {
  for (const auto& entry : kModels) {
    if (entry.id == id) return entry.file_name;
  }
  return std::nullopt;
}

std::vector<std::filesystem::path> model_search_folders() {
  std::vector<std::filesystem::path> folders;
  // The order here is the search priority. Unknown folders are dropped, but whether the others
  // exist is not checked. Looping by value gives a copy that can be moved from, since the list's
  // elements are const.
  for (auto folder :
       {model_dir_from_environment(), user_models_dir(), models_beside_executable()}) {
    if (folder) folders.push_back(std::move(*folder));
  }
  return folders;
}

Result<std::filesystem::path> model_path_in(std::string_view id,
                                            const std::vector<std::filesystem::path>& folders) {
  auto file_name = model_file_name(id);
  if (!file_name) return fail("unknown model id: " + std::string(id));
  // Collects each path that failed, joined by "; ", so the error shows where the search went.
  std::string tried;
  for (const auto& folder : folders) {
    auto candidate = folder / *file_name;
    if (is_existing_file(candidate)) return candidate;
    if (!tried.empty()) tried += "; ";
    tried += candidate.string();
  }
  return fail("model not found: " + tried);
}

Result<std::filesystem::path> model_path_for_id(std::string_view id) {
  return model_path_in(id, model_search_folders());
}

// Goes by the file name alone and opens nothing. Exact names come before the prefix test;
// "ggml-large-v3-q5_0.bin" becomes "Whisper (ggml-large-v3-q5_0.bin)", and other names are
// returned as they are.
std::string model_label(const std::filesystem::path& model_path) {
  const std::string name = model_path.filename().string();
  if (name.empty() || !utf8_valid(name)) return "unknown";
  if (name == "parakeet-tdt-0.6b-v3-Q8_0.gguf") return "Parakeet v3, large size (740 MB)";
  if (name == kDefaultModelFile) return "Parakeet v3, standard size (485 MB)";
  if (name.starts_with("ggml-")) return "Whisper (" + name + ")";
  return name;
}

std::optional<std::filesystem::path> user_models_dir() {
  const auto data_folder = migrate_data_folder();
  if (!data_folder) return std::nullopt;
  return *data_folder / "models";
}

}  // namespace wordwhirl
