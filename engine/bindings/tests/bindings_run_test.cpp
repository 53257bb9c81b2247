// One run through the bindings on the stub engine: the run record the
// engine receives, refusals before the engine is called, the owned copy of
// the result, soft statuses with their partial result, the model lock and
// the order in which sessions and models are freed.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "bindings/engine_session.h"
#include "stub_engine.h"

namespace wordwhirl::bindings {
namespace {

// Sets up what the stub engine will answer, calls session_run, and compares both ends: the call
// the stub recorded and the transcript or error that came back. The state they share is the stub's
// control record, which a test fills before a run and the stub's functions read during and after
// it. The control mutex guards the list of runs and the run status, since the stub touches both
// under that lock. The result record is read without the lock, so tests change it only while no
// run or copy is in progress.
class SessionRun : public ::testing::Test {
 protected:
  void SetUp() override { stub_ = stub::open_stub_engine(); }

  stub::Result& result() { return stub_.control->result; }
  // Returns a copy made under the lock, so the caller can inspect it while the stub goes on
  // appending runs.
  std::vector<stub::SeenRun> runs() {
    std::lock_guard lock(stub_.control->mutex);
    return stub_.control->runs;
  }
  void set_run_status(std::int32_t status) {
    std::lock_guard lock(stub_.control->mutex);
    stub_.control->run_status = status;
  }

  stub::StubEngine stub_;
  const std::vector<float> samples_ = std::vector<float>(1600, 0.25f);
};

TEST_F(SessionRun, FillsTheRunRecordFromTheRequest) {
  struct Case {
    const char* name;
    RunRequest request;
  };
  // The empty term in the middle must reach the engine as a term of its own: dropping it would
  // change both the count and the order.
  const Case cases[] = {
      {"nothing asked", {std::nullopt, {}}},
      {"language only", {"de", {}}},
      {"terms in order", {std::nullopt, {"GitHub", "", "PyTorch"}}},
      {"both", {"en", {"GitHub"}}},
  };
  auto session = stub::make_session(stub_.library);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(session_run(session, c.request, samples_));
    // The record is copied out because runs() returns a temporary vector that ends with this
    // statement.
    const auto seen = runs().back();
    EXPECT_EQ(seen.n_samples, 1600);
    EXPECT_EQ(seen.samples, samples_);
    EXPECT_EQ(seen.params.struct_size, sizeof(auralis_run_params));
    EXPECT_EQ(seen.params.task, AURALIS_TASK_TRANSCRIBE);
    EXPECT_EQ(seen.params.timestamps, AURALIS_TIMESTAMPS_AUTO);
    EXPECT_EQ(seen.params.pnc, AURALIS_TOGGLE_DEFAULT);
    EXPECT_EQ(seen.params.itn, AURALIS_TOGGLE_DEFAULT);
    EXPECT_EQ(seen.params.diarize, AURALIS_TOGGLE_DEFAULT);
    EXPECT_FALSE(seen.params.include_special_tokens);
    // Zero would be a different value here: the stub's auralis_run_params_init also writes -1,
    // while the toggles and pointers stay zeroed.
    EXPECT_EQ(seen.params.arch_option, -1);
    EXPECT_EQ(seen.params.target_language, nullptr);
    EXPECT_EQ(seen.params.extension, nullptr);
    EXPECT_EQ(seen.params.prompt, nullptr);
    EXPECT_EQ(seen.params.prefix, nullptr);
    // Null and empty are recorded separately, so an absent language that arrived as an empty text
    // would fail here.
    EXPECT_EQ(seen.language_null, !c.request.language.has_value());
    if (c.request.language) {
      EXPECT_EQ(seen.language, *c.request.language);
    }
    // With no terms the engine must get a null array as well as a count of 0, not a pointer to an
    // empty list.
    EXPECT_EQ(seen.vocabulary_null, c.request.vocabulary.empty());
    EXPECT_EQ(seen.params.n_vocabulary, static_cast<std::int32_t>(c.request.vocabulary.size()));
    EXPECT_EQ(seen.vocabulary, c.request.vocabulary);
  }
}

TEST_F(SessionRun, RefusesBeforeTheEngineRuns) {
  using namespace std::string_literals;
  auto session = stub::make_session(stub_.library);
  struct Case {
    const char* name;
    RunRequest request;
    ErrorKind kind;
  };
  // The s suffix keeps the bytes after the zero. As a plain literal, "e\0n" would become the text
  // "e" and there would be nothing to refuse.
  const Case cases[] = {
      {"zero byte in the language", {"e\0n"s, {}}, ErrorKind::InteriorNul},
      {"zero byte in a term", {"en", {"ok", "Py\0Torch"s}}, ErrorKind::InteriorNul},
  };
  for (const auto& c : cases) {
    const auto refused = session_run(session, c.request, samples_);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().kind, c.kind) << c.name;
  }

  // Marks the model as streaming for just one call. The flag is cleared before the assertions,
  // because a failed ASSERT leaves the test at once.
  session.model().set_stream_active_locked(true);
  const auto busy = session_run(session, {}, samples_);
  session.model().set_stream_active_locked(false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().display_text(),
            "model busy: a stream is active on this model; finish or drop it before run()");
  // Covers the refusals above together: neither the zero bytes nor the busy model led to a call of
  // auralis_run.
  EXPECT_TRUE(runs().empty());
}

TEST_F(SessionRun, RefusesTwoToTheThirtyFirstSamplesBeforeTheEngineRuns) {
  // Address space only: no page is ever touched.
  const std::size_t count = std::size_t{1} << 31;
  void* reserved = mmap(nullptr, count * sizeof(float), PROT_READ,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(reserved, MAP_FAILED);
  auto session = stub::make_session(stub_.library);
  const auto refused =
      session_run(session, {}, std::span<const float>(static_cast<const float*>(reserved), count));
  // Released before the assertions, so that a failing ASSERT does not leave the mapping behind.
  munmap(reserved, count * sizeof(float));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().display_text(), "invalid argument: length 2147483648 exceeds i32::MAX");
  EXPECT_TRUE(runs().empty());
}

TEST_F(SessionRun, CopiesEveryPartOfTheResult) {
  result().text = "Hello world.";
  result().raw_text = "hello world";
  result().language = "en";
  result().timestamps = AURALIS_TIMESTAMPS_TOKEN;
  // The numbers after the times are first word 0 and word count 2, first token 0 and token count
  // 3, then speaker 1. They agree with the lists below: the first word takes tokens 0 and 1, the
  // second takes token 2.
  result().segments = {{"Hello world.", 80, 960, 0, 2, 0, 3, 1}};
  result().words = {{"Hello", 80, 400, 0, 0, 2}, {"world.", 480, 960, 0, 2, 1}};
  result().tokens = {{"▁Hel", 80, 240, 17, 0.9f, 0, 0},
                     {"lo", 240, 400, 5, 0.8f, 0, 0},
                     {"▁world.", 480, 960, 99, 0.7f, 0, 1}};
  // The second turn has NaN as its confidence, which must survive the copy as NaN and not turn
  // into zero.
  result().turns = {{0, 960, 1, 0.5f}, {960, 1500, 2, NAN}};
  result().timings = {sizeof(auralis_timings), 1.5f, 2.5f, 3.5f, 4.5f};

  auto session = stub::make_session(stub_.library);
  const auto transcript = session_run(session, {"en", {}}, samples_);
  ASSERT_TRUE(transcript) << transcript.error().display_text();
  // The copy stays whole after the engine's texts are gone.
  result() = stub::Result{};

  EXPECT_EQ(transcript->text, "Hello world.");
  EXPECT_EQ(transcript->raw_text, "hello world");
  EXPECT_EQ(transcript->language, "en");
  EXPECT_EQ(transcript->timestamps, TimestampGranularity::Token);
  ASSERT_EQ(transcript->segments.size(), 1u);
  const auto& segment = transcript->segments[0];
  EXPECT_EQ(segment.text, "Hello world.");
  EXPECT_EQ(std::tie(segment.start_ms, segment.end_ms),
            std::make_tuple(std::int64_t{80}, std::int64_t{960}));
  EXPECT_EQ(std::tie(segment.first_word, segment.n_words, segment.first_token, segment.n_tokens,
                     segment.speaker),
            std::make_tuple(0, 2, 0, 3, 1));
  ASSERT_EQ(transcript->words.size(), 2u);
  const auto& word = transcript->words[1];
  EXPECT_EQ(word.text, "world.");
  EXPECT_EQ(std::tie(word.start_ms, word.end_ms),
            std::make_tuple(std::int64_t{480}, std::int64_t{960}));
  EXPECT_EQ(std::tie(word.segment, word.first_token, word.n_tokens), std::make_tuple(0, 2, 1));
  ASSERT_EQ(transcript->tokens.size(), 3u);
  const auto& token = transcript->tokens[2];
  // The word marker is still there: the bindings copy a token's text as the engine gives it and do
  // not turn the marker into a space.
  EXPECT_EQ(token.text, "▁world.");
  EXPECT_EQ(std::tie(token.start_ms, token.end_ms),
            std::make_tuple(std::int64_t{480}, std::int64_t{960}));
  EXPECT_EQ(std::tie(token.id, token.segment, token.word), std::make_tuple(99, 0, 1));
  EXPECT_FLOAT_EQ(token.confidence, 0.7f);
  ASSERT_EQ(transcript->speaker_turns.size(), 2u);
  EXPECT_EQ(std::tie(transcript->speaker_turns[0].start_ms, transcript->speaker_turns[0].end_ms),
            std::make_tuple(std::int64_t{0}, std::int64_t{960}));
  EXPECT_EQ(transcript->speaker_turns[1].speaker, 2);
  EXPECT_FLOAT_EQ(transcript->speaker_turns[0].confidence, 0.5f);
  // NaN compares unequal to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(transcript->speaker_turns[1].confidence));
  EXPECT_FLOAT_EQ(transcript->timings.load_ms, 1.5f);
  EXPECT_FLOAT_EQ(transcript->timings.frontend_ms, 2.5f);
  EXPECT_FLOAT_EQ(transcript->timings.encode_ms, 3.5f);
  EXPECT_FLOAT_EQ(transcript->timings.decode_ms, 4.5f);
}

// The text ends in a lead byte without its continuation, the language is empty and 7 is not a
// known granularity. They become U+FFFD, no language and None, and the run still succeeds.
TEST_F(SessionRun, NormalisesWhatTheEngineLeavesOddOrEmpty) {
  result().text = "caf\xC3";
  result().language = "";
  result().timestamps = 7;
  result().segments = {{"one", 0, 10, 0, 0, 0, 0, 0}};
  result().extra_segments = 1;  // counted, but its getter refuses
  auto session = stub::make_session(stub_.library);
  const auto transcript = session_run(session, {}, samples_);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->text, "caf\xEF\xBF\xBD");
  EXPECT_EQ(transcript->language, std::nullopt);
  EXPECT_EQ(transcript->timestamps, TimestampGranularity::None);
  // The stub reports 1 + 1 segments but refuses index 1 without writing to the record. The copy
  // keeps an empty segment in that place, so its length still matches the engine's count.
  ASSERT_EQ(transcript->segments.size(), 2u);
  EXPECT_EQ(transcript->segments[1].text, "");
  EXPECT_EQ(transcript->segments[1].end_ms, 0);
}

TEST_F(SessionRun, SoftStatusesCarryWhatTheEngineProduced) {
  result().text = "so far";
  result().words = {{"so", 0, 100, 0, 0, 1}, {"far", 100, 200, 0, 1, 1}};
  struct Case {
    std::int32_t status;
    ErrorKind kind;
    bool partial;
  };
  // Statuses 13, 18 and 19 end a run that has already produced output, so the error carries a
  // transcript. The others must carry none, even though the stub's result record still holds the
  // same text.
  const Case cases[] = {
      {13, ErrorKind::Aborted, true},          {18, ErrorKind::OutputTruncated, true},
      {19, ErrorKind::OutputRepetition, true}, {1, ErrorKind::InvalidArgument, false},
      {17, ErrorKind::InputTooLong, false},    {21, ErrorKind::InputTooShort, false},
  };
  auto session = stub::make_session(stub_.library);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    set_run_status(c.status);
    const auto failed = session_run(session, {}, samples_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind);
    EXPECT_EQ(failed.error().partial.has_value(), c.partial);
    if (c.partial) {
      EXPECT_EQ(failed.error().partial->text, "so far");
      EXPECT_EQ(failed.error().partial->words.size(), 2u);
    }
  }
  // The display text is built in layers: the prefix of the kind, the context "run", the engine's
  // own status text and the number. That is why "output truncated" appears twice.
  set_run_status(18);
  EXPECT_EQ(session_run(session, {}, samples_).error().display_text(),
            "output truncated before end-of-stream: run: output truncated: decode hit the "
            "context/generation cap before end-of-stream (status 18)");
}

TEST_F(SessionRun, RunsOnSessionsOfOneModelNeverOverlap) {
  // Makes each run sleep for 5 ms and each read of the result text for 2 ms, so that runs not held
  // apart by the model lock would very likely overlap.
  stub_.control->slow_runs = true;
  auto model = stub::make_model(stub_.library);
  std::vector<EngineSession> sessions;
  // All sessions are in the vector before a thread starts. The threads hold references to its
  // elements, which growth of the vector would invalidate.
  for (int i = 0; i < 4; ++i) sessions.push_back(stub::make_session(model));
  std::vector<std::thread> threads;
  for (auto& session : sessions) {
    threads.emplace_back([this, &session] {
      for (int i = 0; i < 5; ++i) (void)session_run(session, {}, samples_);
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 sessions with 5 runs each give 20, so no run was skipped or refused because another session
  // was busy.
  EXPECT_EQ(runs().size(), 20u);
  EXPECT_EQ(stub_.control->most_active_runs.load(), 1);
}

TEST_F(SessionRun, TheModelIsFreedAfterItsLastSession) {
  auto model = stub::make_model(stub_.library);
  std::optional<EngineSession> first = stub::make_session(model);
  std::optional<EngineSession> second = stub::make_session(model);
  // Drops the test's own reference. From here on only the two sessions keep the model alive.
  model.reset();
  first.reset();
  EXPECT_EQ(stub_.control->events, (std::vector<std::string>{"session_free"}));
  // A moved-from session frees nothing.
  EngineSession moved = std::move(*second);
  second.reset();
  EXPECT_EQ(stub_.control->events, (std::vector<std::string>{"session_free"}));
  { EngineSession last = std::move(moved); }
  // The session goes before its model: the engine's session must not outlive the model it was made
  // from.
  EXPECT_EQ(stub_.control->events,
            (std::vector<std::string>{"session_free", "session_free", "model_free"}));
}

}  // namespace
}  // namespace wordwhirl::bindings
