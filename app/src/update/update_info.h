#pragma once
// An offered release: what the page shows of it and what the install needs
// to fetch and verify its package.

#include <optional>
#include <string>

namespace wordwhirl {

struct UpdateInfo {
  std::string version;               // as the update manifest wrote it
  std::optional<std::string> notes;  // none when the manifest has no release notes
  std::string package_url;
  std::string signature;  // base64 of the package's minisign signature file
};

}  // namespace wordwhirl
