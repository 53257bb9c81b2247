#pragma once
// What the Settings page loads: where the file is, whether it exists, the
// merged settings and the defaults.

#include <string>

#include "config/json.h"
#include "platform/result.h"

namespace wordwhirl {

struct SettingsSnapshot {
  std::string path;
  bool exists = false;
  Json config;
  Json defaults;
};

// Fails only when the file cannot be loaded (the `config_load` message).
Result<SettingsSnapshot> config_snapshot();

}  // namespace wordwhirl
