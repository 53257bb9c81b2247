// The engine host on the real engine: a forced-output Parakeet file opened
// through the bindings gives its known text through `run_session`.

#include <gtest/gtest.h>

#include <filesystem>

#include "bindings/open_model.h"
#include "main/engine_host.h"
#include "parakeet_fixture.h"
#include "parakeet_transcription.h"

namespace wordwhirl {
namespace {

// Runs one dictation end to end on the real engine. It writes a Parakeet model file whose output
// is forced to a fixed text, opens the library, the model and the session in that order, and hands
// the session to a LoadedEngine for `run_session`. Each step is asserted before its result is
// dereferenced by the next.
TEST(EngineHostOnParakeet, TranscribesTheForcedText) {
  const std::string folder = fixture::temp_folder("engine_host_parakeet");
  parakeet_fixture::Options options;
  options.forced_text = "hello world";
  const std::string path = folder + "/parakeet.gguf";
  parakeet_fixture::write_parakeet_fixture(path, options);

  auto engine_library = bindings::EngineLibrary::open(REAL_ENGINE_PATH);
  ASSERT_TRUE(engine_library) << engine_library.error().display_text();
  auto model =
      bindings::open_model_with(*engine_library, path, {nullptr, false, bindings::Backend::Cpu});
  ASSERT_TRUE(model) << model.error().display_text();
  auto session = bindings::open_session(*model);
  ASSERT_TRUE(session) << session.error().display_text();
  // The language list is empty, so the host does not pass the "en" given below to the engine.
  LoadedEngine engine({}, path, "CPU", std::move(*session));

  const auto text =
      run_session(engine, parakeet_transcription::tone(1.0), "en", {"GitHub", "PyTorch"});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "hello world");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace wordwhirl
