#pragma once
// The check that the engine in the process is the one these bindings were
// made for. Before 1.0 the base versions must match exactly.

#include <optional>
#include <string>
#include <string_view>

#include "bindings/engine_library.h"

namespace wordwhirl::bindings {

inline constexpr const char* kBindingsVersion = "0.4.1";

// The leading digits and dots of `version`, without trailing dots
// ("0.4.1-rc1" gives "0.4.1", "v1" gives "").
std::string version_base(std::string_view version);

// None when `native_version` has the bindings' base, else the sentence that
// says which engine was found.
std::optional<std::string> version_mismatch(std::string_view native_version);

// `version_mismatch` of the version the engine reports.
std::optional<std::string> check_native_version(const EngineApi& api);

}  // namespace wordwhirl::bindings
