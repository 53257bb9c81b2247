#pragma once
// The self-updater: asks the update endpoints for a release manifest, and
// downloads, verifies and hands over an offered package to its installer.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "update/package_download.h"
#include "update/semantic_version.h"
#include "update/update_failure.h"
#include "update/update_info.h"
#include "update/updater_setup.h"

namespace wordwhirl {

class SelfUpdater;

// Collects what the updater is built from; the settings are read by build().
class UpdaterBuilder {
 public:
  UpdaterBuilder(UpdaterSetup setup, std::string running_version);

  // Asks `urls` in place of the configured endpoints; refuses a URL that is
  // not HTTPS.
  UpdateOutcome set_endpoints(std::vector<std::string> urls);

  UpdateResult<SelfUpdater> build() const;

 private:
  UpdaterSetup setup_;
  std::string running_version_;
  std::optional<std::vector<std::string>> endpoints_;
};

class SelfUpdater {
 public:
  // The offer of the first endpoint that answers with a release manifest,
  // or none (an answer of 204, or a version not above the running one).
  UpdateResult<std::optional<UpdateInfo>> check() const;

  // Downloads the package with `progress`, verifies it against the
  // configured public key and hands it to the installer, which ends the
  // process; returns only with a failure, or when the installer leaves
  // ending the process to its caller.
  UpdateOutcome download_and_install(const UpdateInfo& update,
                                     const PackageProgress& progress) const;

 private:
  friend class UpdaterBuilder;
  SelfUpdater() = default;

  std::vector<std::string> endpoints_;  // placeholders filled in
  std::string pubkey_;
  std::vector<std::string> installer_arguments_;
  std::vector<std::string> platform_keys_;
  SemanticVersion running_;
  HttpOptions http_;
  std::shared_ptr<platform::Installer> installer_;
};

}  // namespace wordwhirl
