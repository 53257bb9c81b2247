/*
 * Frees the engine's model when its last owner goes, and answers questions about its languages and
 * backend. Both answers are copied out of engine memory.
 */
#include "bindings/shared_model.h"

#include "bindings/c_text.h"
#include "shared_model_access.h"

namespace wordwhirl::bindings {

SharedModel::SharedModel(std::shared_ptr<const EngineLibrary> engine, auralis_model* handle)
    : engine_(std::move(engine)), handle_(handle) {}

// The body runs before the members are destroyed, so engine_ still holds the library while
// model_free is called.
SharedModel::~SharedModel() {
  if (handle_ != nullptr) engine_->api().model_free(handle_);
}

Expected<std::vector<std::string>> model_languages(const SharedModel& model) {
  const EngineApi& api = SharedModelAccess::api(model);
  auralis_capabilities capabilities;
  api.capabilities_init(&capabilities);
  const auralis_status status =
      api.model_get_capabilities(SharedModelAccess::handle(model), &capabilities);
  if (status != AURALIS_STATUS_OK) return error_from_status(api, status, "capabilities");
  std::vector<std::string> languages;
  // A null list or a count of zero or less gives an empty vector, which is a success and not an
  // error.
  for (std::int32_t i = 0; capabilities.languages != nullptr && i < capabilities.n_languages; ++i) {
    languages.push_back(c_string_to_owned(capabilities.languages[i]));
  }
  return languages;
}

std::string backend_name(const SharedModel& model) {
  return c_string_to_owned(
      SharedModelAccess::api(model).model_backend_name(SharedModelAccess::handle(model)));
}

}  // namespace wordwhirl::bindings
