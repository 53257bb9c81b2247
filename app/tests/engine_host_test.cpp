// The engine host on the stub engine: what one dictation's run hands the
// engine, the text it gives back, its failures, the warm-up, one run at a
// time per engine, and the order of release.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "main/engine_host.h"
#include "stub_engine.h"

namespace wordwhirl {
namespace {

// Drives `run_session` and `warm_up_engine` against a stub library and checks both the value
// returned and what the stub recorded. Each test opens its own stub in `SetUp`. The stub's
// `control` carries the script, such as statuses, result text and slow runs, as well as the record
// of runs, events and counters. Tests set the script before a run and read the record after it.
class EngineHost : public ::testing::Test {
 protected:
  void SetUp() override { stub_ = stub::open_stub_engine(); }

  // The default languages include "en", so tests that run with "en" pass it on. Ownership is
  // shared because the release test needs two holders of one engine.
  std::shared_ptr<LoadedEngine> make_engine(std::vector<std::string> languages = {"en", "de"}) {
    return std::make_shared<LoadedEngine>(std::move(languages), "/models/m.gguf", "CPU",
                                          stub::make_session(stub_.library));
  }
  // Returns a copy made under the lock, so a caller can keep it while later runs add to the
  // record.
  std::vector<stub::SeenRun> runs() {
    std::lock_guard lock(stub_.control->mutex);
    return stub_.control->runs;
  }
  // Gives successive runs their own statuses: {0, 8, 0, 0} lets the first run pass and fails the
  // second.
  void script_runs(std::vector<std::int32_t> statuses) {
    std::lock_guard lock(stub_.control->mutex);
    stub_.control->run_statuses = std::move(statuses);
  }

  stub::StubEngine stub_;
  const std::vector<float> samples_ = std::vector<float>(8000, 0.1f);
};

TEST_F(EngineHost, PassesTheLanguageOnlyWhenTheModelListsIt) {
  struct Case {
    std::vector<std::string> languages;
    const char* setting;
    std::optional<std::string> passed;
  };
  // The match is exact: "DE" does not find "de". A setting that is not listed, or is empty,
  // reaches the engine as a null language, not as an error.
  const Case cases[] = {
      {{"en", "de"}, "de", "de"},         {{"en", "de"}, "fr", std::nullopt},
      {{"en", "de"}, "DE", std::nullopt}, {{"en", "de"}, "", std::nullopt},
      {{}, "en", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto engine = make_engine(c.languages);
    ASSERT_TRUE(run_session(*engine, samples_, c.setting, {}));
    // The stub keeps the runs of earlier cases too, so the run just made is the last one.
    const auto seen = runs().back();
    EXPECT_EQ(seen.language_null, !c.passed.has_value());
    if (c.passed) {
      EXPECT_EQ(seen.language, *c.passed);
    }
  }
}

TEST_F(EngineHost, HandsEveryVocabularyTermToTheEngineAsItIs) {
  // Terms with commas and trailing spaces would come back split or changed if the list were joined
  // into one string on the way. The empty list runs last on the same engine, so terms left over
  // from an earlier run would show.
  const std::vector<std::string> cases[] = {
      {"GitHub", "PyTorch"},
      {"Smith, Jones", "a,b", "trailing, "},
      {"", "x"},
      {},
  };
  auto engine = make_engine();
  for (const auto& terms : cases) {
    ASSERT_TRUE(run_session(*engine, samples_, "en", terms));
    EXPECT_EQ(runs().back().vocabulary, terms) << terms.size();
  }
}

TEST_F(EngineHost, ReturnsTheTextWithoutSurroundingWhiteSpace) {
  // Only the ends are trimmed: the double space and the inner line break survive. Text made of
  // white space alone is a success with an empty string, not a failure.
  const std::pair<const char*, const char*> cases[] = {
      {"  Hello  world.\n", "Hello  world."},
      {"\t\r\nline one\nline two \n", "line one\nline two"},
      {"\xE3\x80\x80wide\xC2\xA0", "wide"},  // U+3000 and U+00A0
      {"   ", ""},
  };
  auto engine = make_engine();
  for (const auto& [engine_text, expected] : cases) {
    stub_.control->result.text = engine_text;
    const auto text = run_session(*engine, samples_, "en", {});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, expected);
  }
}

TEST_F(EngineHost, ReportsAFailedRunWithTheBindingsText) {
  struct Case {
    std::int32_t status;
    const char* text;
  };
  const Case cases[] = {
      {1, "transcribe failed: invalid argument: run: invalid argument (status 1)"},
      {18,
       "transcribe failed: output truncated before end-of-stream: run: output truncated: decode "
       "hit the context/generation cap before end-of-stream (status 18)"},
      {19,
       "transcribe failed: output began repeating before end-of-stream: run: output repetition: "
       "decode stopped when the output began repeating itself (status 19)"},
      {13, "transcribe failed: operation aborted: run: aborted by callback (status 13)"},
  };
  // The stub has text to offer even when a run fails, so the checks below also show that the error
  // is returned in place of partial words.
  stub_.control->result.text = "partial words";
  auto engine = make_engine();
  for (const auto& c : cases) {
    {
      // The inner block gives the lock back before the run enters the stub that shares this
      // control.
      std::lock_guard lock(stub_.control->mutex);
      stub_.control->run_status = c.status;
    }
    const auto text = run_session(*engine, samples_, "en", {});
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), c.text);
  }
}

TEST_F(EngineHost, APoisonedSessionRunsNothing) {
  auto engine = make_engine();
  engine->session.poison_for_test();
  const auto text = run_session(*engine, samples_, "en", {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "engine session poisoned");
  // The refusal comes before the engine is reached, so the stub has recorded no run.
  EXPECT_TRUE(runs().empty());
}

TEST_F(EngineHost, OneRunAtATimeUsesTheSession) {
  // Slow runs widen the time in which two runs could overlap. Four threads with five runs each
  // make the 20 runs expected below.
  stub_.control->slow_runs = true;
  stub_.control->result.text = "done";
  auto engine = make_engine();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(run_session(*engine, samples_, "en", {}));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs().size(), 20u);
  EXPECT_EQ(stub_.control->most_active_runs.load(), 1);
  // Nobody read the session's result while another run was changing it.
  EXPECT_EQ(stub_.control->reads_during_runs.load(), 0);
}

TEST_F(EngineHost, WarmsUpOnFourGrowingBuffersOfTheSameFaintNoise) {
  auto engine = make_engine({"en"});
  ASSERT_TRUE(warm_up_engine(*engine));
  // The second warm-up repeats the same four lengths, giving 8 runs in all, which is why the loop
  // below indexes the lengths with `i % 4`.
  ASSERT_TRUE(warm_up_engine(*engine));
  const auto seen = runs();
  ASSERT_EQ(seen.size(), 8u);
  const std::size_t lengths[] = {16000, 64000, 160000, 320000};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& run = seen[i];
    ASSERT_EQ(run.samples.size(), lengths[i % 4]);
    EXPECT_EQ(run.language, "en");
    EXPECT_EQ(run.vocabulary, std::vector<std::string>{});
    // The generator restarts for every buffer: each begins like the last.
    EXPECT_TRUE(std::equal(seen[0].samples.begin(), seen[0].samples.end(), run.samples.begin()));
    float loudest = 0.0f;
    for (const float sample : run.samples) loudest = std::max(loudest, std::fabs(sample));
    // The two bounds together pin the peak: no sample passes 0.002, and even the shortest buffer
    // comes within 0.0001 of it.
    EXPECT_LE(loudest, 0.002f);
    EXPECT_GT(loudest, 0.0019f);
  }
  EXPECT_EQ(seen[3].samples, seen[7].samples);
}

TEST_F(EngineHost, AWarmUpStopsAtItsFirstFailedRun) {
  // The second run fails, so the third and fourth buffers are never run and only two runs are
  // recorded.
  script_runs({0, 8, 0, 0});
  auto engine = make_engine();
  const auto took = warm_up_engine(*engine);
  ASSERT_FALSE(took);
  EXPECT_EQ(took.error(), "transcribe failed: backend error: run: backend error (status 8)");
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(EngineHost, TheLastReferenceFreesTheSessionThenTheModel) {
  auto engine = make_engine();
  // A second owner, like a dictation still using the engine. Dropping the first owner must free
  // nothing; dropping the last frees the session before the model it was opened on.
  auto dictation = engine;
  engine.reset();
  EXPECT_TRUE(stub_.control->events.empty());
  dictation.reset();
  EXPECT_EQ(stub_.control->events, (std::vector<std::string>{"session_free", "model_free"}));
}

}  // namespace
}  // namespace wordwhirl
