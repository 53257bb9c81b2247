#include "bindings/shared_model.h"

namespace wordwhirl::bindings {

SharedModel::SharedModel(std::shared_ptr<const EngineLibrary> engine, auralis_model* handle)
    : engine_(std::move(engine)), handle_(handle) {}

SharedModel::~SharedModel() {
  if (handle_ != nullptr) engine_->api().model_free(handle_);
}

}  // namespace wordwhirl::bindings
