#pragma once
// The sentence a user reads for a failed update check or install.

#include <string>
#include <string_view>

#include "update/update_failure.h"

namespace wordwhirl {

// One of five sentences chosen by the failure's kind, then
// " Wordwhirl {running_version} is still installed.".
std::string plain_error(const UpdateFailure& failure, std::string_view running_version);

}  // namespace wordwhirl
