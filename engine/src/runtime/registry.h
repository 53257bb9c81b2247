// The architecture table the loader dispatches through: the records to search
// by the name in general.architecture and the two legacy-format loaders. The
// built-in table is arch/registry.h's; the API passes the one in use.
#pragma once

#include <span>

#include "runtime/arch_ops.h"

namespace auralis {

// A null legacy loader means this build cannot read that format.
struct ArchTable {
    std::span<const arch_ops* const> records;
    LegacyLoadHook whisper_bin = nullptr;
    LegacyLoadHook silero_legacy = nullptr;
};

// The record of `table` whose name equals `name` exactly (byte-wise,
// case-sensitive), first match in table order; null for a null or unknown name.
const arch_ops* find_arch(const ArchTable& table, const char* name);

}  // namespace auralis
