#pragma once
// The speech model files the application knows, the folders it looks for
// them in (first folder that holds the file wins), and the label a loaded
// file is shown with. Nothing here reads a file's content.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace wordwhirl {

// The default model: the only file the application downloads.
inline constexpr std::string_view kDefaultModelId = "parakeet";
inline constexpr std::string_view kDefaultModelFile = "parakeet-tdt-0.6b-v3-Q4_K_M.gguf";
// The larger Parakeet file, loaded when the default one is absent.
inline constexpr std::string_view kLargeModelId = "parakeet-q8";

// The file name of a model id ("parakeet", "parakeet-q8", "large-v3"),
// compared byte for byte; none for any other text.
std::optional<std::string_view> model_file_name(std::string_view id);

// The folders searched for model files, in search order: BRINDLE_MODEL_DIR
// (when set and valid UTF-8; empty means the current folder), the per-user
// models folder, `models` beside the executable. Absent ones are left out.
std::vector<std::filesystem::path> model_search_folders();

// The first folder of `folders` holding the file of `id` as a file (not a
// folder). Fails with "unknown model id: {}" or with "model not found: {}"
// listing every path tried, joined with "; ".
Result<std::filesystem::path> model_path_in(std::string_view id,
                                            const std::vector<std::filesystem::path>& folders);

// `model_path_in` over `model_search_folders()`, read anew on every call.
Result<std::filesystem::path> model_path_for_id(std::string_view id);

// The per-user data folder joined with "models"; none without that folder.
std::optional<std::filesystem::path> user_models_dir();

// "Parakeet v3, standard size (485 MB)", "Parakeet v3, large size (740 MB)",
// "Whisper ({name})" for names starting "ggml-", else the file name itself;
// "unknown" when the path has no file name or it is not valid UTF-8.
std::string model_label(const std::filesystem::path& model_path);

}  // namespace wordwhirl
