#include "arch/name_only_records.h"

namespace auralis::name_only {

const arch_ops voxtral{.name = "voxtral"};

}  // namespace auralis::name_only
