#include "text/probe.h"

#include <array>
#include <chrono>

#include "base/app_clock.h"
#include "main/events.h"
#include "text/insert_text.h"

namespace wordwhirl {

namespace {

constexpr std::array<InsertMethod, kProbeSteps> kProbeOrder = {
    InsertMethod::TypistText, InsertMethod::TypistKeys, InsertMethod::ClipboardPaste,
    InsertMethod::ClipboardOnly};

constexpr std::chrono::milliseconds kPauseAfterStep{700};

}  // namespace

std::string probe_line(std::uint64_t step, InsertMethod method) {
  return "[" + std::to_string(step) + "] " + insert_method_label(method) + " " + kProbeSentence +
         "\n";
}

void probe_thread(platform::AppHandle app, std::uint64_t delay_seconds) {
  auto clock = app_clock(app);
  clock->sleep_for(std::chrono::seconds(delay_seconds));
  for (std::uint64_t step = 1; step <= kProbeSteps; ++step) {
    const InsertMethod method = kProbeOrder[step - 1];
    const InsertReport report = insert_text(method, probe_line(step, method));
    (void)emit_to_all(app, event::kProbeStep, probe_step_payload(step, kProbeSteps, report));
    clock->sleep_for(kPauseAfterStep);
  }
  (void)emit_to_all(app, event::kProbeDone, probe_done_payload());
}

}  // namespace wordwhirl
