/*
 * Serves the insertion probe: it stores the chosen method, starts a probe run, and hands out the
 * probe sentence and the clipboard's text. A run is answered at once, and its progress reaches the
 * pages as events sent from the probe's thread.
 */
#include "main/commands_probe.h"

#include "base/app_clock.h"
#include "base/guarded.h"
#include "main/background_work.h"
#include "main/events.h"
#include "main/hotkey.h"
#include "main/pilot.h"

namespace wordwhirl {

CommandAnswer set_method_command(const platform::AppHandle& app, InsertMethod method) {
  auto pilot = pilot_of(app);
  if (!pilot) return fail(kPoisonedLock);
  if (auto stored = set_insert_method(*pilot, method); !stored) return Error{stored.error()};
  return answer_null();
}

CommandAnswer probe_all_command(const platform::AppHandle& app, std::uint64_t delay_seconds) {
  auto work = background_work(app);
  // The closure holds its own copies, because this function returns while the thread is still at
  // work.
  spawn_or_die(app, "", [work, app, delay_seconds] { work->probe(app, delay_seconds); });
  return answer_null();
}

CommandAnswer probe_text_command() { return answer_json(Json(kProbeSentence)); }

void probe_thread(platform::AppHandle app, std::uint64_t delay_seconds) {
  ProbePorts ports;
  ports.clock = app_clock(app);
  // Both callbacks refer to this function's `app`, so run_probe must not call them after it
  // returns.
  ports.step_done = [&app](std::uint64_t step, std::uint64_t steps, const InsertReport& report) {
    (void)emit_to_all(app, event::kProbeStep, probe_step_payload(step, steps, report));
  };
  ports.finished = [&app] { (void)emit_to_all(app, event::kProbeDone, probe_done_payload()); };
  run_probe(ports, delay_seconds);
}

CommandAnswer read_back_command() {
  auto text = clipboard_read_text();
  if (!text) return Error{text.error()};
  return answer_json(Json(*text));
}

}  // namespace wordwhirl
