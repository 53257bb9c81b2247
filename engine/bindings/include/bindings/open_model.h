#pragma once
// Opening a model file and a session on it through the process's engine.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "auralis.h"
#include "bindings/engine_library.h"
#include "bindings/engine_session.h"
#include "bindings/expected.h"
#include "bindings/shared_model.h"

namespace wordwhirl::bindings {

// The backend a model is asked to run on, with the engine's own numbers.
enum class Backend : std::int32_t {
  Auto = 0,
  Cpu = 1,
  Metal = 2,
  Vulkan = 3,
  CpuAccel = 4,
  Cuda = 5,
  Rocm = 6
};

struct ModelOptions {
  ggml_backend_device* device = nullptr;  // an explicit device; null chooses by `backend`
  bool no_mmap = false;
  Backend backend = Backend::Auto;
};

// Opens `path` with the process's engine, after its once-only version check
// (a refused engine refuses every load).
Expected<std::shared_ptr<SharedModel>> open_model(const std::filesystem::path& path,
                                                  const ModelOptions& options);

// The same with a given engine. Paths must be UTF-8 without zero bytes; a
// failed load reads "load {path}: ..." in its message.
Expected<std::shared_ptr<SharedModel>> open_model_with(
    const std::shared_ptr<const EngineLibrary>& engine, const std::filesystem::path& path,
    const ModelOptions& options);

// A session with the engine's default parameters; a refusal reads
// "session init: ..." in its message.
Expected<EngineSession> open_session(std::shared_ptr<SharedModel> model);

}  // namespace wordwhirl::bindings
