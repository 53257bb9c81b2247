#pragma once
// One loaded engine model, shared by reference count between its sessions.
// The last reference frees it with auralis_model_free.

#include <memory>
#include <mutex>

#include "auralis.h"
#include "bindings/engine_library.h"

namespace wordwhirl::bindings {

class SharedModel {
 public:
  // Takes ownership of `handle`, made by `engine`.
  SharedModel(std::shared_ptr<const EngineLibrary> engine, auralis_model* handle);
  ~SharedModel();
  SharedModel(const SharedModel&) = delete;
  SharedModel& operator=(const SharedModel&) = delete;

  auralis_model* handle() const { return handle_; }
  const EngineApi& api() const { return engine_->api(); }

  // Held for the whole of every engine run on any session of this model.
  std::mutex& lock() const { return lock_; }
  // Whether a stream is open on the model; read and written under `lock()`.
  // Runs are refused while it is set.
  bool stream_active_locked() const { return stream_active_; }
  void set_stream_active_locked(bool active) { stream_active_ = active; }

 private:
  std::shared_ptr<const EngineLibrary> engine_;
  auralis_model* handle_;
  mutable std::mutex lock_;
  bool stream_active_ = false;
};

}  // namespace wordwhirl::bindings
