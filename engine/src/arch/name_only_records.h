// Records that carry only an architecture's name and no hooks: loading a file
// of that architecture answers "not implemented" until the architecture's own
// record takes its place in the registry table.
#pragma once

#include "runtime/arch_ops.h"

namespace auralis::name_only {

extern const arch_ops granite_speech_nar;
extern const arch_ops moss;

}  // namespace auralis::name_only
