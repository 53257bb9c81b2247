#pragma once
// A failure of the self-updater: what kind of failure it is, which decides
// the sentence the user reads, and its own one-line description.

#include <optional>
#include <string>
#include <utility>

#include "platform/result.h"

namespace wordwhirl {

enum class UpdateFailureKind {
  NoReleaseManifest,     // every endpoint answered with a status other than success
  Network,               // the HTTP client failed, or an answer was not JSON at all
  NoPackageForPlatform,  // the manifest names no package for this computer
  DownloadStatus,        // the package download was answered with a failure status
  Signature,             // the package's signature does not verify, or cannot be read
  Other,                 // settings, URLs, manifest members, files, the installer
};

struct UpdateFailure {
  UpdateFailureKind kind = UpdateFailureKind::Other;
  std::string description;
};

// None on success.
using UpdateOutcome = std::optional<UpdateFailure>;

// A value or the failure that stopped it.
template <class T>
class [[nodiscard]] UpdateResult : public ValueOr<T, UpdateFailure> {
 public:
  using ValueOr<T, UpdateFailure>::ValueOr;

  const UpdateFailure& failure() const { return this->stored_error(); }
};

inline UpdateFailure update_failure(UpdateFailureKind kind, std::string description) {
  return UpdateFailure{kind, std::move(description)};
}

}  // namespace wordwhirl
