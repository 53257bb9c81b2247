// stats.json and the Stats view: counting each dictation once, the file's
// form and what it accepts, and the labels and streaks of the view.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "config/json.h"
#include "history_time_zone.h"
#include "hub/history_file.h"
#include "hub/history_text.h"
#include "hub/stats_totals.h"
#include "hub/stats_view.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::ScopedTimeZone;
using testing::TempSettings;

// The key is a 64-bit FNV-1a hash written as 16 hex digits. With both parts empty the only byte
// hashed is 0x1F, which shows that a separator goes in even when there is nothing to separate.
TEST(StatsKey, IsTheFnv1aHashOfTrimmedTsAndText) {
  // FNV-1a of the single byte 0x1F alone.
  EXPECT_EQ(dedup_key("", ""), "af63d24c8601db8e");
  // Padding around the timestamp does not change the key, so a padded copy of a dictation still
  // counts as the same one. The text is hashed as it stands, so a trailing space there makes a
  // different dictation.
  EXPECT_EQ(dedup_key("  2026-03-05T10:00:00Z ", "hi"), dedup_key("2026-03-05T10:00:00Z", "hi"));
  EXPECT_NE(dedup_key("2026-03-05T10:00:00Z", "hi "), dedup_key("2026-03-05T10:00:00Z", "hi"));
  // Without the separator both pairs would hash the same bytes, "abc".
  EXPECT_NE(dedup_key("a", "bc"), dedup_key("ab", "c"));
  EXPECT_EQ(dedup_key("x", "y").size(), 16u);
}

// Each case counts a dictation and then offers it again. The duration decides only whether
// speaking time is added: zero, negative, infinite, NaN and absent durations still count as a
// dictation with its words and day.
TEST(StatsCount, CountsEachDictationOnceAndTimesOnlyRealDurations) {
  // The zone is pinned because the day depends on it: 10:00Z is March 5 in UTC, but 11 hours
  // behind UTC it is still March 4.
  ScopedTimeZone utc("UTC");
  struct Case {
    std::optional<double> seconds;
    bool timed;
  };
  const Case cases[] = {
      {2.5, true},           {0.0, false},
      {-1.0, false},         {std::numeric_limits<double>::infinity(), false},
      {std::nan(""), false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Fresh totals for each case, since all cases share one timestamp and text and the second
    // would otherwise be refused as a duplicate.
    Totals totals;
    ASSERT_TRUE(count_dictation(totals, "2026-03-05T10:00:00Z", "two words", c.seconds));
    EXPECT_EQ(totals.dictations, 1u);
    EXPECT_EQ(totals.words, 2u);
    EXPECT_EQ(totals.timed_dictations, c.timed ? 1u : 0u);
    // Exact comparison is fine here, as 2.5 is exact in binary. A NaN or infinity let into the sum
    // would stay there through later additions.
    EXPECT_EQ(totals.audio_secs, c.timed ? 2.5 : 0.0);
    EXPECT_EQ(totals.days, std::set<std::string>{"2026-03-05"});
    // The leading space is trimmed before hashing, so this gives the key already stored and the
    // call returns false without counting.
    EXPECT_FALSE(count_dictation(totals, " 2026-03-05T10:00:00Z", "two words", 1.0));
    EXPECT_EQ(totals.dictations, 1u);
  }
  Totals totals;
  // Text that is only whitespace has no words. It is refused before its key is stored, so the key
  // set stays empty.
  EXPECT_FALSE(count_dictation(totals, "ts", "  \n", 1.0));
  EXPECT_TRUE(totals.keys.empty());
  // An unreadable timestamp does not stop the count; the dictation just adds no day, and so cannot
  // affect streaks.
  EXPECT_TRUE(count_dictation(totals, "not a time", "x", 1.0));
  EXPECT_TRUE(totals.days.empty());
}

// Fixes the file's exact bytes: member order, two-space indent and no newline at the end. The
// round trip is checked by writing the parsed totals again and comparing the text.
TEST(StatsFile, WritesTheIndentedFormAndReadsItBack) {
  Totals totals;
  totals.words = 12;
  totals.dictations = 3;
  totals.audio_secs = 12.5;
  totals.timed_dictations = 2;
  // Days and keys are given out of order and expected in ascending order, so the output does not
  // depend on the order of insertion.
  totals.days = {"2026-03-05", "2026-03-01"};
  totals.imported = true;
  totals.keys = {"bbbbbbbbbbbbbbbb", "aaaaaaaaaaaaaaaa"};
  const std::string text = totals_file_text(totals);
  EXPECT_EQ(text,
            "{\n  \"words\": 12,\n  \"dictations\": 3,\n  \"audio_secs\": 12.5,\n  "
            "\"timed_dictations\": 2,\n"
            "  \"days\": [\n    \"2026-03-01\",\n    \"2026-03-05\"\n  ],\n  \"imported\": true,\n"
            "  \"keys\": [\n    \"aaaaaaaaaaaaaaaa\",\n    \"bbbbbbbbbbbbbbbb\"\n  ]\n}");
  const auto back = parse_totals(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(totals_file_text(*back), text);

  // Whole seconds keep a decimal point, so 3 is written as 3.0. JSON has no infinity, so that
  // value becomes null.
  const std::pair<double, const char*> numbers[] = {
      {0.0, "0.0"}, {3.0, "3.0"}, {0.1, "0.1"}, {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& [seconds, written] : numbers) {
    Totals t;
    t.audio_secs = seconds;
    // The comma and newline are part of the search, so a longer number that merely starts with the
    // expected digits does not match.
    EXPECT_NE(totals_file_text(t).find(std::string("\"audio_secs\": ") + written + ",\n"),
              std::string::npos);
  }
  EXPECT_NE(totals_file_text(Totals{}).find("\"days\": [],\n"), std::string::npos);
}

// An array is read by position, in the order in which the members are written: words, dictations,
// audio_secs, timed_dictations, days, imported, keys. A short array or object leaves the rest at
// their defaults, while an eighth element, a repeated member or a wrong type is refused.
TEST(StatsFile, AcceptsObjectsInAnyOrderAndArraysAndRefusesTheRest) {
  struct Case {
    const char* text;
    bool ok;
    // Compared only for accepted texts, so refused cases leave it out.
    std::uint64_t words = 0;
  };
  const Case cases[] = {
      {R"({"dictations":1,"words":4})", true, 4},
      {R"({})", true, 0},
      {R"([7,1,1.5,1,["2026-03-05"],true,["k"]])", true, 7},
      {R"([7])", true, 7},
      {R"([1,2,3,4,[],false,[],9])", false},
      {R"({"words":1,"words":2})", false},
      {R"({"words":-1})", false},
      {R"({"words":1.5})", false},
      {R"({"days":[1]})", false},
      {R"({"imported":"yes"})", false},
      {R"("totals")", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto totals = parse_totals(c.text);
    // An assertion rather than an expectation, because the value is read below and a failed parse
    // has none.
    ASSERT_EQ(totals.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(totals->words, c.words);
    }
  }
  EXPECT_NE(parse_totals("42").error().find("struct Totals"), std::string::npos);
}

// A member this build does not know is kept, so saving does not drop data that something else put
// in the file.
TEST(StatsFile, KeepsMembersItDoesNotKnowThroughASave) {
  const auto totals = parse_totals(R"({"words":1,"theme_note":{"a":[1,2]}})");
  ASSERT_TRUE(totals);
  const std::string text = totals_file_text(*totals);
  // The closing brace in the search shows that unknown members come after the known ones, with
  // their values in compact form.
  EXPECT_NE(text.find("\"theme_note\": {\"a\":[1,2]}\n}"), std::string::npos) << text;
  EXPECT_EQ(parse_totals(text)->unknown, totals->unknown);
}

// Gives each test its own folder, where stats.json is expected beside the history. Tests pass the
// history path to stats_record_dictation and then look at stats.json, since the call takes no path
// for the statistics.
class StatsRecord : public ::testing::Test {
 protected:
  std::filesystem::path history() const { return history_path(settings.config()); }
  std::filesystem::path stats() const { return settings.folder() / "stats.json"; }
  TempSettings settings;
};

TEST_F(StatsRecord, CountsOnceAndLeavesTheFileAloneTheSecondTime) {
  const auto first = stats_record_dictation(history(), "2026-03-05T10:00:00Z", "hello there", 1.5);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dictations, 1u);
  const auto written = std::filesystem::last_write_time(stats());
  // The time is moved back an hour so that a second write would show. Two writes in quick
  // succession could otherwise carry the same time on a coarse file clock.
  std::filesystem::last_write_time(stats(), written - std::chrono::hours(1));
  const auto second = stats_record_dictation(history(), "2026-03-05T10:00:00Z", "hello there", 1.5);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dictations, 1u);
  EXPECT_EQ(std::filesystem::last_write_time(stats()), written - std::chrono::hours(1));
}

// A missing file is the normal state before the first dictation, so it reads as zeros. A file that
// exists but cannot be parsed is an error, because starting from zeros would overwrite the old
// counts.
TEST_F(StatsRecord, AMissingFileReadsAsZerosAndABrokenOneIsAnError) {
  const auto missing = load_totals(stats());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->dictations, 0u);
  TempSettings::write_file(stats(), "{broken");
  const auto broken = stats_record_dictation(history(), "ts", "text", 1.0);
  ASSERT_FALSE(broken);
  // A match of rfind at position 0 means the message starts with this prefix; the parser's own
  // words follow and are not fixed here.
  EXPECT_EQ(broken.error().rfind("could not read " + stats().string() + ": ", 0), 0u)
      << broken.error();
  EXPECT_EQ(TempSettings::read_file(stats()), "{broken");
}

TEST_F(StatsRecord, AFailedSaveIsReported) {
  // A history in a missing folder: its statistics read as zeros, and no
  // temporary file can be made beside them.
  const auto saved =
      stats_record_dictation(settings.folder() / "missing" / "history.jsonl", "ts", "text", 1.0);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().rfind("could not save ", 0), 0u) << saved.error();
}

Totals with_days(std::set<std::string> days) {
  Totals totals;
  totals.days = std::move(days);
  return totals;
}

// The current streak is the run ending today, or yesterday if today has no dictation yet. With
// March 1, 2 and 4 used, it is 1 on March 4 and 5 and 0 on March 6, while the longest stays 2 from
// March 1 and 2. Other rows cross a year end and a leap day.
TEST(StatsView, StreaksCountConsecutiveDays) {
  struct Case {
    std::set<std::string> days;
    const char* today;
    std::uint64_t current;
    std::uint64_t longest;
    const char* label;
  };
  const Case cases[] = {
      {{"2026-03-01", "2026-03-02", "2026-03-04"}, "2026-03-04", 1, 2, "1 day"},
      {{"2026-03-01", "2026-03-02", "2026-03-04"}, "2026-03-05", 1, 2, "1 day"},
      {{"2026-03-01", "2026-03-02", "2026-03-04"}, "2026-03-06", 0, 2, "0 days"},
      {{"2025-12-30", "2025-12-31", "2026-01-01"}, "2026-01-01", 3, 3, "3 days"},
      {{"2024-02-28", "2024-02-29", "2024-03-01"}, "2024-03-02", 3, 3, "3 days"},
      {{"2026-03-04", "garbage", "2026-03-05"}, "2026-03-05", 2, 2, "2 days"},
      {{}, "2026-03-05", 0, 0, "0 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.today);
    // Today is passed in, so the result does not depend on the clock.
    const auto view = stats_view(with_days(c.days), c.today);
    EXPECT_EQ(view.current_streak, c.current);
    EXPECT_EQ(view.longest_streak, c.longest);
    EXPECT_EQ(view.streak_label, c.label);
    // Unreadable entries count here although streaks skip them: the row with "garbage" has 3 days
    // used and a streak of 2.
    EXPECT_EQ(view.days_used, c.days.size());
  }
}

TEST(StatsView, FirstDayIsTheEarliestDateFormatted) {
  EXPECT_EQ(stats_view(with_days({"2026-03-05", "2026-04-01"}), "2026-04-01").first_day,
            "Mar 5, 2026");
  EXPECT_EQ(stats_view(with_days({"2025-12-31"}), "2026-04-01").first_day, "Dec 31, 2025");
  // "0-bad" sorts before the real date and cannot be formatted, so the label is empty; the next
  // valid day is not tried.
  EXPECT_EQ(stats_view(with_days({"0-bad", "2026-03-05"}), "2026-04-01").first_day, "");
  EXPECT_EQ(stats_view(with_days({}), "2026-04-01").first_day, "");
}

// Minutes round to the nearest, halves up: 29 s gives 0 and 30 s gives 1. Saved time is words / 40
// with no speaking time taken off: 1234 / 40 = 30.85, shown as 31m. Rounding comes before the
// split into hours, so 3570 s = 59.5 min becomes 1h 0m. Negative and NaN seconds show as 0m.
TEST(StatsView, SpokenAndSavedTimeInMinutes) {
  struct Case {
    double audio_secs;
    std::uint64_t words;
    const char* spoken;
    const char* saved;
  };
  const Case cases[] = {
      {0, 0, "0m", "0m"},
      {29, 19, "0m", "0m"},
      {30, 20, "1m", "1m"},
      {3570, 1234, "1h 0m", "31m"},
      {90180, 2400, "25h 3m", "1h 0m"},
      {-100, 0, "0m", "0m"},
      {std::nan(""), 0, "0m", "0m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.audio_secs);
    Totals totals;
    totals.audio_secs = c.audio_secs;
    totals.words = c.words;
    const auto view = stats_view(totals, "2026-03-05");
    EXPECT_EQ(view.spoken_label, c.spoken);
    EXPECT_EQ(view.saved_label, c.saved);
    EXPECT_EQ(view.saved_note, "Compared with typing the same words at 40 words a minute.");
  }
  EXPECT_EQ(format_minutes(59), "59m");
  EXPECT_EQ(format_minutes(60), "1h 0m");
}

// The number in the note is dictations minus timed dictations, so 3 and 1 give 2. The noun follows
// the number, thousands are grouped, and a difference of zero leaves the note empty.
TEST(StatsView, NotesDictationsWithoutSpeakingTime) {
  const std::tuple<std::uint64_t, std::uint64_t, const char*> cases[] = {
      {3, 1, "2 imported dictations didn't record speaking time."},
      {2, 1, "1 imported dictation didn't record speaking time."},
      {1001, 0, "1,001 imported dictations didn't record speaking time."},
      {2, 2, ""},
  };
  for (const auto& [dictations, timed, note] : cases) {
    Totals totals;
    totals.dictations = dictations;
    totals.timed_dictations = timed;
    const auto view = stats_view(totals, "2026-03-05");
    EXPECT_EQ(view.spoken_note, note);
    EXPECT_EQ(view.dictations_label, group_thousands(dictations));
  }
}

// The whole string is compared, so moving, renaming or adding a key fails the test as surely as a
// wrong value.
TEST(StatsView, JsonKeysInOrder) {
  Totals totals;
  totals.words = 1234;
  totals.imported = true;
  std::string out;
  stats_view_to_json(stats_view(totals, "2026-03-05"), out);
  EXPECT_EQ(out,
            "{\"words\":1234,\"wordsLabel\":\"1,234\",\"dictations\":0,\"dictationsLabel\":\"0\","
            "\"spokenLabel\":\"0m\",\"spokenNote\":\"\",\"savedLabel\":\"31m\",\"savedNote\":"
            "\"Compared with typing the same words at 40 words a "
            "minute.\",\"daysUsed\":0,\"currentStreak\":0,\"longestStreak\":0,\"streakLabel\":\"0 "
            "days\",\"firstDay\":\"\",\"imported\":true}");
}

TEST(StatsView, SnapshotOfNoFileIsAllZeros) {
  // Must exist before the snapshot, which takes no path: this object points the configuration at
  // an empty folder.
  TempSettings settings;
  const auto view = stats_snapshot();
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(view->words, 0u);
  EXPECT_EQ(view->streak_label, "0 days");
  EXPECT_EQ(view->spoken_label, "0m");
  EXPECT_EQ(view->spoken_note, "");
}

}  // namespace
}  // namespace wordwhirl
