#pragma once
// The application context of the program itself: the manifest with the
// windows `main` and `bar`, the updater settings and the pages, all embedded
// at build time (linked into the program only, with the pages).

#include "platform/app_context.h"
#include "platform/result.h"

namespace wordwhirl {

Result<platform::AppContext> generated_context();

}  // namespace wordwhirl
