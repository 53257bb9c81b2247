#pragma once
// The engine handle and entry points behind a SharedModel, which only the
// bindings' own calls use.

#include "bindings/shared_model.h"

namespace wordwhirl::bindings {

struct SharedModelAccess {
  static auralis_model* handle(const SharedModel& model) { return model.handle_; }
  static const EngineApi& api(const SharedModel& model) { return model.engine_->api(); }
};

}  // namespace wordwhirl::bindings
