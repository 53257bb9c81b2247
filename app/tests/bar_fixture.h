#pragma once
// An application on the headless shell with a `bar` window, the application
// state, a virtual clock and its own settings file.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bar_phases_sent.h"
#include "config/json.h"
#include "main/pilot.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/virtual_clock.h"
#include "temp_settings.h"

namespace wordwhirl::testing {

class BarFixture : public ::testing::Test {
 protected:
  BarFixture() : channel_(make_channel<CaptureCommand>()) {
    shell->state().manage(std::make_shared<Pilot>(channel_.first));
    shell->state().manage<platform::Clock>(clock);
    bar = shell->add_window("bar", false);
  }

  Pilot& pilot() { return *pilot_of(shell); }
  std::uint64_t generation() { return *pilot().bar_generation.lock_even_if_poisoned(); }

  // The phase names of the `bar-phase` events sent so far.
  std::vector<std::string> phases() const { return bar_phases_sent(*shell); }

  TempSettings settings;
  std::shared_ptr<platform::headless::HeadlessShell> shell =
      platform::headless::HeadlessShell::create();
  std::shared_ptr<platform::headless::VirtualClock> clock =
      std::make_shared<platform::headless::VirtualClock>();
  std::shared_ptr<platform::headless::HeadlessWindow> bar;

 private:
  std::pair<Sender<CaptureCommand>, Receiver<CaptureCommand>> channel_;
};

}  // namespace wordwhirl::testing
