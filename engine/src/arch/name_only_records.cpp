/*
 * Defines two architecture records in which only the name is set.
 */
#include "arch/name_only_records.h"

namespace auralis::name_only {

const arch_ops granite_speech_nar{.name = "granite_speech_nar"};
const arch_ops moss{.name = "moss"};

}  // namespace auralis::name_only
