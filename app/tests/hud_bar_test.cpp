// The heads-up bar: its settings, payloads, the short lines it says about
// failures, showing and hiding, and the idle timer driven on a virtual
// clock.

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "bar_fixture.h"
#include "base/utf8.h"
#include "capture/capture_stream.h"
#include "main/bar_line.h"
#include "main/hud_bar.h"
#include "main/model_bootstrap.h"

namespace wordwhirl {
namespace {

using namespace std::chrono_literals;
using testing::BarFixture;

// One bad value does not spoil the others. For the seconds the way the number is written counts:
// 3.0 and 1e1 are whole in value but fall back to 8 because they have a fraction or an exponent.
// The upper limit is the largest unsigned 64-bit number, 18446744073709551615; one more falls back
// to 8.
TEST(HudSettings, FallBackPerValue) {
  const struct {
    const char* settings;
    // Order of the values: hud, hud_idle_visible, hud_idle_hide_s.
    HudSettings expected;
  } cases[] = {
      {"{}", {true, true, 8}},
      {R"({"hud": false, "hud_idle_visible": false, "hud_idle_hide_s": 0})", {false, false, 0}},
      {R"({"hud": "no", "hud_idle_visible": 0})", {true, true, 8}},
      {R"({"hud_idle_hide_s": 12})", {true, true, 12}},
      {R"({"hud_idle_hide_s": 2.5})", {true, true, 8}},
      {R"({"hud_idle_hide_s": 3.0})", {true, true, 8}},
      {R"({"hud_idle_hide_s": 1e1})", {true, true, 8}},
      {R"({"hud_idle_hide_s": -1})", {true, true, 8}},
      {R"({"hud_idle_hide_s": "5"})", {true, true, 8}},
      {R"({"hud_idle_hide_s": 18446744073709551615})", {true, true, 18446744073709551615ull}},
      {R"({"hud_idle_hide_s": 18446744073709551616})", {true, true, 8}},
  };
  for (const auto& c : cases) {
    HudSettings hud = hud_settings_from(json_parse(c.settings).value());
    EXPECT_EQ(hud.hud, c.expected.hud) << c.settings;
    EXPECT_EQ(hud.hud_idle_visible, c.expected.hud_idle_visible) << c.settings;
    EXPECT_EQ(hud.hud_idle_hide_s, c.expected.hud_idle_hide_s) << c.settings;
  }
}

TEST(HudSettings, AnUnreadableFileGivesTheDefaults) {
  testing::TempSettings settings;
  // A file that does not parse gives the same values as an empty object, so broken settings leave
  // the bar showing.
  settings.write_config("{broken");
  HudSettings hud = hud_settings_read();
  EXPECT_TRUE(hud.hud);
  EXPECT_TRUE(hud.hud_idle_visible);
  EXPECT_EQ(hud.hud_idle_hide_s, 8u);
}

// A missing text leaves the key out, while an empty text is still written as "". Levels use the
// fewest digits that read back as the same float, so 0.1f is 0.1 and not 0.100000001. JSON has no
// NaN or infinity, so these become null.
TEST(BarPayloads, PhaseLeavesOutAMissingTextAndLevelIsShortest) {
  const struct {
    std::string written;
    const char* expected;
  } cases[] = {
      {bar_phase_to_json(BarPhase::Idle, std::nullopt), R"({"phase":"idle"})"},
      {bar_phase_to_json(BarPhase::Recording, std::nullopt), R"({"phase":"recording"})"},
      {bar_phase_to_json(BarPhase::Transcribing, std::nullopt), R"({"phase":"transcribing"})"},
      {bar_phase_to_json(BarPhase::Done, "Hello \"you\""),
       R"({"phase":"done","text":"Hello \"you\""})"},
      {bar_phase_to_json(BarPhase::Error, "F9 is in use by another app"),
       R"({"phase":"error","text":"F9 is in use by another app"})"},
      {bar_phase_to_json(BarPhase::Done, ""), R"({"phase":"done","text":""})"},
      {bar_level_to_json(0.25f), R"({"level":0.25})"},
      {bar_level_to_json(0.1f), R"({"level":0.1})"},
      {bar_level_to_json(0.0f), R"({"level":0})"},
      {bar_level_to_json(1.0f), R"({"level":1})"},
      {bar_level_to_json(0.33333334f), R"({"level":0.33333334})"},
      {bar_level_to_json(std::numeric_limits<float>::quiet_NaN()), R"({"level":null})"},
      {bar_level_to_json(std::numeric_limits<float>::infinity()), R"({"level":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

using BarPhaseTest = BarFixture;

// The rows share one bar, so they also test the changes between shown and hidden: the third hides
// a visible bar and the last shows a hidden one again. Switching hud off wins over the phase,
// while hud_idle_visible matters to Idle and not to Done.
TEST_F(BarPhaseTest, ShowsOrHidesTheBarAsTheSettingsSay) {
  const struct {
    const char* settings;
    BarPhase phase;
    bool visible;
  } cases[] = {
      {"{}", BarPhase::Idle, true},
      {"{}", BarPhase::Recording, true},
      {R"({"hud": false})", BarPhase::Recording, false},
      {R"({"hud": false})", BarPhase::Idle, false},
      {R"({"hud_idle_visible": false})", BarPhase::Idle, false},
      {R"({"hud_idle_visible": false})", BarPhase::Done, true},
  };
  // Runs on over all rows, because each emitted phase takes the next generation even when the bar
  // stays hidden.
  std::uint64_t expected_generation = 0;
  for (const auto& c : cases) {
    settings.write_config(c.settings);
    // Drops the previous row's event, so that exactly one is expected below.
    shell->clear_events();
    EXPECT_EQ(emit_bar_phase(shell, c.phase), ++expected_generation);
    EXPECT_EQ(bar->visible(), c.visible) << c.settings << " " << bar_phase_name(c.phase);
    auto sent = shell->events();
    ASSERT_EQ(sent.size(), 1u) << "the event is sent also when the bar is hidden";
    EXPECT_EQ(sent[0].window, std::optional<std::string>("bar"));
    EXPECT_EQ(sent[0].name, "bar-phase");
  }
}

TEST_F(BarPhaseTest, WithoutABarWindowTheEventStillGoesAndTheGenerationMoves) {
  // A second shell with its own pilot and no bar window. The new pilot counts generations from the
  // beginning, hence 1 and 2 below.
  auto other = platform::headless::HeadlessShell::create();
  auto [sender, receiver] = make_channel<CaptureCommand>();
  other->state().manage(std::make_shared<Pilot>(sender));
  EXPECT_EQ(emit_bar_phase(other, BarPhase::Recording), 1u);
  EXPECT_EQ(emit_bar_phase(other, BarPhase::Idle), 2u);
  EXPECT_EQ(other->events_named("bar-phase").size(), 2u);
}

TEST_F(BarPhaseTest, APoisonedGenerationIsUsedAllTheSame) {
  // Unlike the hold lock, whose poisoning makes key events do nothing, this counter goes on from
  // the value it holds, so the bar can still report.
  pilot().bar_generation.poison_for_test();
  EXPECT_EQ(emit_bar_phase(shell, BarPhase::Recording), 1u);
  EXPECT_TRUE(bar->visible());
}

TEST_F(BarPhaseTest, LevelGoesToTheBarWithoutShowingIt) {
  ASSERT_TRUE(emit_bar_level(shell, 0.5f).ok());
  auto sent = shell->events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].window, std::optional<std::string>("bar"));
  EXPECT_EQ(sent[0].name, "bar-level");
  EXPECT_EQ(sent[0].payload, R"({"level":0.5})");
  // A level neither shows the bar nor takes a generation. If it moved the counter, a level would
  // make a waiting idle timer believe a newer phase had come.
  EXPECT_FALSE(bar->visible());
  EXPECT_EQ(generation(), 0u);
}

TEST_F(BarPhaseTest, PhasesFromTwoThreadsArriveInGenerationOrder) {
  // Records which text was sent under which number, to be compared with the order of arrival.
  std::map<std::uint64_t, std::string> text_of_generation;
  std::mutex mutex;
  auto emitter = [&](char who) {
    for (int i = 0; i < 50; ++i) {
      std::string text = std::string(1, who) + std::to_string(i);
      std::uint64_t generation = emit_bar_phase(shell, BarPhase::Done, text);
      // The emit runs outside the test's own mutex. Inside it, the two threads would take turns
      // and the order would hold without any help from the code under test.
      std::lock_guard lock(mutex);
      text_of_generation[generation] = text;
    }
  };
  std::thread a(emitter, 'a');
  std::thread b(emitter, 'b');
  a.join();
  b.join();
  auto sent = shell->events_named("bar-phase");
  ASSERT_EQ(sent.size(), 100u);
  for (std::uint64_t g = 1; g <= 100; ++g) {
    // Generation g must be event g - 1, so 1 is the first one sent. That needs the number to be
    // taken and the event to be sent as one step; otherwise one thread could take 7, the other
    // take 8, and 8 arrive first.
    EXPECT_EQ(json_parse(sent[g - 1].payload).value()["text"], text_of_generation[g]) << g;
  }
}

// The rows run from internal messages to sentences meant for the user. "speech model downloading
// (12%)" keeps its number and becomes "Model download at 12%". Text after the first sentence is
// cut, so "Speech is off. Open Wordwhirl to turn it on." becomes "Speech is off". A sentence too
// long for the bar gives way to the fallback.
TEST(BarLine, EveryFailureIsOneShortSentenceWithACapital) {
  struct Case {
    std::string message;
    // What the line becomes when the message yields nothing better; it depends on which part of
    // the program failed.
    const char* fallback;
    const char* line;
  };
  const Case cases[] = {
      {"mic error: " + std::string(kNoMicrophone), kDictationFailedLine, "No microphone found"},
      {"mic error: the microphone stopped (device lost); check it is plugged in",
       kDictationFailedLine, "The microphone stopped"},
      {"mic error: capture thread dropped the reply", kDictationFailedLine,
       "The microphone failed"},
      {"mic error: stream play: device busy", kDictationFailedLine, "The microphone failed"},
      {"speech model downloading (12%)", kDictationFailedLine, "Model download at 12%"},
      {"speech model downloading (100%)", kDictationFailedLine, "Model download at 100%"},
      {"model still loading", kDictationFailedLine, "The model is still loading"},
      {"transcribe failed: out of memory", kDictationFailedLine, "Speech to text failed"},
      {"engine session poisoned", kDictationFailedLine, "Speech to text failed"},
      {"nothing heard", kDictationFailedLine, "Nothing heard"},
      // The speech model's user messages, as the bootstrap words them.
      {plain_engine_error("download checksum mismatch"), kModelFailedLine,
       "The download was damaged"},
      {plain_engine_error("could not reach the model download (are you offline?): refused"),
       kModelFailedLine, "Couldn't download the model"},
      {plain_engine_error("the model download stopped at 3 of 9 bytes"), kModelFailedLine,
       "The download stopped"},
      {plain_engine_error("could not write /m/x.part: disk is full"), kModelFailedLine,
       "Couldn't save the model"},
      {plain_engine_error("could not load /m/x.gguf: bad file"), kModelFailedLine,
       "The model didn't start"},
      {plain_engine_error("model not found"), kModelFailedLine, "The model file is missing"},
      {plain_engine_error("something new"), kModelFailedLine, "The model didn't start"},
      {"Wordwhirl can't download its speech model: this build names no digest to check the file "
       "against. Place parakeet.gguf in /home/u/.local/share/Wordwhirl/models, then press Retry "
       "in the Wordwhirl window.",
       kModelFailedLine, "Place the model file"},
      // What an insertion reports.
      {"the focused window did not fetch the pasted text within 1 s; the text was left on the "
       "clipboard",
       kTypingFailedLine, "Text left on the clipboard"},
      {"clipboard write failed: no owner", kTypingFailedLine, "Couldn't use the clipboard"},
      {"paste modifier press failed: BadValue", kTypingFailedLine, "Couldn't paste the text"},
      {"v click failed: BadValue", kTypingFailedLine, "Couldn't paste the text"},
      {"typist.key failed at char 3 ('x'): BadValue", kTypingFailedLine, "Couldn't type the text"},
      {"cannot open the display", kTypingFailedLine, "Couldn't type the text"},
      {"", kTypingFailedLine, "Couldn't type the text"},
      // A sentence written for the user keeps its first sentence when it fits.
      {"F24 is in use by another app", kDictationFailedLine, "F24 is in use by another app"},
      {"Speech is off. Open Wordwhirl to turn it on.", kDictationFailedLine, "Speech is off"},
      {"This sentence written for the user runs on far too long for the bar.", kDictationFailedLine,
       kDictationFailedLine},
  };
  for (const auto& c : cases) {
    // Adds the message to the output of a failure in this round, since the checks below do not
    // print it themselves.
    SCOPED_TRACE(c.message);
    const std::string line = bar_line(c.message, c.fallback);
    EXPECT_EQ(line, c.line);
    // The limit counts decoded characters and not bytes, so a letter of several bytes counts once.
    EXPECT_LE(utf8_decode(line).size(), kBarLineMost);
    // Must be an ASSERT: the next two checks read the first and last character, which an empty
    // line does not have.
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(line[0] >= 'A' && line[0] <= 'Z');
    EXPECT_NE(line.back(), '.');
  }
}

TEST_F(BarPhaseTest, AMicrophoneThatCannotStartSaysSoAtOnce) {
  emit_bar_phase(shell, BarPhase::Recording);
  // Calls the capture side's port directly, without a key press or a capture thread.
  capture_bar_ports().start_failed(shell, kNoMicrophone);
  auto sent = shell->events_named("bar-phase");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].payload, R"({"phase":"error","text":"No microphone found"})");
  EXPECT_TRUE(bar->visible());
  EXPECT_EQ(clock->sleeps().size(), 0u) << "the key is still down: no idle timer yet";
}

TEST_F(BarPhaseTest, AMendedErrorTurnsIdleUnlessANewerPhaseCame) {
  const std::uint64_t taken =
      emit_bar_phase(shell, BarPhase::Error, std::string("F9 is in use by another app"));
  // There is no delay before idle here. By the time a sleeper is seen, the idle phase is out and
  // the timer is waiting to hide the bar.
  end_mended_error(shell, taken);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(phases(), (std::vector<std::string>{"error", "idle"}));
  clock->advance(8s);
  // Waits until the first timer has finished sleeping, so that it does not disturb the second
  // half.
  ASSERT_TRUE(clock->wait_for_sleepers(0));

  const std::uint64_t failed =
      emit_bar_phase(shell, BarPhase::Error, std::string("Couldn't download the model"));
  // The recording takes a newer generation than the one kept in failed, so ending that error must
  // not turn the bar idle under a running recording.
  emit_bar_phase(shell, BarPhase::Recording);
  end_mended_error(shell, failed);
  // A real pause, because there is no event to wait for when nothing should happen. It gives a
  // wrongly sent idle phase time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(phases(), (std::vector<std::string>{"error", "idle", "error", "recording"}));
}

using IdleTimerTest = BarFixture;

TEST_F(IdleTimerTest, DoneTurnsIdleAfterTheDelayAndHidesLater) {
  std::uint64_t done = emit_bar_phase(shell, BarPhase::Done, std::string("Hello"));
  // The timer blocks while it sleeps, so it runs on its own thread and the test moves the virtual
  // clock. Each advance must wait for a sleeper first, or the time would pass before the sleep
  // begins.
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, kDoneIdleDelay, done});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(phases(), (std::vector<std::string>{"done"}));
  clock->advance(kDoneIdleDelay);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Idle is sent between the two sleeps, so it is already there when the timer is found sleeping
  // for the second time.
  EXPECT_EQ(phases(), (std::vector<std::string>{"done", "idle"}));
  EXPECT_TRUE(bar->visible());
  clock->advance(8s);
  timer.join();
  EXPECT_FALSE(bar->visible());
  // The two sleeps are the delay after Done, 2200 ms, and the default hide time, 8 s.
  EXPECT_EQ(clock->sleeps(), (std::vector<platform::Clock::Duration>{2200ms, 8s}));
}

TEST_F(IdleTimerTest, ARecordingDuringTheDelayWins) {
  std::uint64_t done = emit_bar_phase(shell, BarPhase::Done, std::string("Hello"));
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, kDoneIdleDelay, done});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  emit_bar_phase(shell, BarPhase::Recording);
  // 1 s and 1200 ms make up the 2200 ms delay. The timer wakes to find a newer generation than its
  // own and ends without an idle phase and without a second sleep.
  clock->advance(1200ms);
  timer.join();
  EXPECT_EQ(phases(), (std::vector<std::string>{"done", "recording"}));
  EXPECT_TRUE(bar->visible());
  EXPECT_EQ(clock->sleeps().size(), 1u);
}

TEST_F(IdleTimerTest, ARecordingWhileIdleKeepsTheBarVisible) {
  std::uint64_t done = emit_bar_phase(shell, BarPhase::Done, std::string("Hello"));
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, kDoneIdleDelay, done});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(kDoneIdleDelay);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);
  // Comes 5 s into the 8 s hide delay. Idle has taken a generation of its own by then, so the hide
  // has to be checked against that one: against Done's it would look stale even with no recording.
  emit_bar_phase(shell, BarPhase::Recording);
  clock->advance(3s);
  timer.join();
  EXPECT_EQ(phases(), (std::vector<std::string>{"done", "idle", "recording"}));
  EXPECT_TRUE(bar->visible());
}

TEST_F(IdleTimerTest, ZeroHideSecondsKeepsTheIdleBarShowing) {
  settings.write_config(R"({"hud_idle_hide_s": 0})");
  // A zero delay needs no advance of the clock, so the join returns by itself.
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, 0ns, generation()});
  timer.join();
  EXPECT_EQ(phases(), (std::vector<std::string>{"idle"}));
  EXPECT_TRUE(bar->visible());
  // The zero delay is still recorded as a sleep, but no hide sleep follows it: 0 seconds means
  // never hide, not hide at once.
  EXPECT_EQ(clock->sleeps(), (std::vector<platform::Clock::Duration>{0ns}));
}

TEST_F(IdleTimerTest, IdleHiddenAtOnceWhenIdleIsNotVisible) {
  settings.write_config(R"({"hud_idle_visible": false})");
  emit_bar_phase(shell, BarPhase::Done, std::string("x"));
  ASSERT_TRUE(bar->visible());
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, 0ns, generation()});
  // The timer takes its hide sleep even though the idle phase has already hidden the bar, so the
  // clock must still move 8 s before the join can return.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(bar->visible());
  clock->advance(8s);
  timer.join();
  EXPECT_FALSE(bar->visible());
}

TEST_F(IdleTimerTest, AHugeHideDelayIsSleptNotSkipped) {
  settings.write_config(R"({"hud_idle_hide_s": 18446744073709551615})");
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, 0ns, generation()});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_TRUE(bar->visible());
  // Index 0 is the zero delay before idle, index 1 the hide delay. That many seconds is far beyond
  // what a 64-bit count of nanoseconds holds, about 292 years, and a plain conversion would wrap
  // to an unrelated and perhaps short time. The check asks for at least 100 years.
  const auto asked = clock->sleeps().at(1);
  EXPECT_GE(asked, std::chrono::hours(24 * 365 * 100));
  clock->advance(asked);
  timer.join();
  EXPECT_FALSE(bar->visible());
}

TEST_F(IdleTimerTest, ATooShortRecordingTurnsIdleAtOnceOnTheCurrentGeneration) {
  emit_bar_phase(shell, BarPhase::Recording);
  // Takes the current generation, that of the recording phase itself, because a recording that was
  // too short sends no phase in between.
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, 0ns, generation()});
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(phases(), (std::vector<std::string>{"recording", "idle"}));
  clock->advance(8s);
  timer.join();
  EXPECT_FALSE(bar->visible());
}

TEST_F(IdleTimerTest, AStaleGenerationDoesNothing) {
  emit_bar_phase(shell, BarPhase::Error, std::string("F9 is in use by another app"));
  // The error has generation 1, so 0 is out of date. The timer ends without touching the bar even
  // though its delay is zero.
  std::thread timer(hud_idle_timer, IdleTimerRequest{shell, 0ns, 0});
  timer.join();
  EXPECT_EQ(phases(), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(bar->visible());
}

}  // namespace
}  // namespace wordwhirl
