// The import of older history: which files are read, how rows are counted
// once and merged in time order, and the first-run import.

#include <stdlib.h>

#include <gtest/gtest.h>

#include "config/json.h"
#include "history_time_zone.h"
#include "hub/history_file.h"
#include "hub/history_import.h"
#include "hub/stats_totals.h"
#include "main/commands_history.h"
#include "main/pilot.h"
#include "platform/headless/headless_shell.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::ScopedTimeZone;
using testing::TempSettings;

// Puts the text in without escaping, so it must hold no quotes or backslashes. extra follows the
// last value and has to begin with a comma. The closing newline lets rows be joined with +.
std::string row(const std::string& ts, const std::string& text, const std::string& extra = "") {
  return "{\"ts\":\"" + ts + "\",\"mode\":\"dictate\",\"text\":\"" + text + "\",\"ms\":10" + extra +
         "}\n";
}

class HistoryImport : public ::testing::Test {
 protected:
  // The variable belongs to the whole process, so it is removed here to keep one test's sources
  // out of the next.
  ~HistoryImport() override { ::unsetenv("BRINDLE_IMPORT"); }

  std::filesystem::path history() const { return history_path(settings.config()); }
  std::filesystem::path stats() const { return settings.folder() / "stats.json"; }
  std::filesystem::path source(const std::string& name, const std::string& bytes) const {
    // The sources lie beside the settings in the temporary folder. An absolute path comes back,
    // ready to be joined into the list.
    const auto path = settings.folder() / name;
    TempSettings::write_file(path, bytes);
    return path;
  }
  // The last argument lets a new value replace an earlier one.
  void sources(const std::string& value) const { ::setenv("BRINDLE_IMPORT", value.c_str(), 1); }
  Totals totals() const { return load_totals(stats()).value(); }
  std::vector<std::string> history_texts() const {
    std::vector<std::string> texts;
    for (const auto& r : read_history_rows(history())) texts.push_back(history_row_fields(r).text);
    return texts;
  }

  // Fixes the time zone, so that the results do not depend on the machine the tests run on.
  ScopedTimeZone utc{"UTC"};
  TempSettings settings;
};

TEST_F(HistoryImport, SplitsTheListAtSemicolons) {
  // Spaces around a path are trimmed, and entries that are then empty are dropped, both the one
  // between the double semicolon and the one at the end.
  const auto paths = split_import_list(" /a/one.jsonl ;; /b/two.jsonl;  ");
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0], "/a/one.jsonl");
  EXPECT_EQ(paths[1], "/b/two.jsonl");
  EXPECT_TRUE(legacy_history_paths().empty());
}

TEST_F(HistoryImport, WithoutSourcesCountsTheCurrentHistoryAndMarksTheImport) {
  const std::string current = row("2026-03-05T10:00:00Z", "already here");
  TempSettings::write_file(history(), current);
  const auto report = import_history();
  ASSERT_TRUE(report) << report.error();
  // One check for four counts: the sum is 0 only when none of them counted anything.
  EXPECT_EQ(report->files + report->found + report->imported + report->duplicates, 0u);
  // The rows already in the history go into the totals even when there is nothing to import.
  EXPECT_EQ(totals().dictations, 1u);
  EXPECT_TRUE(totals().imported);
  EXPECT_EQ(TempSettings::read_file(history()), current);
}

TEST_F(HistoryImport, SelectsEachExistingFileOnceAndNeverTheCurrentHistory) {
  TempSettings::write_file(history(), row("2026-03-05T10:00:00Z", "current"));
  const auto old = source("old.jsonl", row("2026-03-01T10:00:00Z", "older"));
  // The folder has to exist for the path through sub/.. below to lead back to old.jsonl.
  std::filesystem::create_directory(settings.folder() / "sub");
  // Five entries, one of them usable: the file, the same file by a detour, the current history, a
  // missing file and a folder. Counting the detour would double the rows, and reading the current
  // history would import it into itself.
  sources(old.string() + ";" + (settings.folder() / "sub" / ".." / "old.jsonl").string() + ";" +
          history().string() + ";" + (settings.folder() / "missing.jsonl").string() + ";" +
          (settings.folder() / "sub").string());
  const auto report = import_history();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->files, 1u);
  EXPECT_EQ(report->found, 1u);
  EXPECT_EQ(report->imported, 1u);
  EXPECT_EQ(history_texts(), (std::vector<std::string>{"older", "current"}));
}

TEST_F(HistoryImport, CountsEveryDictationOnceAcrossFilesAndRuns) {
  TempSettings::write_file(history(), "");
  // a.jsonl gives three rows: the blank text and the broken line are not counted as found. With
  // two from b.jsonl that makes 5. The second "only a" differs just in ms and is a duplicate, as
  // is the repeated "shared" of the 1st. The "shared" of the 4th has another time and counts as
  // new, which gives 3 imported and 2 duplicates.
  const auto a = source(
      "a.jsonl", row("2026-03-01T10:00:00Z", "shared") + row("2026-03-02T10:00:00Z", "only a") +
                     "{\"ts\":\"2026-03-02T10:00:00Z\",\"text\":\"only a\",\"ms\":99}\n" +
                     row("2026-03-03T10:00:00Z", "   ") + "not json\n");
  const auto b = source(
      "b.jsonl", row("2026-03-01T10:00:00Z", "shared") + row("2026-03-04T10:00:00Z", "shared"));
  sources(a.string() + ";" + b.string());
  const auto first = import_history();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->files, 2u);
  EXPECT_EQ(first->found, 5u);
  EXPECT_EQ(first->imported, 3u);  // shared on the 1st, only a, shared on the 4th
  EXPECT_EQ(first->duplicates, 2u);
  EXPECT_EQ(history_texts(), (std::vector<std::string>{"shared", "only a", "shared"}));
  EXPECT_EQ(totals().dictations, 3u);
  // The imported rows carry ms values, yet they do not count as timed.
  EXPECT_EQ(totals().timed_dictations, 0u);

  const std::string merged = TempSettings::read_file(history());
  const auto second = import_history();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->imported, 0u);
  // A second run finds the same 5 rows and knows them all, so the file stays the same to the byte
  // and the totals do not grow.
  EXPECT_EQ(second->duplicates, second->found);
  EXPECT_EQ(TempSettings::read_file(history()), merged);
  EXPECT_EQ(totals().dictations, 3u);
}

TEST_F(HistoryImport, MergesInTimeOrderWithUndatedRowsFirstAndKeepsExtraKeys) {
  TempSettings::write_file(history(), row("2026-03-05T10:00:00Z", "current"));
  // The offset belongs to the time: 09:00+02:00 is 07:00 UTC on the 6th, after the current row of
  // the 5th.
  const auto old =
      source("old.jsonl", row("2026-03-06T09:00:00+02:00", "newer", ",\"app\":\"x\"") +
                              "{\"text\":\"undated\"}\n" + row("2026-03-01T10:00:00Z", "oldest"));
  sources(old.string());
  ASSERT_TRUE(import_history());
  const std::string text = TempSettings::read_file(history());
  EXPECT_EQ(history_texts(), (std::vector<std::string>{"undated", "oldest", "current", "newer"}));
  // The unknown key app is still behind ms where the source had it, so a row is not reduced to the
  // known fields.
  EXPECT_NE(text.find(",\"ms\":10,\"app\":\"x\"}\n"), std::string::npos) << text;
}

TEST_F(HistoryImport, KeepsTheNewestHistoryMaxRowsButCountsAll) {
  // Four rows meet a limit of 3. The cut comes after the merge and takes the oldest, "old 1",
  // which still counts as imported and in the totals.
  settings.write_config(R"({"history_max":3})");
  TempSettings::write_file(history(), row("2026-03-10T10:00:00Z", "current 1") +
                                          row("2026-03-11T10:00:00Z", "current 2"));
  const auto old = source(
      "old.jsonl", row("2026-03-01T10:00:00Z", "old 1") + row("2026-03-02T10:00:00Z", "old 2"));
  sources(old.string());
  const auto report = import_history();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->imported, 2u);
  EXPECT_EQ(history_texts(), (std::vector<std::string>{"old 2", "current 1", "current 2"}));
  EXPECT_EQ(totals().dictations, 4u);
}

TEST_F(HistoryImport, KeepsLinesOfTheHistoryThatHoldNoRowAsTheyWere) {
  // The expected start of the file. Compared with what is written below, the carriage return at
  // the end of the first line and the empty line are gone; the other bytes are kept, even those
  // that are not valid UTF-8.
  const std::string unreadable = "{\"text\": cut off\n[1,2]\n\xff\xfe bytes\n";
  TempSettings::write_file(history(), "{\"text\": cut off\r\n" +
                                          row("2026-03-05T10:00:00Z", "current") +
                                          "[1,2]\n\n\xff\xfe bytes\n");
  sources(source("old.jsonl", row("2026-03-01T10:00:00Z", "old") + "not json either\n").string());
  const auto report = import_history();
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->found, 1u);
  // They have no time, so they lead, in their order; the source's broken
  // line is not the user's history and stays out.
  EXPECT_EQ(TempSettings::read_file(history()), unreadable + row("2026-03-01T10:00:00Z", "old") +
                                                    row("2026-03-05T10:00:00Z", "current"));
}

TEST_F(HistoryImport, AnUnreadableSettingsFileCutsNothing) {
  std::string current;
  // Makes 250 rows with the same time but different texts, so none is a duplicate; the imported
  // row brings them to 251.
  for (int day = 10; day < 260; ++day)
    current += row("2026-01-01T10:00:00Z", "current " + std::to_string(day));
  TempSettings::write_file(history(), current);
  // The closing brace is missing, so the 500 cannot be read.
  settings.write_config(R"({"history_max": 500)");
  sources(source("old.jsonl", row("2025-12-01T10:00:00Z", "old")).string());
  ASSERT_TRUE(import_history());
  EXPECT_EQ(history_texts().size(), 251u)
      << "cut to the default limit while the user's could not be read";
}

TEST_F(HistoryImport, AHistoryThatCannotBeReadIsNotReplaced) {
  std::filesystem::create_directory(history());  // exists, but no file to read
  sources(source("old.jsonl", row("2026-03-01T10:00:00Z", "old")).string());
  const auto report = import_history();
  ASSERT_FALSE(report);
  // rfind from position 0 tests for a prefix. What follows it is the system's reason and is left
  // open.
  EXPECT_EQ(report.error().rfind("could not read " + history().string() + ": ", 0), 0u)
      << report.error();
  EXPECT_TRUE(std::filesystem::is_directory(history()));
  // Without a stats file the failed import is not marked as done.
  EXPECT_FALSE(std::filesystem::exists(stats()));
}

TEST_F(HistoryImport, ABrokenStatsFileStopsTheImportBeforeAnyWrite) {
  const std::string current = row("2026-03-05T10:00:00Z", "current");
  TempSettings::write_file(history(), current);
  // The totals must be read before the merged history is written. In the other order the history
  // would already hold rows that no total had counted.
  TempSettings::write_file(stats(), "[broken");
  sources(source("old.jsonl", row("2026-03-01T10:00:00Z", "old")).string());
  const auto report = import_history();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().rfind("could not read ", 0), 0u);
  EXPECT_EQ(TempSettings::read_file(history()), current);
}

TEST_F(HistoryImport, FirstRunImportRunsOnlyUntilOneHasCompleted) {
  sources(source("old.jsonl", row("2026-03-01T10:00:00Z", "old")).string());
  stats_first_run_import();
  EXPECT_TRUE(totals().imported);
  EXPECT_EQ(history_texts(), (std::vector<std::string>{"old"}));
  // With the history gone, a second import would create it again from the source. That it stays
  // away shows that the mark in the totals stopped the run.
  std::filesystem::remove(history());
  stats_first_run_import();
  EXPECT_FALSE(std::filesystem::exists(history()));
}

TEST_F(HistoryImport, TheCommandAnnouncesTheHistoryAndAnswersReportAndView) {
  auto shell = platform::headless::HeadlessShell::create();
  // Just the sending half of the channel is kept; the test needs no capture thread.
  shell->state().manage(std::make_shared<Pilot>(make_channel<CaptureCommand>().first));
  sources(source("old.jsonl", row("2026-03-01T10:00:00Z", "three old words")).string());
  const auto answer = stats_import_command(shell);
  ASSERT_TRUE(answer) << answer.error();
  const Json result = json_parse(*answer).value();
  EXPECT_EQ(result["report"],
            json_parse(R"({"files":1,"found":1,"imported":1,"duplicates":0})").value());
  // "three old words" is the one row there is, so its three words are the whole total.
  EXPECT_EQ(result["view"]["words"], 3);
  EXPECT_EQ(result["view"]["imported"], true);
  const auto announced = shell->events_named("history-changed");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(json_parse(announced[0].payload).value()["rows"][0]["rawText"], "three old words");
  // The new totals travel in the command's answer, so no separate event announces them.
  EXPECT_TRUE(shell->events_named("stats-changed").empty());
}

}  // namespace
}  // namespace wordwhirl
