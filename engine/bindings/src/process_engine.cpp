/*
 * Opens the engine once per process, checks its version and hands the same outcome to every
 * caller.
 */
#include "bindings/process_engine.h"

#include <mutex>
#include <optional>

#include "bindings/version_check.h"

namespace wordwhirl::bindings {
namespace {

Expected<std::shared_ptr<const EngineLibrary>> open_and_check() {
  auto library = EngineLibrary::open(engine_library_path());
  if (!library) return library;
  if (auto mismatch = check_native_version((*library)->api())) {
    return bindings_error{ErrorKind::VersionMismatch, std::move(*mismatch), std::nullopt};
  }
  return library;
}

}  // namespace

Expected<std::shared_ptr<const EngineLibrary>> process_engine() {
  static std::once_flag once;
  static std::optional<Expected<std::shared_ptr<const EngineLibrary>>> outcome;
  // Concurrent first callers wait for one attempt. A failure is stored too, so later calls return
  // the same error without trying again.
  std::call_once(once, [] { outcome.emplace(open_and_check()); });
  return *outcome;
}

}  // namespace wordwhirl::bindings
