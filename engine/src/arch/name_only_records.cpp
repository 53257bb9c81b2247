#include "arch/name_only_records.h"

namespace auralis::name_only {

const arch_ops voxtral{.name = "voxtral"};
const arch_ops granite_speech_nar{.name = "granite_speech_nar"};

}  // namespace auralis::name_only
