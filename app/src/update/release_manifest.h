#pragma once
// Reading the update server's release manifest: a JSON object with
// `version`, optional `notes` and `pub_date`, and either `platforms` (an
// object of per-platform `url` and `signature`) or `url` and `signature`
// at the top level.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/semantic_version.h"
#include "update/update_failure.h"
#include "update/update_info.h"

namespace wordwhirl {

// The offer of the manifest `body`, or none when its version is not above
// `running`. Under `platforms` the keys are tried in the order given; the
// first entry that carries both `url` and `signature` gives the package.
UpdateResult<std::optional<UpdateInfo>> read_release_manifest(
    std::string_view body, const SemanticVersion& running,
    const std::vector<std::string>& platform_keys);

}  // namespace wordwhirl
