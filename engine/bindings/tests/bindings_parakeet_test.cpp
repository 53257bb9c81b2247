// The bindings against the real engine: a forced-output Parakeet file is
// opened, run and copied into an owned transcript on the CPU.

#include <gtest/gtest.h>

#include <filesystem>

#include "bindings/open_model.h"
#include "parakeet_fixture.h"
#include "parakeet_transcription.h"

namespace wordwhirl::bindings {
namespace {

// Runs the bindings end to end on the real engine: SetUp makes a temporary folder and opens the
// library, each test writes a model file whose output is fixed in advance, and then model, session
// and run follow in that order. Each step returns a value or an error, so the tests assert success
// before using it. The sessions and models are locals of the test body, so they are gone before
// TearDown removes the folder.
class ParakeetThroughBindings : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fixture::temp_folder("bindings_parakeet");
    auto engine = EngineLibrary::open(REAL_ENGINE_PATH);
    // A fatal failure in SetUp keeps the test body from running, so engine_ is never used while
    // null.
    ASSERT_TRUE(engine) << engine.error().display_text();
    engine_ = *engine;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // The file name is fixed, so a second call in one test would write to the same path. Each
  // duration belongs to one token of the text, in order.
  std::string write_forced(const std::string& text, std::vector<int32_t> durations) {
    parakeet_fixture::Options options;
    options.forced_text = text;
    options.forced_durations = std::move(durations);
    const std::string path = folder_ + "/parakeet.gguf";
    parakeet_fixture::write_parakeet_fixture(path, options);
    return path;
  }

  std::string folder_;
  std::shared_ptr<const EngineLibrary> engine_;
};

TEST_F(ParakeetThroughBindings, CopiesTheForcedTranscript) {
  auto model =
      open_model_with(engine_, write_forced("hello world", {2, 3}), {nullptr, false, Backend::Cpu});
  ASSERT_TRUE(model) << model.error().display_text();
  auto session = open_session(*model);
  ASSERT_TRUE(session) << session.error().display_text();

  // No language is set and one vocabulary term is passed; the forced text must come out unchanged
  // by either.
  const auto transcript =
      session_run(*session, {std::nullopt, {"GitHub"}}, parakeet_transcription::tone(1.0));
  ASSERT_TRUE(transcript) << transcript.error().display_text();
  EXPECT_EQ(transcript->text, "hello world");
  EXPECT_EQ(transcript->raw_text, " hello world");
  EXPECT_EQ(transcript->timestamps, TimestampGranularity::Token);
  ASSERT_EQ(transcript->tokens.size(), 2u);
  EXPECT_EQ(transcript->tokens[0].id, parakeet_fixture::piece_id("\xE2\x96\x81hello"));
  EXPECT_EQ(transcript->tokens[0].text, " hello");
  // The durations {2, 3} count steps of 80 ms: the second token starts after 2 steps, at 160 ms,
  // and ends after 2 + 3 steps, at 400 ms.
  EXPECT_EQ(transcript->tokens[1].start_ms, 160);
  EXPECT_EQ(transcript->tokens[1].end_ms, 400);
  ASSERT_EQ(transcript->words.size(), 2u);
  EXPECT_EQ(transcript->words[1].text, "world");
  EXPECT_EQ(transcript->words[1].first_token, 1);
  EXPECT_EQ(transcript->words[1].n_tokens, 1);
  ASSERT_EQ(transcript->segments.size(), 1u);
  EXPECT_EQ(transcript->segments[0].end_ms, 400);
  EXPECT_EQ(transcript->segments[0].n_words, 2);
  EXPECT_TRUE(transcript->speaker_turns.empty());
  EXPECT_GE(transcript->timings.encode_ms, 0.0f);

  // A second run on the same session gives the same copy.
  const auto again = session_run(*session, {}, parakeet_transcription::tone(1.0));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->text, transcript->text);
  EXPECT_EQ(again->tokens.size(), transcript->tokens.size());
}

TEST_F(ParakeetThroughBindings, ReportsTheEnginesRefusalOfBadSamples) {
  auto model = open_model_with(engine_, write_forced("hello", {1}), {nullptr, false, Backend::Cpu});
  ASSERT_TRUE(model) << model.error().display_text();
  auto session = open_session(*model);
  ASSERT_TRUE(session);
  std::vector<float> samples = parakeet_transcription::tone(1.0);
  // One NaN among otherwise valid samples is enough for status 1.
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  const auto refused = session_run(*session, {}, samples);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display_text(), "invalid argument: run: invalid argument (status 1)");
}

}  // namespace
}  // namespace wordwhirl::bindings
