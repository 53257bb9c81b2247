// The architecture registry: the 21 constant records, in their fixed order,
// and the two legacy-format loaders. The loader finds an architecture here by
// the name in general.architecture.
#pragma once

#include <cstddef>
#include <span>

#include "runtime/arch_ops.h"

namespace auralis {

inline constexpr size_t kArchCount = 21;

// The fixed table (registry order is part of the engine's interface).
extern const arch_ops* const arch_registry[kArchCount];

// What the loader dispatches through: the records to search and the legacy
// loaders (a null loader means this build cannot read that format).
struct ArchTable {
    std::span<const arch_ops* const> records;
    LegacyLoadHook whisper_bin = nullptr;
    LegacyLoadHook silero_legacy = nullptr;
};

// The table in use: the built-in one unless a test installed another.
const ArchTable& active_arch_table();

// The record whose name equals `name` exactly (byte-wise, case-sensitive),
// first match in table order; null for a null or unknown name.
const arch_ops* find_arch(const char* name);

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
