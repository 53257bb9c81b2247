/*
 * Finds an architecture by a linear scan that skips null records and records without a name before
 * comparing.
 */
#include "runtime/registry.h"

#include <cstring>

namespace auralis {

const arch_ops* find_arch(const ArchTable& table, const char* name) {
    if (name == nullptr) return nullptr;
    for (const arch_ops* record : table.records) {
        if (record != nullptr && record->name != nullptr && std::strcmp(record->name, name) == 0) return record;
    }
    return nullptr;
}

}  // namespace auralis
