#pragma once
// A connection to the PulseAudio server with its own event thread. The
// server is never started on demand, and no wait for it lasts long, so a
// missing sound server is a quick error.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.h"

namespace wordwhirl::platform::pulse {

inline constexpr std::chrono::milliseconds kServerAnswerLimit{3000};

class PulseSession {
 public:
  // Connects as `client_name`; the error says why no server answered.
  static Result<std::unique_ptr<PulseSession>> open(const std::string& client_name);
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool connected() const;
  // The server's text for the connection's last error.
  std::string last_error() const;

  // With the loop locked: waits (letting the event thread run) until `done`
  // holds or `limit` has passed; returns whether it holds. Callbacks that
  // change what `done` reads call `wake`.
  bool wait_locked(const std::function<bool()>& done, std::chrono::milliseconds limit);
  void wake() const;
  // An operation callback that only wakes the session (its user data).
  static void wake_on_success(pa_stream* stream, int success, void* session);

  // Runs an operation to its end (at most `limit`); cancels it when it takes
  // longer, so that its callback never runs afterwards. Returns whether it
  // completed.
  bool finish_locked(pa_operation* operation, std::chrono::milliseconds limit);

  // Holds the loop's lock while it lives.
  class Lock {
   public:
    explicit Lock(const PulseSession& session);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseSession() = default;

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool running_ = false;
};

}  // namespace wordwhirl::platform::pulse
