/*
 * Waits out a start delay, then sends a numbered line through insert_text once per method, handing
 * each report to step_done and calling finished once after the loop.
 */
#include "text/probe.h"

#include <algorithm>
#include <array>
#include <chrono>

namespace wordwhirl {

namespace {

constexpr std::array<InsertMethod, kProbeSteps> kProbeOrder = {
    InsertMethod::TypistText, InsertMethod::TypistKeys, InsertMethod::ClipboardPaste,
    InsertMethod::ClipboardOnly};

constexpr std::chrono::milliseconds kPauseAfterStep{700};

// The longest wait the clock can count: about 292 years.
constexpr std::uint64_t kLongestDelaySeconds = static_cast<std::uint64_t>(
    std::chrono::duration_cast<std::chrono::seconds>(platform::Clock::Duration::max()).count());

}  // namespace

std::string probe_line(std::uint64_t step, InsertMethod method) {
  return "[" + std::to_string(step) + "] " + insert_method_label(method) + " " + kProbeSentence +
         "\n";
}

void run_probe(const ProbePorts& ports, std::uint64_t delay_seconds) {
  // Clamped before the cast, so a huge delay such as 2^64-1 neither turns negative nor overflows
  // the clock's duration.
  const auto seconds = static_cast<std::int64_t>(std::min(delay_seconds, kLongestDelaySeconds));
  ports.clock->sleep_for(std::chrono::seconds(seconds));
  for (std::uint64_t step = 1; step <= kProbeSteps; ++step) {
    const InsertMethod method = kProbeOrder[step - 1];
    // Steps count from 1 while the array counts from 0. A failed insertion is only reported, so
    // the remaining methods still run.
    ports.step_done(step, kProbeSteps, insert_text(method, probe_line(step, method)));
    ports.clock->sleep_for(kPauseAfterStep);
  }
  ports.finished();
}

}  // namespace wordwhirl
