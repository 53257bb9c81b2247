// The events to the pages: exact payloads and where each one goes.

#include <gtest/gtest.h>

#include "main/events.h"
#include "platform/headless/headless_shell.h"

namespace wordwhirl {
namespace {

// Compares event payloads character by character with the JSON expected, then sends events through
// a headless shell and reads back what it recorded. Two sample insert reports, one failed and one
// successful, feed the payload table. The emitter tests use the shell's list of sent events, and a
// scripted failure shows which emitter hands the error back.
InsertReport failed_paste() {
  InsertReport report;
  report.method = InsertMethod::ClipboardPaste;
  report.ok = false;
  report.elapsed_ms = 12;
  report.chars = 5;
  report.error = "clipboard busy";
  return report;
}

// Leaves `method` at its default, which the payloads write as "typist-text", and leaves `error`
// unset, which they write as null.
InsertReport typed() {
  InsertReport report;
  report.ok = true;
  report.elapsed_ms = 3;
  report.chars = 2;
  return report;
}

TEST(EventPayloads, AreCompactWithKeysInOrder) {
  HistoryView view;
  // The inner quotes in the raw text must come out escaped in the JSON.
  view.rows.push_back({"raw \"one\"", "quote", "meta"});
  view.words_line = "2 words";
  view.saved_line = "café";
  std::string history;
  history_view_to_json(view, history);

  // Strings are compared, not parsed values, so key order and spacing count. A missing report is
  // written as null, while a missing text leaves out its key: the 80 ms hold ends with
  // "report":null. Some literals use the `j` delimiter because "typist.text()" puts a closing
  // bracket next to a quote, which would end a plain raw string early.
  const struct {
    std::string written;
    std::string expected;
  } cases[] = {
      {hold_started_payload(), R"({"at_ms":0})"},
      {hold_ended_payload(80, true, std::nullopt, std::nullopt),
       R"({"held_ms":80,"too_short":true,"report":null})"},
      {hold_ended_payload(1500, false, std::nullopt, std::nullopt),
       R"({"held_ms":1500,"too_short":false,"report":null})"},
      {hold_ended_payload(900, false, failed_paste(), std::string("Hello")),
       R"({"held_ms":900,"too_short":false,"report":{"method":"clipboard-paste","label":"clipboard + Ctrl+V",)"
       R"("ok":false,"elapsed_ms":12,"chars":5,"error":"clipboard busy"},"text":"Hello"})"},
      {hold_ended_payload(900, false, typed(), std::string("Hi\n日本")),
       R"j({"held_ms":900,"too_short":false,"report":{"method":"typist-text","label":"typist.text()",)j"
       R"("ok":true,"elapsed_ms":3,"chars":2,"error":null},"text":"Hi\n日本"})"},
      {history, R"({"rows":[{"rawText":"raw \"one\"","quote":"quote","meta":"meta"}],)"
                R"("wordsLine":"2 words","savedLine":"café"})"},
      {update_progress_payload(4096, std::nullopt), R"({"got":4096,"total":null})"},
      {update_progress_payload(4096, 10000), R"({"got":4096,"total":10000})"},
      {probe_step_payload(2, 4, typed()),
       R"j({"index":2,"total":4,"report":{"method":"typist-text","label":"typist.text()",)j"
       R"("ok":true,"elapsed_ms":3,"chars":2,"error":null}})"},
      {probe_done_payload(), "null"},
      {config_changed_payload(Json::object({{"hud", false}, {"theme", "brindle"}})),
       R"({"hud":false,"theme":"brindle"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

TEST(EventPayloads, EmptyHistoryHasAnEmptyRowList) {
  std::string out;
  history_view_to_json(HistoryView{}, out);
  // With no rows the key still holds a list, so a page can loop over it without a null check.
  EXPECT_EQ(out, R"({"rows":[],"wordsLine":"","savedLine":""})");
}

TEST(EventEmitters, SendToEveryWindow) {
  auto shell = platform::headless::HeadlessShell::create();
  emit_hold_ended(shell, 80, true, std::nullopt, std::nullopt);
  ASSERT_TRUE(emit_history_changed(shell, event::kHistoryChanged, HistoryView{}).ok());
  ASSERT_TRUE(emit_stats_changed(shell, StatsView{}).ok());
  auto events = shell->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "hold-ended");
  EXPECT_EQ(events[1].name, "history-changed");
  EXPECT_EQ(events[2].name, "stats-changed");
  // An empty `window` marks an event sent to every window and not to a single one.
  for (const auto& sent : events) EXPECT_EQ(sent.window, std::nullopt) << sent.name;
  // A default view still writes every key, with zeros, empty strings and false.
  EXPECT_EQ(events[2].payload,
            R"({"words":0,"wordsLabel":"","dictations":0,"dictationsLabel":"","spokenLabel":"",)"
            R"("spokenNote":"","savedLabel":"","savedNote":"","daysUsed":0,"currentStreak":0,)"
            R"("longestStreak":0,"streakLabel":"","firstDay":"","imported":false})");
}

TEST(EventEmitters, AFailedSendIsReturnedOrDropped) {
  auto shell = platform::headless::HeadlessShell::create();
  shell->fail_emits("the page is gone");
  // This emitter gives the caller no result to check, so the failed send is simply dropped. The
  // next one returns the shell's own text unchanged.
  emit_hold_ended(shell, 80, true, std::nullopt, std::nullopt);
  auto sent = emit_stats_changed(shell, StatsView{});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "the page is gone");
  EXPECT_TRUE(shell->events().empty());
}

TEST(EventNames, TheCatalogueIsAcceptedByTheShell) {
  for (const char* name :
       {event::kConfigChanged, event::kHoldStarted, event::kHoldEnded, event::kHistoryChanged,
        event::kStatsChanged, event::kUpdateProgress, event::kProbeStep, event::kProbeDone,
        event::kBarPhase, event::kBarLevel}) {
    EXPECT_TRUE(platform::is_valid_event_name(name)) << name;
  }
  // An empty name, a space, a dot and a non-ASCII letter are each enough for a refusal, so a new
  // event name must avoid them.
  for (const char* name : {"", "bar phase", "bar.phase", "ü"}) {
    EXPECT_FALSE(platform::is_valid_event_name(name)) << name;
  }
}

}  // namespace
}  // namespace wordwhirl
