#pragma once
// The per-user data folder, `Wordwhirl`, and the one-time move of an older
// `Brindle` folder beside it.

#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

namespace wordwhirl {

// The folder the per-user data folder lives in: LOCALAPPDATA when set, else
// XDG_DATA_HOME, else ~/.local/share; none when none of them is known.
std::optional<std::filesystem::path> data_folder_parent();

using FolderRename = std::function<std::error_code(const std::filesystem::path& from,
                                                   const std::filesystem::path& to)>;

// Resolves the data folder inside `parent`: `Wordwhirl` when it exists or
// there is no `Brindle` to move; otherwise `Brindle` is renamed to it, and
// when that fails `Brindle` stays in use. Logs the move or its failure.
std::optional<std::filesystem::path> resolve_data_folder(
    const std::optional<std::filesystem::path>& parent, const FolderRename& rename);

// The process's per-user data folder, resolved by the first caller.
std::optional<std::filesystem::path> migrate_data_folder();

}  // namespace wordwhirl
