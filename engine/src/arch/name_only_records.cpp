#include "arch/name_only_records.h"

namespace auralis::name_only {

const arch_ops voxtral{.name = "voxtral"};
const arch_ops moss{.name = "moss"};

}  // namespace auralis::name_only
