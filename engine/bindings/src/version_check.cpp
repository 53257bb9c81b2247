/*
 * Compares the engine's version with the bindings' own by their leading numeric part, so that
 * suffixes do not matter.
 */
#include "bindings/version_check.h"

#include "bindings/c_text.h"

namespace wordwhirl::bindings {

std::string version_base(std::string_view version) {
  std::size_t end = 0;
  while (end < version.size() &&
         ((version[end] >= '0' && version[end] <= '9') || version[end] == '.'))
    ++end;
  while (end > 0 && version[end - 1] == '.') --end;
  return std::string(version.substr(0, end));
}

// "0.4.1-rc1" passes; "0.4.2" and "0.4.10" do not, since the whole base is compared and not just
// its start. The sentence quotes the engine's full version.
std::optional<std::string> version_mismatch(std::string_view native_version) {
  const std::string ours = version_base(kBindingsVersion);
  if (version_base(native_version) == ours) return std::nullopt;
  return "loaded auralis library is " + std::string(native_version) +
         ", but these bindings were generated for " + ours + " (base versions must match pre-1.0)";
}

// A null version becomes an empty text, which counts as a mismatch.
std::optional<std::string> check_native_version(const EngineApi& api) {
  return version_mismatch(c_string_to_owned(api.version()));
}

}  // namespace wordwhirl::bindings
