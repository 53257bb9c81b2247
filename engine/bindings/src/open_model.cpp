/*
 * Opens models and sessions, turning engine failures into bindings errors. A path is checked
 * before the engine sees it, then the parameter record is initialized, filled from the options and
 * passed to the load call. The returned model shares ownership of the engine library, and a
 * session shares ownership of its model, so neither can outlive what it depends on.
 */
#include "bindings/open_model.h"

#include "bindings/c_text.h"
#include "bindings/process_engine.h"
#include "shared_model_access.h"

namespace wordwhirl::bindings {

// open_model_with casts Backend straight to the engine's number, which is right only while both
// enumerations agree. A changed value stops the build here.
static_assert(static_cast<std::int32_t>(Backend::Auto) == AURALIS_BACKEND_AUTO);
static_assert(static_cast<std::int32_t>(Backend::Cpu) == AURALIS_BACKEND_CPU);
static_assert(static_cast<std::int32_t>(Backend::Metal) == AURALIS_BACKEND_METAL);
static_assert(static_cast<std::int32_t>(Backend::Vulkan) == AURALIS_BACKEND_VULKAN);
static_assert(static_cast<std::int32_t>(Backend::CpuAccel) == AURALIS_BACKEND_CPU_ACCEL);
static_assert(static_cast<std::int32_t>(Backend::Cuda) == AURALIS_BACKEND_CUDA);
static_assert(static_cast<std::int32_t>(Backend::Rocm) == AURALIS_BACKEND_ROCM);

Expected<std::shared_ptr<SharedModel>> open_model(const std::filesystem::path& path,
                                                  const ModelOptions& options) {
  auto engine = process_engine();
  if (!engine) return std::move(engine).error();
  return open_model_with(*engine, path, options);
}

Expected<std::shared_ptr<SharedModel>> open_model_with(
    const std::shared_ptr<const EngineLibrary>& engine, const std::filesystem::path& path,
    const ModelOptions& options) {
  const std::string& bytes = path.native();
  // The refused bytes are shown through the lossy copy, so the error message itself is valid
  // UTF-8.
  if (!is_valid_utf8(bytes)) {
    return bindings_error{ErrorKind::InvalidArgument, "non-UTF-8 path: " + utf8_lossy(bytes),
                          std::nullopt};
  }
  auto zero_terminated = zero_terminated_copy(bytes);
  if (!zero_terminated) return std::move(zero_terminated).error();

  const EngineApi& api = engine->api();
  auralis_model_params params;
  // The init call comes first because it fills the whole record, including its struct_size; the
  // options then override three fields.
  api.model_params_init(&params);
  params.backend = static_cast<std::int32_t>(options.backend);
  params.device = options.device;
  params.no_mmap = options.no_mmap;
  auralis_model* model = nullptr;
  const auralis_status status = api.model_load_file(zero_terminated->c_str(), &params, &model);
  // On failure no SharedModel is made, so model_free is not called.
  if (status != AURALIS_STATUS_OK) return error_from_status(api, status, "load " + bytes);
  return std::make_shared<SharedModel>(engine, model);
}

Expected<EngineSession> open_session(std::shared_ptr<SharedModel> model) {
  const EngineApi& api = SharedModelAccess::api(*model);
  auralis_session_params params;
  api.session_params_init(&params);
  auralis_session* session = nullptr;
  const auralis_status status =
      api.session_init(SharedModelAccess::handle(*model), &params, &session);
  if (status != AURALIS_STATUS_OK) return error_from_status(api, status, "session init");
  // Only success moves the model share into the session. On failure the share ends with this call,
  // and the caller's own shares keep the model alive.
  return EngineSession(std::move(model), session);
}

}  // namespace wordwhirl::bindings
