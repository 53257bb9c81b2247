// The sentence the user reads for each kind of update failure.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/plain_error.h"

namespace wordwhirl {
namespace {

// Passes failures of six kinds to plain_error and compares the complete text the user would read.
// A missing release manifest and a network failure share one sentence. The description appears
// only for a failed download and for the kind Other, where it stands in brackets; for the rest it
// is dropped.
TEST(PlainError, EachKindHasItsSentenceAndTheVersionSentence) {
  struct Case {
    UpdateFailureKind kind;
    const char* description;
    const char* sentence;
  };
  const std::vector<Case> cases = {
      {UpdateFailureKind::NoReleaseManifest, "the update endpoint answered with status 404",
       "Wordwhirl couldn't reach the update server. Check your internet connection and try again."},
      {UpdateFailureKind::Network, "Couldn't connect to server",
       "Wordwhirl couldn't reach the update server. Check your internet connection and try again."},
      {UpdateFailureKind::NoPackageForPlatform, "no package for linux-x86_64",
       "There is no update for this computer yet."},
      {UpdateFailureKind::DownloadStatus, "Download request failed with status: 404",
       "The update download failed (Download request failed with status: 404)."},
      {UpdateFailureKind::Signature, "the package signature does not match the package",
       "The update didn't pass its security check, so it wasn't installed."},
      {UpdateFailureKind::Other, "the update endpoint http://x/ is not HTTPS",
       "The update couldn't be installed (the update endpoint http://x/ is not HTTPS)."},
  };
  for (const auto& c : cases) {
    // The closing sentence is added here, so the table holds just the part that depends on the
    // kind. The version comes from the second argument, not from the failure.
    EXPECT_EQ(plain_error(UpdateFailure{c.kind, c.description}, "0.3.1"),
              std::string(c.sentence) + " Wordwhirl 0.3.1 is still installed.");
  }
}

}  // namespace
}  // namespace wordwhirl
