// A front end made from a model file's settings: the settings checked, the
// file's optional "frontend.mel_filterbank" and "frontend.window" tensors
// put in place of the computed tables, and the front end built.
#pragma once

#include <memory>

#include "auralis.h"
#include "blocks/frontend/mel_frontend.h"
#include "blocks/frontend/mel_frontend_config.h"
#include "runtime/model_file.h"

namespace auralis {

// Builds `out` from `config` and the file's tables. 4 after the line led by
// `tag` when the settings are refused by mel_frontend_config_check or a
// table is present but of another size or type; `out` is then untouched.
auralis_status build_mel_frontend_from_file(MelFrontendConfig config, const ModelFile& file, const char* tag,
                                            std::unique_ptr<MelFrontend>& out);

}  // namespace auralis
