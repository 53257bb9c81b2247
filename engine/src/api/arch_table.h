// The architecture table the entry points load through: the built-in one
// unless a test installed another.
#pragma once

#include "runtime/registry.h"

namespace auralis {

const ArchTable& active_arch_table();

// Test seam: installs another table for the lifetime of the object, so that
// loading, sessions and runs can be driven through fake architectures. Not
// thread-safe; install before the first call that loads.
class ScopedArchTable {
public:
    explicit ScopedArchTable(const ArchTable& table);
    ~ScopedArchTable();
    ScopedArchTable(const ScopedArchTable&) = delete;
    ScopedArchTable& operator=(const ScopedArchTable&) = delete;

private:
    const ArchTable* previous_;
};

}  // namespace auralis
