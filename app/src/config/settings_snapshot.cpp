/*
 * Gathers path, existence, merged settings and defaults; existence needs its own query because
 * config_load returns an empty object for a missing file just as for one holding {}.
 */
#include "config/settings_snapshot.h"

#include <filesystem>

#include "config/settings_store.h"

namespace wordwhirl {

Result<SettingsSnapshot> config_snapshot() {
  const auto path = config_path();
  auto loaded = config_load(path);
  if (!loaded) return fail(loaded.error());
  SettingsSnapshot snapshot;
  snapshot.path = path.string();
  std::error_code error;
  auto status = std::filesystem::status(path, error);
  snapshot.exists = !error && std::filesystem::exists(status);
  snapshot.config = config_merge(loaded.value());
  snapshot.defaults = config_defaults();
  return snapshot;
}

}  // namespace wordwhirl
