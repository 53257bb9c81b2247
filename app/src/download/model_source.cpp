// The default model file, as the build settings WORDWHIRL_MODEL_URL,
// WORDWHIRL_MODEL_SIZE and WORDWHIRL_MODEL_SHA256 name it. The variable
// WORDWHIRL_MODEL_URL of the environment, when set, names another place to
// fetch it from (a mirror, or a test's own server); size and digest stay the
// build's, so only the published file is accepted from there too.

#include <cstdlib>

#include "base/utf8.h"
#include "download/model_download.h"
#include "download/model_files.h"

#ifndef WORDWHIRL_MODEL_URL
#error "WORDWHIRL_MODEL_URL must be defined by the build"
#endif
#ifndef WORDWHIRL_MODEL_SIZE
#error "WORDWHIRL_MODEL_SIZE must be defined by the build"
#endif
#ifndef WORDWHIRL_MODEL_SHA256
#error "WORDWHIRL_MODEL_SHA256 must be defined by the build"
#endif

namespace wordwhirl {

ModelSource default_model_source() {
  std::string url = WORDWHIRL_MODEL_URL;
  const char* elsewhere = std::getenv("WORDWHIRL_MODEL_URL");
  if (elsewhere != nullptr && *elsewhere != '\0' && utf8_valid(elsewhere)) url = elsewhere;
  return ModelSource{std::move(url), std::string(kDefaultModelFile), WORDWHIRL_MODEL_SIZE,
                     WORDWHIRL_MODEL_SHA256, kModelRangeSize};
}

}  // namespace wordwhirl
