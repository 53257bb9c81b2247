#pragma once
// The loaded speech engine and its use after the model bootstrap: one
// transcription at a time under the session's lock, and the warm-up on
// quiet synthetic audio that takes the engine's first-run costs.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.h"
#include "bindings/engine_session.h"
#include "platform/result.h"

namespace wordwhirl {

// One model file opened with one session, shared by reference count between
// the engine slot of Pilot, dictation workers, warm-ups and the wake
// watcher. Dropping the last reference frees the session first, then the
// model (unless another session still holds it).
struct LoadedEngine {
  LoadedEngine(std::vector<std::string> languages, std::filesystem::path model_path,
               std::string device, bindings::EngineSession session)
      : languages(std::move(languages)),
        model_path(std::move(model_path)),
        device(std::move(device)),
        session(std::move(session)) {}

  // The language codes the model lists; empty when it lists none.
  const std::vector<std::string> languages;
  const std::filesystem::path model_path;
  // The backend name, with " (gpu unavailable)" after a fallback to the CPU.
  const std::string device;
  // Declared last so that it is released first.
  Guarded<bindings::EngineSession> session;
};

// The text recognised in mono `samples`: `language` reaches the engine only
// when the model lists it, and the `vocabulary` terms reach it one by one,
// as given. Fails with "engine session poisoned" or "transcribe failed: {}";
// runs the engine stopped early count as failures.
Result<std::string> run_session(LoadedEngine& engine, std::span<const float> samples,
                                std::string_view language,
                                const std::vector<std::string>& vocabulary);

// Runs the engine on 1, 4, 10 and 20 seconds of faint noise, taking the
// session lock once per run; the time it took, or the first run's error.
Result<std::chrono::nanoseconds> warm_up_engine(LoadedEngine& engine);

}  // namespace wordwhirl
