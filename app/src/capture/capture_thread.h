#pragma once
// The thread "brindle-capture": it owns the microphone for the life of the
// process and records between a Start and a Stop of its command channel.

#include "base/capture_command.h"
#include "base/channel.h"
#include "capture/capture_ports.h"

namespace wordwhirl {

// Answers every Stop once: the samples since the Start, or "not recording".
// Returns when every sender of the channel is gone.
void capture_thread(Receiver<CaptureCommand> commands, CapturePorts ports);

}  // namespace wordwhirl
