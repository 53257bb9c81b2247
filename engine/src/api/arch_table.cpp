/*
 * Selects the architecture table through one shared pointer that scoped objects replace and later
 * put back.
 */
#include "api/arch_table.h"

#include "arch/registry.h"

namespace auralis {

namespace {

const ArchTable* g_table_override = nullptr;

}  // namespace

const ArchTable& active_arch_table() { return g_table_override != nullptr ? *g_table_override : builtin_arch_table(); }

// Only the address is kept, so the table must outlive this object.
ScopedArchTable::ScopedArchTable(const ArchTable& table) : previous_(g_table_override) { g_table_override = &table; }

ScopedArchTable::~ScopedArchTable() { g_table_override = previous_; }

}  // namespace auralis
