// The language labels of a language-identification model: the codes in
// classifier order, their display names, and aliases that name a code by
// another spelling ("zho=zh").
#pragma once

#include <gguf.h>

#include <string>
#include <vector>

#include "auralis.h"
#include "runtime/role_ops.h"

namespace auralis::ecapa_tdnn {

// Builds the table from codes, names and "alias=code" entries; 4 after one
// line led by `arch` at the first rule that fails, with nothing stored.
auralis_status label_table(const std::vector<std::string>& codes, const std::vector<std::string>& names,
                           const std::vector<std::string>& aliases, const char* arch, LabelTable* table);

// stt.langid.labels.codes, .names and the optional .aliases, into the table.
auralis_status ecapa_tdnn_read_labels(const gguf_context* ctx, LabelTable* table);

}  // namespace auralis::ecapa_tdnn
