// Fills a MelFrontendConfig from a model file's stt.frontend.* keys.
//
// Keys that are present overwrite the matching fields; absent keys keep what
// the record held (the defaults, or what the loader set). The integer keys
// are 32-bit integers within the front ends' ceilings (frontend_limits.h),
// the coefficients and frequencies finite 32-bit floats, the names strings.
// The two optional tensors ("frontend.mel_filterbank", "frontend.window")
// are the loader's to read with the weight readers. A
// loader that fixes a field whatever the file says (a window, a padding)
// sets it afterwards and checks the record again.
#pragma once

#include "auralis.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "gguf.h"

namespace auralis {

// Reads the keys, then checks the result with mel_frontend_config_check.
// A key of another type or outside its range logs the line of
// read_ranged_keys; every failure returns AURALIS_STATUS_GGUF_LOAD_ERROR.
auralis_status read_mel_frontend_config(const gguf_context* ctx, const char* tag, MelFrontendConfig& config);

}  // namespace auralis
