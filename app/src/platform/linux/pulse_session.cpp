/*
 * Runs a PulseAudio connection on a threaded main loop and turns its asynchronous calls into waits
 * with a limit. Callers take a Lock, start an operation and pass it to finish_locked, which relies
 * on wait_locked. Waiting releases the loop's lock, so the event thread can run callbacks, and
 * these call wake to have the condition tested again. Waits belong on other threads, never in a
 * callback.
 */
#include "platform/linux/pulse_session.h"

namespace wordwhirl::platform::pulse {

namespace {

void on_context_state(pa_context*, void* session) { static_cast<PulseSession*>(session)->wake(); }

// Sits on the stack of wait_locked, which frees the timer before returning, so on_alarm cannot
// reach a dead Alarm.
struct Alarm {
  PulseSession* session;
  bool rang = false;
};

void on_alarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* alarm = static_cast<Alarm*>(userdata);
  alarm->rang = true;
  alarm->session->wake();
}

}  // namespace

PulseSession::Lock::Lock(const PulseSession& session) : loop_(session.loop()) {
  pa_threaded_mainloop_lock(loop_);
}

PulseSession::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

Result<std::unique_ptr<PulseSession>> PulseSession::open(const std::string& client_name) {
  // Each early return below destroys a partly built session; the destructor copes with null
  // members and a loop that never started.
  std::unique_ptr<PulseSession> session(new PulseSession());
  session->loop_ = pa_threaded_mainloop_new();
  if (session->loop_ == nullptr) return fail("cannot create the sound event loop");
  session->context_ =
      pa_context_new(pa_threaded_mainloop_get_api(session->loop_), client_name.c_str());
  if (session->context_ == nullptr) return fail("cannot create a sound server context");
  pa_context_set_state_callback(session->context_, on_context_state, session.get());
  if (pa_context_connect(session->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return fail("no sound server answers (" + session->last_error() + ")");
  }
  if (pa_threaded_mainloop_start(session->loop_) < 0)
    return fail("cannot start the sound event loop");
  session->running_ = true;
  // Declared after session, so an error return unlocks before the destructor locks and stops the
  // loop.
  Lock lock(*session);
  const bool settled = session->wait_locked(
      [&] {
        const pa_context_state_t state = pa_context_get_state(session->context_);
        // A failed or terminated context also ends the wait, so a refused connection is reported
        // without using up the limit.
        return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
      },
      kServerAnswerLimit);
  if (!settled) return fail("the sound server did not answer in time");
  if (!session->connected()) return fail("no sound server answers (" + session->last_error() + ")");
  return session;
}

PulseSession::~PulseSession() {
  if (context_ != nullptr) {
    if (running_) pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    if (running_) pa_threaded_mainloop_unlock(loop_);
  }
  // Must run unlocked, because stopping joins the event thread, which needs the lock to finish.
  // The context is released next, and the loop it depends on goes last.
  if (running_) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) pa_context_unref(context_);
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool PulseSession::connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseSession::last_error() const { return pa_strerror(pa_context_errno(context_)); }

void PulseSession::wake() const { pa_threaded_mainloop_signal(loop_, 0); }

void PulseSession::wake_on_success(pa_stream*, int, void* session) {
  static_cast<PulseSession*>(session)->wake();
}

// Call with the loop locked. Any wake ends a single wait, whatever it was for, so the condition is
// tested each time round; the last test also accepts a result that came together with the alarm.
bool PulseSession::wait_locked(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  if (done()) return true;
  Alarm alarm{this};
  pa_time_event* timer = pa_context_rttime_new(
      context_, pa_rtclock_now() + static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC,
      on_alarm, &alarm);
  while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  return done();
}

// Takes over the operation's reference. A null operation, meaning the request could not be sent,
// counts as failure, and a lost connection ends the wait early.
bool PulseSession::finish_locked(pa_operation* operation, std::chrono::milliseconds limit) {
  if (operation == nullptr) return false;
  const bool finished = wait_locked(
      [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING || !connected(); },
      limit);
  const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
  if (!done) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return finished && done;
}

}  // namespace wordwhirl::platform::pulse
