/*
 * Owns one engine session together with a share of the model it runs on. A move hands over both
 * and leaves the source empty, so each session handle is freed once.
 */
#include "bindings/engine_session.h"

#include <utility>

#include "shared_model_access.h"

namespace wordwhirl::bindings {

EngineSession::EngineSession(std::shared_ptr<SharedModel> model, auralis_session* handle)
    : model_(std::move(model)), handle_(handle) {}

EngineSession::~EngineSession() { release(); }

EngineSession::EngineSession(EngineSession&& other) noexcept
    : model_(std::move(other.model_)), handle_(std::exchange(other.handle_, nullptr)) {}

EngineSession& EngineSession::operator=(EngineSession&& other) noexcept {
  if (this != &other) {
    release();
    model_ = std::move(other.model_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// The session is freed before the model share is dropped, since that share may be the last and its
// end frees the model. The null test also protects moved-from objects, whose model_ is empty.
void EngineSession::release() {
  if (handle_ != nullptr) SharedModelAccess::api(*model_).session_free(handle_);
  handle_ = nullptr;
  model_.reset();
}

}  // namespace wordwhirl::bindings
