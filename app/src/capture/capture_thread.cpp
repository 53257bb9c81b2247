/*
 * Runs one CaptureMachine on the calling thread: a wait for a command that passes its deadline
 * leads to an idle check, and a closed channel ends the loop.
 */
#include "capture/capture_thread.h"

#include <chrono>
#include <utility>
#include <variant>

#include "capture/capture_machine.h"
#include "platform/audio_capture.h"

namespace wordwhirl {

void capture_thread(Receiver<CaptureCommand> commands, CapturePorts ports) {
  CaptureMachine machine(platform::audio_host(), std::move(ports));
  for (;;) {
    bool timed_out = false;
    auto command =
        commands.receive_until(std::chrono::steady_clock::now() + kIdleCheckInterval, timed_out);
    if (timed_out) {
      machine.idle_check();
      continue;
    }
    if (!command) return;
    if (auto* start = std::get_if<CaptureStart>(&*command)) {
      machine.start(std::move(start->app));
    } else {
      (void)std::get<CaptureStop>(*command).reply.send(machine.stop());
      // Runs after the reply is sent, so the side waiting for the samples does not also wait for
      // this.
      machine.replace_failed_stream();
    }
  }
}

}  // namespace wordwhirl
