#pragma once
// The process's one speech engine: opened from `engine_library_path()` and
// version-checked on first use, under a once-only guard that concurrent
// first callers wait for. The outcome is kept for the life of the process:
// an engine refused once is refused on every later call.

#include <memory>

#include "bindings/engine_library.h"
#include "bindings/expected.h"

namespace wordwhirl::bindings {

// The checked engine, or the stored refusal (VersionMismatch for another
// version or a missing entry point, LoadFailed when it cannot be opened).
Expected<std::shared_ptr<const EngineLibrary>> process_engine();

}  // namespace wordwhirl::bindings
