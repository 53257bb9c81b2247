#pragma once
// The page commands of the insertion probe: choosing the method, typing one
// probe line with each method, the probe sentence and reading the
// clipboard back.

#include <cstdint>

#include "main/command_answer.h"
#include "platform/shell.h"
#include "text/insert_text.h"
#include "text/probe.h"

namespace wordwhirl {

CommandAnswer set_method_command(const platform::AppHandle& app, InsertMethod method);
CommandAnswer probe_all_command(const platform::AppHandle& app, std::uint64_t delay_seconds);
CommandAnswer probe_text_command();
CommandAnswer read_back_command();

// Body of the detached thread of `probe_all`: the probe on the application's
// clock, each step sent as `probe-step` and the end as `probe-done`.
void probe_thread(platform::AppHandle app, std::uint64_t delay_seconds);

}  // namespace wordwhirl
