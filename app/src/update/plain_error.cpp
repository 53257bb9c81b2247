/*
 * Turns an update failure into the text shown to the user, picking a sentence by kind and adding
 * which version remains installed.
 */
#include "update/plain_error.h"

namespace wordwhirl {
namespace {

std::string sentence_for(const UpdateFailure& failure) {
  switch (failure.kind) {
    case UpdateFailureKind::NoReleaseManifest:
    case UpdateFailureKind::Network:
      return "Wordwhirl couldn't reach the update server. Check your internet connection and try "
             "again.";
    case UpdateFailureKind::NoPackageForPlatform:
      return "There is no update for this computer yet.";
    case UpdateFailureKind::DownloadStatus:
      // The description lands in the parentheses, as in "The update download failed (Download
      // request failed with status: 404)."
      return "The update download failed (" + failure.description + ").";
    case UpdateFailureKind::Signature:
      return "The update didn't pass its security check, so it wasn't installed.";
    case UpdateFailureKind::Other:
      // Leaves the switch for the general sentence, which also serves any kind without a case.
      break;
  }
  return "The update couldn't be installed (" + failure.description + ").";
}

}  // namespace

std::string plain_error(const UpdateFailure& failure, std::string_view running_version) {
  return sentence_for(failure) + " Wordwhirl " + std::string(running_version) +
         " is still installed.";
}

}  // namespace wordwhirl
