#pragma once
// One loaded engine model, shared by reference count between its sessions.
// The last reference frees it with auralis_model_free.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auralis.h"
#include "bindings/engine_library.h"
#include "bindings/expected.h"

namespace wordwhirl::bindings {

class SharedModel {
 public:
  // Takes ownership of `handle`, made by `engine`.
  SharedModel(std::shared_ptr<const EngineLibrary> engine, auralis_model* handle);
  ~SharedModel();
  SharedModel(const SharedModel&) = delete;
  SharedModel& operator=(const SharedModel&) = delete;

  // Held for the whole of every engine run on any session of this model.
  std::mutex& lock() const { return lock_; }
  // Whether a stream is open on the model; read and written under `lock()`.
  // Runs are refused while it is set.
  bool stream_active_locked() const { return stream_active_; }
  void set_stream_active_locked(bool active) { stream_active_ = active; }

 private:
  // The engine handle and entry points, for the bindings' own calls.
  friend struct SharedModelAccess;

  std::shared_ptr<const EngineLibrary> engine_;
  auralis_model* handle_;
  mutable std::mutex lock_;
  bool stream_active_ = false;
};

// The language codes the model lists, empty when it lists none; fails when
// the engine refuses to report the model's capabilities.
Expected<std::vector<std::string>> model_languages(const SharedModel& model);

// The name of the backend that runs the model's primary device, such as
// "CPU" or "Vulkan0"; "" when the engine names none.
std::string backend_name(const SharedModel& model);

}  // namespace wordwhirl::bindings
