#pragma once
// Opening a model file and a session on it through the process's engine.

#include <filesystem>
#include <memory>
#include <string>

#include "auralis.h"
#include "bindings/engine_library.h"
#include "bindings/engine_session.h"
#include "bindings/expected.h"
#include "bindings/shared_model.h"

namespace wordwhirl::bindings {

struct ModelOptions {
  ggml_backend_device* device = nullptr;  // an explicit device; null chooses by `backend`
  bool no_mmap = false;
  std::int32_t backend = AURALIS_BACKEND_AUTO;  // auralis_backend_request
};

// Opens `path` with the process's engine, after its once-only version check
// (a refused engine refuses every load).
Expected<std::shared_ptr<SharedModel>> open_model(const std::filesystem::path& path, const ModelOptions& options);

// The same with a given engine. Paths must be UTF-8 without zero bytes; a
// failed load reads "load {path}: ..." in its message.
Expected<std::shared_ptr<SharedModel>> open_model_with(const std::shared_ptr<const EngineLibrary>& engine,
                                                       const std::filesystem::path& path,
                                                       const ModelOptions& options);

// A session with the engine's default parameters; a refusal reads
// "session init: ..." in its message.
Expected<EngineSession> open_session(std::shared_ptr<SharedModel> model);

}  // namespace wordwhirl::bindings
