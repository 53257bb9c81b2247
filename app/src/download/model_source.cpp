// The default model file, as the build settings WORDWHIRL_MODEL_URL,
// WORDWHIRL_MODEL_SIZE and WORDWHIRL_MODEL_SHA256 name it.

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
  return ModelSource{WORDWHIRL_MODEL_URL, std::string(kDefaultModelFile), WORDWHIRL_MODEL_SIZE,
                     WORDWHIRL_MODEL_SHA256, kModelRangeSize};
}

}  // namespace wordwhirl
