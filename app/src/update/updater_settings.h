#pragma once
// The application manifest's `updater` settings.

#include <string>
#include <string_view>
#include <vector>

#include "update/update_failure.h"

namespace wordwhirl {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  // The installer's arguments for `windows.installMode` ("passive" when
  // not set): "--passive", "--basic-ui" or "--quiet".
  std::vector<std::string> installer_arguments;
};

// The settings in `json`; an Other failure names the member that is wrong.
UpdateResult<UpdaterSettings> read_updater_settings(std::string_view json);

}  // namespace wordwhirl
