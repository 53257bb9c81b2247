// One dictation through the worker with recorded cues, engine and insertion:
// the early exits, the order of the events, what reaches the history and the
// statistics, and the settings the worker hands on.

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "capture/capture_stream.h"
#include "config/atomic_write.h"
#include "config/json.h"
#include "hub/history_file.h"
#include "hub/stats_totals.h"
#include "main/dictation_worker.h"
#include "main/hud_bar.h"
#include "main/pilot.h"
#include "platform/headless/headless_shell.h"
#include "platform/headless/virtual_clock.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::TempSettings;

// Half a second of a loud tone at 16 kHz, so trimming keeps it.
Recording speech(double seconds = 0.5, std::uint32_t rate = 16000) {
  Recording recording;
  recording.sample_rate = rate;
  // The default half second at 16000 Hz gives 8000 samples.
  const auto count = static_cast<std::size_t>(seconds * rate);
  for (std::size_t i = 0; i < count; ++i) {
    // A step of 0.2 radians per sample is a tone of about 509 Hz at 16 kHz and about 1528 Hz at 48
    // kHz.
    recording.samples.push_back(0.5f * static_cast<float>(std::sin(static_cast<double>(i) * 0.2)));
  }
  return recording;
}

// What one call of the transcribe port received. Only the number of samples is kept, which is
// enough to see the rate they were resampled to.
struct SeenRun {
  std::size_t samples = 0;
  std::string language;
  std::vector<std::string> vocabulary;
};

// Runs the real worker against recording ports. A test sets `recognised` and `insert_report` to
// choose what the engine and the insertion answer, calls `dictate`, then `let_the_bar_rest`, and
// finally looks at the shell's events and the recorded vectors. The clock is virtual, so the bar's
// delays pass only when a test advances it.
class DictationWorker : public ::testing::Test {
 protected:
  DictationWorker() {
    // Both the Pilot and the fixture hold a sender of this channel, and the fixture keeps the only
    // receiver, so it plays the capture thread.
    auto [tx, rx] = make_channel<CaptureCommand>();
    capture_tx_ = tx;
    capture_rx_ = std::make_unique<Receiver<CaptureCommand>>(std::move(rx));
    shell->state().manage(std::make_shared<Pilot>(tx));
    shell->state().manage<platform::Clock>(clock);
    bar = shell->add_window("bar", false);
    settings.write_config(R"({"hud_idle_hide_s":0})");
    // The recording ports take the mutex for their writes; the tests read the vectors without it,
    // after `dictate` has returned.
    ports.cue = [this](CueKind kind, bool enabled) {
      std::lock_guard lock(mutex_);
      cues.push_back({kind, enabled});
    };
    // Ignores the engine it is given and answers with `recognised`, so the engine only has to
    // exist.
    ports.transcribe = [this](LoadedEngine&, std::span<const float> samples,
                              std::string_view language,
                              const std::vector<std::string>& vocabulary) -> Result<std::string> {
      std::lock_guard lock(mutex_);
      runs.push_back({samples.size(), std::string(language), vocabulary});
      return recognised;
    };
    // The method in the report is the one the worker passed in, so a test that reads it from the
    // hold-ended event sees what really reached this port.
    ports.insert = [this](InsertMethod method, std::string_view text) {
      std::lock_guard lock(mutex_);
      inserted.push_back(std::string(text));
      InsertReport report = insert_report;
      report.method = method;
      return report;
    };
    insert_report.ok = true;
  }

  Pilot& pilot() { return *pilot_of(shell); }
  // Without this call the worker finds no engine and ends with the "still loading" error. Null
  // session handles are enough because the transcribe port never uses the session.
  void load_engine() {
    **pilot().engine.lock() =
        std::make_shared<LoadedEngine>(std::vector<std::string>{"en"}, "/m.gguf", "CPU",
                                       bindings::EngineSession(nullptr, nullptr));
  }

  // Runs one dictation while a stand-in capture thread answers its Stop.
  void dictate(std::uint64_t held_ms, std::optional<CaptureReply> reply,
               InsertMethod method = InsertMethod::ClipboardPaste) {
    // Waits for one command, which must be a Stop. An empty `reply` sends nothing, and the command
    // with its reply sender is destroyed as the thread ends, which the worker sees as a dropped
    // reply. The join below needs that command: a run that sent none would leave this thread
    // waiting, because the fixture's own sender keeps the channel open.
    std::thread capture([this, &reply] {
      auto command = capture_rx_->receive();
      ASSERT_TRUE(command);
      auto* stop = std::get_if<CaptureStop>(&*command);
      ASSERT_NE(stop, nullptr);
      if (reply) (void)stop->reply.send(std::move(*reply));
    });
    run_dictation(ports, capture_tx_, held_ms, shell, method);
    // Joined before returning because the thread holds a reference to `reply`.
    capture.join();
  }

  // Waits for the idle timer and lets it finish.
  void let_the_bar_rest(std::chrono::nanoseconds delay) {
    // The timer must already be asleep when the clock moves; one that started later would count
    // its delay from the new time and never wake. A delay of 0 is for endings that go idle without
    // a timer.
    if (delay.count() > 0) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(delay);
    }
    // Only the last event counts, so an idle phase followed by something else does not end the
    // wait.
    ASSERT_TRUE(shell->wait_for_events([](const auto& events) {
      return !events.empty() && events.back().name == "bar-phase" &&
             events.back().payload.find("\"idle\"") != std::string::npos;
    })) << ::testing::PrintToString(event_names());
  }

  // Event names in order, bar phases as "bar-phase:<phase>".
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& sent : shell->events()) {
      if (sent.name == "bar-phase") {
        names.push_back("bar-phase:" +
                        json_parse(sent.payload).value()["phase"].get<std::string>());
      } else {
        names.push_back(sent.name);
      }
    }
    return names;
  }
  // Reads the latest hold-ended event; at least one must have been sent since the events were last
  // cleared.
  Json hold_ended() const {
    return json_parse(shell->events_named("hold-ended").back().payload).value();
  }
  std::string bar_text_of(const std::string& phase) const {
    for (const auto& sent : shell->events_named("bar-phase")) {
      const Json payload = json_parse(sent.payload).value();
      if (payload["phase"] == phase) return payload.value("text", std::string("<none>"));
    }
    return "<no such phase>";
  }
  std::filesystem::path history() const { return history_path(settings.config()); }

  // Declared first and so destroyed last: the temporary settings outlast the fixture's own
  // references to the shell and the clock.
  TempSettings settings;
  std::shared_ptr<platform::headless::HeadlessShell> shell =
      platform::headless::HeadlessShell::create();
  std::shared_ptr<platform::headless::VirtualClock> clock =
      std::make_shared<platform::headless::VirtualClock>();
  std::shared_ptr<platform::headless::HeadlessWindow> bar;
  DictationPorts ports;
  // Tidied by the worker into "Hello GitHub": the filler goes, the first letter is raised and "git
  // hub" becomes the vocabulary word.
  Result<std::string> recognised = std::string("um hello git hub");
  InsertReport insert_report;
  std::vector<std::pair<CueKind, bool>> cues;
  std::vector<SeenRun> runs;
  std::vector<std::string> inserted;

 private:
  std::mutex mutex_;
  // Starts with the sender of a throwaway channel, which the constructor replaces.
  Sender<CaptureCommand> capture_tx_ = make_channel<CaptureCommand>().first;
  std::unique_ptr<Receiver<CaptureCommand>> capture_rx_;
};

// History and statistics are announced before the bar shows "done", and hold-ended follows it. The
// idle phase comes only once the delay has passed on the clock.
TEST_F(DictationWorker, ADictationRunsTheWholeRoadInOrder) {
  load_engine();
  dictate(800, speech(), InsertMethod::ClipboardPaste);
  let_the_bar_rest(kDoneIdleDelay);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"bar-phase:transcribing", "history-changed", "stats-changed",
                                      "bar-phase:done", "hold-ended", "bar-phase:idle"}));
  EXPECT_EQ(cues, (std::vector<std::pair<CueKind, bool>>{{CueKind::Stop, true}}));
  EXPECT_EQ(inserted, (std::vector<std::string>{"Hello GitHub"}));
  EXPECT_EQ(bar_text_of("done"), "Hello GitHub");
  const Json ended = hold_ended();
  EXPECT_EQ(ended["held_ms"], 800);
  EXPECT_EQ(ended["too_short"], false);
  EXPECT_EQ(ended["text"], "Hello GitHub");
  EXPECT_EQ(ended["report"]["method"], "clipboard-paste");

  const auto rows = read_history_rows(history());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["text"], "Hello GitHub");
  EXPECT_EQ(rows[0]["mode"], "dictate");
  const auto totals = load_totals(settings.folder() / "stats.json");
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->dictations, 1u);
  // "Hello GitHub" is two words, and 8000 samples at 16000 Hz are 0.5 seconds.
  EXPECT_EQ(totals->words, 2u);
  EXPECT_DOUBLE_EQ(totals->audio_secs, 0.5);
  // The key is built from the time stamp and text of the stored row, so statistics and history
  // must agree on both for the row to count as known.
  EXPECT_EQ(totals->keys.count(dedup_key(rows[0]["ts"].get<std::string>(), "Hello GitHub")), 1u);
}

// Both limits must be met, and each value at its limit still passes: 120 ms held with 0.3 s of
// sound goes on. A hold of 119 ms fails despite 5 s of sound, and 0.29 s of sound fails despite a
// hold of 5000 ms.
TEST_F(DictationWorker, TooShortHoldsEndAtOnceWithTheCancelCue) {
  struct Case {
    std::uint64_t held_ms;
    double seconds;
    bool too_short;
  };
  const Case cases[] = {{119, 5.0, true}, {120, 0.3, false}, {5000, 0.29, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_ms);
    shell->clear_events();
    cues.clear();
    dictate(c.held_ms, speech(c.seconds));
    if (c.too_short) {
      let_the_bar_rest(std::chrono::nanoseconds(0));
      // The bar never shows "transcribing" for a short hold.
      EXPECT_EQ(event_names(), (std::vector<std::string>{"hold-ended", "bar-phase:idle"}));
      EXPECT_EQ(hold_ended()["too_short"], true);
      EXPECT_EQ(cues.front().first, CueKind::Cancel);
    } else {
      let_the_bar_rest(kDoneIdleDelay);  // no engine: "model still loading"
      EXPECT_EQ(cues.front().first, CueKind::Stop);
      EXPECT_EQ(hold_ended()["too_short"], false);
    }
  }
  EXPECT_TRUE(runs.empty());
}

// The log gets the technical reason and the bar a short line. One case answers the Stop with an
// error, the other drops the reply; both end before the transcribing phase, with the Cancel cue.
TEST_F(DictationWorker, CaptureFailuresEndWithAMicError) {
  struct Case {
    std::optional<CaptureReply> reply;
    const char* message;
    const char* line;
  };
  std::vector<Case> cases;
  cases.push_back({CaptureReply(fail(kNoMicrophone)), "mic error: no microphone found; ",
                   "No microphone found"});
  cases.push_back(
      {std::nullopt, "mic error: capture thread dropped the reply", "The microphone failed"});
  // Not const, because each case's reply is moved into `dictate`.
  for (auto& c : cases) {
    SCOPED_TRACE(c.message);
    shell->clear_events();
    cues.clear();
    ::testing::internal::CaptureStderr();
    dictate(800, std::move(c.reply));
    let_the_bar_rest(kDoneIdleDelay);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[hotkey] " + std::string(c.message)),
              std::string::npos);
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"bar-phase:error", "hold-ended", "bar-phase:idle"}));
    EXPECT_EQ(bar_text_of("error"), c.line);
    EXPECT_EQ(cues, (std::vector<std::pair<CueKind, bool>>{{CueKind::Cancel, true}}));
  }
}

// A stored engine error wins over download progress, and progress over the general message.
// Percentages are cut to whole numbers, 1234 of 10000 giving 12, and a total of 0 is taken as 1,
// so 7 of 0 reads 700%.
TEST_F(DictationWorker, WithoutAnEngineTheBarSaysWhy) {
  struct Case {
    std::optional<std::string> status;
    std::optional<DownloadProgress> progress;
    const char* message;
  };
  const Case cases[] = {
      {"Speech model is missing.", DownloadProgress{1234, 10000}, "Speech model is missing."},
      {std::nullopt, DownloadProgress{1234, 10000}, "speech model downloading (12%)"},
      {std::nullopt, DownloadProgress{7, 0}, "speech model downloading (700%)"},
      {std::nullopt, std::nullopt, "model still loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    **pilot().engine_error.lock() = c.status;
    **pilot().download_progress.lock() = c.progress;
    EXPECT_EQ(model_not_ready_message(pilot()), c.message);
  }
  // A poisoned lock must not stop the message from being made, nor the dictation that follows from
  // reaching its error phase.
  pilot().engine_error.poison_for_test();
  **pilot().download_progress.lock() = std::nullopt;
  EXPECT_EQ(model_not_ready_message(pilot()), "model still loading");

  dictate(800, speech());
  let_the_bar_rest(kDoneIdleDelay);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"bar-phase:transcribing", "bar-phase:error",
                                                     "hold-ended", "bar-phase:idle"}));
  // The bar words the reason its own way, unlike the "model still loading" that the function
  // returns.
  EXPECT_EQ(bar_text_of("error"), "The model is still loading");
}

// Text that holds nothing but fillers is empty once tidied and ends like silence. The hold-ended
// event is still sent in each case, without a text.
TEST_F(DictationWorker, EngineErrorsAndEmptyTextsEndWithoutHistory) {
  load_engine();
  const std::pair<Result<std::string>, const char*> cases[] = {
      {fail("transcribe failed: out of memory"), "Speech to text failed"},
      {std::string(""), "Nothing heard"},
      {std::string("um uh erm"), "Nothing heard"},
  };
  for (const auto& [result, message] : cases) {
    SCOPED_TRACE(message);
    shell->clear_events();
    recognised = result;
    dictate(800, speech());
    let_the_bar_rest(kDoneIdleDelay);
    EXPECT_EQ(bar_text_of("error"), message);
    EXPECT_TRUE(hold_ended()["text"].is_null() || !hold_ended().contains("text"));
  }
  // Checked after the loop, so it covers all three endings.
  EXPECT_FALSE(std::filesystem::exists(history()));
  EXPECT_TRUE(inserted.empty());
}

// The text was recognised, so it stays in the history and in the hold-ended event even though it
// never reached the target window. The user can still get it back from there.
TEST_F(DictationWorker, AFailedInsertionShowsItsErrorButKeepsTheRecord) {
  load_engine();
  insert_report.ok = false;
  insert_report.error = "clipboard write failed: no owner";
  dictate(800, speech());
  let_the_bar_rest(kDoneIdleDelay);
  EXPECT_EQ(bar_text_of("error"), "Couldn't use the clipboard");
  EXPECT_EQ(hold_ended()["text"], "Hello GitHub");
  EXPECT_EQ(hold_ended()["report"]["ok"], false);
  EXPECT_EQ(read_history_rows(history()).size(), 1u);
}

// The folder makes the write fail. Statistics are then left alone as well, so they never count a
// dictation that the history lacks, while the text is still inserted.
TEST_F(DictationWorker, AnUnwritableHistoryStillInsertsAndSendsNoPageEvents) {
  load_engine();
  std::filesystem::create_directory(history());  // a folder where the file should be
  dictate(800, speech());
  let_the_bar_rest(kDoneIdleDelay);
  EXPECT_EQ(event_names(), (std::vector<std::string>{"bar-phase:transcribing", "bar-phase:done",
                                                     "hold-ended", "bar-phase:idle"}));
  EXPECT_EQ(inserted.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(settings.folder() / "stats.json"));
}

// The row is already in the history when the statistics fail to load, so only "stats-changed" is
// missing from the events.
TEST_F(DictationWorker, ABrokenStatsFileStillSendsTheHistory) {
  load_engine();
  TempSettings::write_file(settings.folder() / "stats.json", "{broken");
  dictate(800, speech());
  let_the_bar_rest(kDoneIdleDelay);
  EXPECT_EQ(event_names(),
            (std::vector<std::string>{"bar-phase:transcribing", "history-changed", "bar-phase:done",
                                      "hold-ended", "bar-phase:idle"}));
}

// The settings written here lack their closing brace and cannot be parsed. The worker must then
// leave the history at its full length, since cutting by a default limit would lose rows for good.
TEST_F(DictationWorker, AnUnreadableSettingsFileNeverCutsTheHistory) {
  load_engine();
  std::string long_history;
  for (int i = 0; i < 300; ++i)
    long_history +=
        history_entry_line({"2026-03-05T10:00:00Z", "old " + std::to_string(i), 1}) + "\n";
  TempSettings::write_file(history(), long_history);
  // The user's limit of 1000 cannot be read while the file is broken; the
  // default of 200 must not cut the history meanwhile.
  settings.write_config(R"({"history_max": 1000, "hud_idle_hide_s": 0)");
  dictate(800, speech());
  let_the_bar_rest(kDoneIdleDelay);
  // 300 old rows and the new one, with none cut.
  EXPECT_EQ(read_history_rows(history()).size(), 301u);
  // The bar's timer, with the default hide delay of the unreadable file.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Lets the hide timer run out; left asleep, it would satisfy the wait for a sleeper in the next
  // `let_the_bar_rest` before the new idle timer had started.
  clock->advance(std::chrono::seconds(8));
  // Readable again: the limit applies.
  ASSERT_TRUE(
      write_json_atomic(settings.config(), R"({"history_max": 100, "hud_idle_hide_s": 0})"));
  dictate(800, speech());
  let_the_bar_rest(kDoneIdleDelay);
  // The 301 rows and the new one make 302, cut to the limit of 100.
  EXPECT_EQ(read_history_rows(history()).size(), 100u);
}

// Wrong types fall back one setting at a time: the language 7 becomes "en", the rate -1 gives 16
// kHz and the cue setting "no" counts as on. An empty language is kept as it is. In the
// vocabulary, entries that are not strings are dropped, and a value that is no list gives an empty
// one, not the default words.
TEST_F(DictationWorker, HandsTheEngineTheSettingsOfTheSnapshot) {
  load_engine();
  struct Case {
    const char* settings;
    const char* language;
    std::vector<std::string> vocabulary;
    std::size_t samples;  // 0.5 s at 48 kHz, resampled
    bool cues_on;
  };
  const Case cases[] = {
      {R"({"hud_idle_hide_s":0})", "en", {"GitHub", "PyTorch"}, 8000, true},
      {R"({"hud_idle_hide_s":0,"language":"","vocabulary":["A",3,"B"],"samplerate":8000,"sound_cues":false})",
       "",
       {"A", "B"},
       4000,
       false},
      {R"({"hud_idle_hide_s":0,"language":7,"vocabulary":"x","samplerate":-1,"sound_cues":"no"})",
       "en",
       {},
       8000,
       true},
      {R"({"hud_idle_hide_s":0,"vocabulary":["Smith, Jones","","C"]})",
       "en",
       {"Smith, Jones", "", "C"},
       8000,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    // Replaced whole: the idle timer of the last case may be reading it.
    ASSERT_TRUE(write_json_atomic(settings.config(), c.settings));
    runs.clear();
    cues.clear();
    // Half a second at 48 kHz is 24000 samples, which become 8000 at 16 kHz and 4000 at 8 kHz.
    dictate(800, speech(0.5, 48000));
    let_the_bar_rest(kDoneIdleDelay);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].language, c.language);
    EXPECT_EQ(runs[0].vocabulary, c.vocabulary);
    // The margin of 2 leaves room for rounding at the ends of the resampled sound.
    EXPECT_NEAR(static_cast<double>(runs[0].samples), static_cast<double>(c.samples), 2.0);
    EXPECT_EQ(cues.front().second, c.cues_on);
  }
}

}  // namespace
}  // namespace wordwhirl
