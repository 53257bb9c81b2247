#pragma once
// One dictation from the release of the hotkey until the bar rests again:
// the recording is fetched from the capture thread, too-short holds are
// dropped, the audio is conditioned and transcribed, the text is cleaned,
// recorded in the history and the statistics, and inserted, while the bar
// and the pages follow every stage. `dictation_worker` runs it with the real
// cues, engine and insertion.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/capture_command.h"
#include "base/channel.h"
#include "main/engine_host.h"
#include "platform/result.h"
#include "platform/shell.h"
#include "text/cue.h"
#include "text/insert_text.h"

namespace wordwhirl {

struct Pilot;

// Holds shorter than this, or recordings shorter than kShortestRecording
// seconds, are dropped.
inline constexpr std::uint64_t kShortestHoldMs = 120;
inline constexpr double kShortestRecording = 0.3;

// What a dictation does outside this module; tests put recorders here.
struct DictationPorts {
  std::function<void(CueKind, bool enabled)> cue;
  std::function<Result<std::string>(LoadedEngine&, std::span<const float>,
                                    std::string_view language,
                                    const std::vector<std::string>& vocabulary)>
      transcribe;
  std::function<InsertReport(InsertMethod, std::string_view)> insert;
};

// The real cues, engine runs and insertion.
DictationPorts real_dictation_ports();

void run_dictation(const DictationPorts& ports, const Sender<CaptureCommand>& capture,
                   std::uint64_t held_ms, const platform::AppHandle& app, InsertMethod method);

// Runs one dictation to its end on the calling thread, with the real ports.
void dictation_worker(Sender<CaptureCommand> capture, std::uint64_t held_ms,
                      platform::AppHandle app, InsertMethod method);

// The message of a dictation that finds no engine loaded: the bootstrap's
// message, the download's progress, or "model still loading".
std::string model_not_ready_message(Pilot& pilot);

}  // namespace wordwhirl
