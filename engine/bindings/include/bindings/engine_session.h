#pragma once
// One engine session on a shared model, and the run that turns samples into
// an owned transcript.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "auralis.h"
#include "bindings/expected.h"
#include "bindings/shared_model.h"
#include "bindings/transcript.h"

namespace wordwhirl::bindings {

// Frees its session with auralis_session_free first, then lets go of the
// model (which the last session's release may free).
class EngineSession {
 public:
  EngineSession(std::shared_ptr<SharedModel> model, auralis_session* handle);
  ~EngineSession();
  EngineSession(EngineSession&& other) noexcept;
  EngineSession& operator=(EngineSession&& other) noexcept;
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  auralis_session* handle() const { return handle_; }
  SharedModel& model() const { return *model_; }

 private:
  void release();

  std::shared_ptr<SharedModel> model_;
  auralis_session* handle_;
};

// What the application asks of one run; everything else keeps the model's
// defaults (transcribe, timestamps as the model gives them).
struct RunRequest {
  std::optional<std::string> language;
  std::vector<std::string> vocabulary;
};

// One run on `session` with mono samples. Runs the engine stopped early
// (aborted, truncated, repeating) fail with what they produced attached.
Expected<Transcript> session_run(EngineSession& session, const RunRequest& request,
                                 std::span<const float> samples);

// An owned copy of the last result held by `session`.
Transcript convert_result(const EngineApi& api, const auralis_session* session);

}  // namespace wordwhirl::bindings
