// history.jsonl: the times its lines carry, word counts and number grouping,
// the append that keeps every record whole, and the trim that bounds it.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/json.h"
#include "history_time_zone.h"
#include "hub/history_file.h"
#include "hub/history_text.h"
#include "hub/history_time.h"
#include "hub/stats_totals.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::ScopedTimeZone;
using testing::TempSettings;

// Covers the history file from its timestamps to its use by two processes at once: parsing times,
// counting words, writing lines, appending with a trim, and reading rows back. Tests that depend
// on the zone set it through a scoped object that restores the old one. The append tests share a
// fixture with a temporary folder; most write a starting file, append one record and compare the
// bytes or the line count.
TEST(HistoryTime, ParsesOffsetTimesAndLocalTimesAndRefusesTheRest) {
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    const char* text;
    // Empty means that the parser must refuse the text.
    std::optional<std::int64_t> unix_seconds;
    std::int32_t offset = 0;
  };
  // Five rows name one instant: 14:07:33+01:00, 13:07:33Z in two spellings, 08:07:33-05:00 and
  // local Berlin winter time all give 1772716053, and only the offset kept beside it differs. The
  // leap second 23:59:60 folds onto 23:59:59, so it stays on its own day. Fractions of a second
  // are dropped. A local time that the clock change skips or repeats names no single instant and
  // is refused.
  const Case cases[] = {
      {"2026-03-05T14:07:33+01:00", 1772716053, 3600},
      {"  2026-03-05t13:07:33Z ", 1772716053, 0},
      {"2026-03-05 13:07:33.250z", 1772716053, 0},
      {"2026-03-05T08:07:33-05:00", 1772716053, -18000},
      {"2016-12-31T23:59:60Z", 1483228799, 0},      // leap second
      {"2026-03-05T14:07:33", 1772716053, 3600},    // local, winter time
      {"2026-07-05T14:07:33.5", 1783253253, 7200},  // local, summer time
      {"2026-03-29T02:30:00", std::nullopt},        // clock moved forward
      {"2026-10-25T02:30:00", std::nullopt},        // clock moved back: twice
      {"2026-03-05 14:07:33", std::nullopt},        // a space needs an offset
      {"2026-02-29T10:00:00Z", std::nullopt},
      {"2024-02-29T10:00:00Z", 1709200800, 0},
      {"2026-13-01T10:00:00Z", std::nullopt},
      {"2026-03-05T24:00:00Z", std::nullopt},
      {"2026-03-05T14:07Z", std::nullopt},
      {"2026-03-05T14:07:33+0100", std::nullopt},
      {"2026-03-05T14:07:33.Z", std::nullopt},
      {"26-03-05T14:07:33Z", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_history_ts(c.text);
    ASSERT_EQ(parsed.has_value(), c.unix_seconds.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->unix_seconds, *c.unix_seconds);
    EXPECT_EQ(parsed->offset_seconds, c.offset);
  }
}

TEST(HistoryTime, LocalDatesFollowTheMachinesZoneWhateverTheTextSaid) {
  ScopedTimeZone tokyo("Asia/Tokyo");
  // 20:00 at -05:00 is 01:00 UTC on the next day and 10:00 in Tokyo, so the local date is 6 March
  // although the text says 5 March.
  const auto late_in_new_york = parse_history_ts("2026-03-05T20:00:00-05:00");
  ASSERT_TRUE(late_in_new_york);
  EXPECT_EQ(local_date_of(late_in_new_york->unix_seconds), "2026-03-06");
  const auto clock = local_clock_of(late_in_new_york->unix_seconds);
  EXPECT_EQ(clock.hour, 10);
  EXPECT_EQ(clock.minute, 0);
}

TEST(HistoryTime, NowReadsBackAsTheSameLocalDate) {
  ScopedTimeZone india("Asia/Kolkata");
  const std::string now = local_ts_now();
  // 19 characters of date and time plus 6 of offset make 25, which is why the offset starts at
  // position 19. A half-hour zone shows that the minutes of the offset are written too.
  ASSERT_EQ(now.size(), 25u) << now;
  EXPECT_EQ(now.substr(19), "+05:30");
  const auto parsed = parse_history_ts(now);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(local_date_of(parsed->unix_seconds), local_date_today());
}

TEST(HistoryTime, DaysRoundTripAcrossLeapYearsAndCenturies) {
  // 2000 is a leap year because it divides by 400, but 2100 is not, so 1 March 2100 directly
  // follows 28 February.
  for (const char* day : {"1970-01-01", "2000-02-29", "2024-02-29", "2025-12-31", "2100-03-01"}) {
    SCOPED_TRACE(day);
    const auto number = parse_day(day);
    ASSERT_TRUE(number);
    EXPECT_EQ(civil_text_from_days(*number), day);
  }
  EXPECT_EQ(*parse_day("2026-01-01") - *parse_day("2025-12-31"), 1);
  // The form is strict: a month needs two digits, and nothing may follow the day.
  for (const char* bad : {"2026-02-29", "2026-3-05", "2026-03-05x", "", "not a day"}) {
    EXPECT_FALSE(parse_day(bad)) << bad;
  }
}

TEST(HistoryText, CountsWordsBetweenUnicodeSpaces) {
  // The sixth row separates six letters with five different Unicode spaces and line separators.
  // Punctuation does not split a word, so "don't-stop" counts as one.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {"   \t\n", 0},
      {"hello", 1},
      {"hello, world!", 2},
      {"  two   words  ", 2},
      {"a\u00a0b\u2003c\u3000d\u2028e\u0085f", 6},
      {"caf\u00e9 na\u00efve", 2},
      {"don't-stop", 1},
  };
  for (const auto& [text, words] : cases) EXPECT_EQ(count_words(text), words) << text;
}

TEST(HistoryText, GroupsThousandsWithCommas) {
  // The last row is the largest 64-bit value; its 20 digits leave a leading group of two.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0"},
      {999, "999"},
      {1000, "1,000"},
      {1234567, "1,234,567"},
      {18446744073709551615ull, "18,446,744,073,709,551,615"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(group_thousands(value), text);
}

TEST(HistoryText, LowercasesBeyondAscii) {
  EXPECT_EQ(lowercase_text("HeLLo \u00c9COLE \u0394\u0399\u0391"),
            "hello \u00e9cole \u03b4\u03b9\u03b1");
  // One letter becomes two code points, an i and a combining dot, so lowercased text can be longer
  // than its source and positions in one do not fit the other.
  EXPECT_EQ(lowercase_text("\u0130"), "i\u0307");
}

TEST(HistoryFile, SitsBesideTheSettingsFile) {
  EXPECT_EQ(history_path("/a/b/config.json"), "/a/b/history.jsonl");
  // A bare file name has no folder part, and the result stays relative as well.
  EXPECT_EQ(history_path("config.json"), "history.jsonl");
}

TEST(HistoryFile, HistoryMaxIsANonNegativeIntegerOr200) {
  // Zero is a valid limit and must not be taken for a missing one. Negative, fractional, quoted
  // and absent values fall back to 200.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {R"({"history_max":5})", 5},     {R"({"history_max":0})", 0},
      {R"({"history_max":-5})", 200},  {R"({"history_max":7.5})", 200},
      {R"({"history_max":"9"})", 200}, {R"({})", 200},
  };
  for (const auto& [settings, max] : cases) {
    EXPECT_EQ(history_max_of(json_parse(settings).value()), max) << settings;
  }
}

TEST(HistoryFile, WritesOneCompactLinePerEntry) {
  EXPECT_EQ(history_entry_line({"2026-03-05T14:07:33+01:00", "say \"hi\"\n\t\x01 \u00e9", 812}),
            "{\"ts\":\"2026-03-05T14:07:33+01:00\",\"mode\":\"dictate\",\"text\":\"say "
            "\\\"hi\\\"\\n\\t\\u0001 \u00e9\",\"ms\":812}");
}

class HistoryAppend : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return history_path(settings.config()); }
  std::string contents() const { return TempSettings::read_file(path()); }
  // Builds numbered records for `from` up to but not including `to`, each with its line end, so
  // `lines(0, 50)` is exactly 50 complete lines.
  static std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "{\"text\":\"line " + std::to_string(i) + "\"}\n";
    return text;
  }
  TempSettings settings;
};

TEST_F(HistoryAppend, CreatesTheFileAndItsFolder) {
  const auto nested = settings.folder() / "a" / "b" / "history.jsonl";
  ASSERT_TRUE(append_history_entry(nested, {"ts", "hello", 5}, 200));
  EXPECT_EQ(TempSettings::read_file(nested), history_entry_line({"ts", "hello", 5}) + "\n");
}

TEST_F(HistoryAppend, EndsAnUnfinishedLastLineBeforeItsRecord) {
  // The old record has no line end. Without one added first, both records would share a line that
  // no longer parses as JSON.
  TempSettings::write_file(path(), "{\"text\":\"old\"}");
  ASSERT_TRUE(append_history_entry(path(), {"ts", "new", 1}, 200));
  EXPECT_EQ(contents(), "{\"text\":\"old\"}\n" + history_entry_line({"ts", "new", 1}) + "\n");
}

TEST_F(HistoryAppend, TrimsOnlyOnceFiftyLinesOverTheLimit) {
  struct Case {
    std::uint64_t history_max;
    int lines_before;
    int lines_after;
  };
  // The new record counts: 249 + 1 = 250 is exactly 50 over the limit of 200 and stays, while 250
  // + 1 = 251 is cut to 200. The slack of 50 is the same for the small limit: 53 lines stay and 54
  // become 3. It spares a full file from being trimmed at each append.
  const Case cases[] = {{200, 249, 250}, {200, 250, 200}, {3, 52, 53}, {3, 53, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines_before);
    TempSettings::write_file(path(), lines(0, c.lines_before));
    ASSERT_TRUE(append_history_entry(path(), {"ts", "newest", 1}, c.history_max));
    const std::string text = contents();
    EXPECT_EQ(history_kept_lines(text).size(), static_cast<std::size_t>(c.lines_after));
    EXPECT_EQ(text.back(), '\n');
    EXPECT_NE(text.find("newest"), std::string::npos);
  }
}

TEST_F(HistoryAppend, TheTrimKeepsTheNewestLinesUnchangedAndDropsBlankOnes) {
  // One old line, 50 numbered ones, two odd ones and the new record make 54 lines that are not
  // blank, one more than 3 + 50, so the trim runs.
  std::string before = "{\"text\":\"cut\"}\r\n\n   \n";
  before += lines(0, 50);
  before += "{\"text\":\"kept with crlf\"}\r\n";
  before += "\xff\xfe not json\n";
  TempSettings::write_file(path(), before);
  ASSERT_TRUE(append_history_entry(path(), {"ts", "newest", 1}, 3));
  // The trim works on raw lines: one that is neither JSON nor valid UTF-8 still takes a place
  // among the three kept and keeps its bytes. Only the carriage return before a line end is lost.
  EXPECT_EQ(contents(), "{\"text\":\"kept with crlf\"}\n\xff\xfe not json\n" +
                            history_entry_line({"ts", "newest", 1}) + "\n");
  // Nothing else may be left in the folder, such as a temporary copy from the trim.
  EXPECT_EQ(settings.file_names(), std::set<std::string>{"history.jsonl"});
}

TEST_F(HistoryAppend, AZeroLimitLeavesASingleLineEnd) {
  // 50 + 1 lines exceed 0 + 50, so the trim keeps no line at all, not even the record just added.
  TempSettings::write_file(path(), lines(0, 50));
  ASSERT_TRUE(append_history_entry(path(), {"ts", "newest", 1}, 0));
  EXPECT_EQ(contents(), "\n");
}

TEST_F(HistoryAppend, AnUnopenableFileSaysSo) {
  std::filesystem::create_directory(path());  // a folder where the file should be
  const auto appended = append_history_entry(path(), {"ts", "hello", 1}, 200);
  ASSERT_FALSE(appended);
  // `rfind` from position 0 tests for a prefix; the text after it is left open.
  EXPECT_EQ(appended.error().rfind("history open: ", 0), 0u) << appended.error();
}

// Two copies of the program dictating into one history at once, each doing
// what the dictation worker does: every record reaches the history (when no
// trim may cut it) and the statistics, and no write fails.
TEST_F(HistoryAppend, TwoWriterProcessesLoseNoRecord) {
  constexpr int kPerProcess = 150;
  // The two writers make 300 records. With a limit of 1000 the trim never starts, so every record
  // can be counted; with 10 it runs again and again while both processes write.
  for (const std::uint64_t history_max : {1000u, 10u}) {
    SCOPED_TRACE(history_max);
    std::filesystem::remove(path());
    std::filesystem::remove(settings.folder() / "stats.json");
    // The return value becomes the child's exit code: 1 for a failed history append, 2 for failed
    // statistics.
    auto writer = [&](const std::string& name) {
      for (int i = 0; i < kPerProcess; ++i) {
        const HistoryEntry entry{"2026-03-05T10:00:00Z", name + " " + std::to_string(i), 1};
        // The in-process lock comes first, then the file lock, and both are held over both writes.
        // After the fork each child has its own copy of the in-process lock, so only the file lock
        // keeps the two apart. Both guards need names: an unnamed one would end on its own line.
        auto in_process = history_lock().lock_even_if_poisoned();
        const HistoryFileLock other_processes(path());
        if (!append_history_entry(path(), entry, history_max)) return 1;
        if (!stats_record_dictation(path(), entry.ts, entry.text, 1.0)) return 2;
      }
      return 0;
    };
    std::vector<pid_t> children;
    for (const char* name : {"first", "second"}) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // `_exit` leaves without the exit handlers and buffered output inherited from the parent, so
      // a child cannot report test results of its own.
      if (child == 0) ::_exit(writer(name));
      children.push_back(child);
    }
    // Waiting starts only after both children are running; waiting inside the loop above would run
    // them one after the other.
    for (const pid_t child : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "a write failed: exit " << WEXITSTATUS(status);
    }
    const std::string text = contents();
    const auto kept = history_kept_lines(text);
    if (history_max == 1000) {
      // Counting distinct lines means that a record written twice cannot hide one that was lost.
      EXPECT_EQ(std::set<std::string_view>(kept.begin(), kept.end()).size(), 2u * kPerProcess);
    } else {
      // Trims cut the file to 10 lines and let it grow to 60 before the next one, so any count in
      // that range is right.
      EXPECT_GE(kept.size(), history_max);
      EXPECT_LE(kept.size(), history_max + 50);
    }
    const auto totals = load_totals(settings.folder() / "stats.json");
    ASSERT_TRUE(totals) << totals.error();
    // The totals are not trimmed with the history, so all 300 dictations count in both passes.
    EXPECT_EQ(totals->dictations, 2u * kPerProcess);
  }
}

TEST(HistoryRead, SkipsLinesThatAreBlankBrokenOrNotObjects) {
  // Nine lines: two are blank, and four are not JSON, not objects or not valid UTF-8, which leaves
  // three rows. The last line counts without a line end.
  const std::string bytes =
      "{\"text\":\"one\"}\r\n"
      "\n"
      "   \t\n"
      "not json\n"
      "[1,2]\n"
      "\"a string\"\n"
      "{\"text\":\"bad \xff byte\"}\n"
      "  {\"text\":\"two\"}  \n"
      "{\"text\":\"three\"}";
  const auto rows = read_newest_history_rows(bytes, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["text"], "three");
  EXPECT_EQ(rows[1]["text"], "two");
  EXPECT_EQ(rows[2]["text"], "one");
  EXPECT_EQ(read_newest_history_rows(bytes, 2).size(), 2u);
  // The trim's count includes the four lines that the reader skips, so a file can hold fewer rows
  // than kept lines.
  EXPECT_EQ(history_kept_lines(bytes).size(), 7u);  // counted on raw bytes
}

TEST(HistoryRead, RowFieldsAreStringsOrEmpty) {
  const auto fields = history_row_fields(json_parse(R"({"ts":5,"text":"hi"})").value());
  // A field of the wrong type becomes empty and is not turned into text: the number 5 does not
  // become "5".
  EXPECT_EQ(fields.ts, "");
  EXPECT_EQ(fields.text, "hi");
}

}  // namespace
}  // namespace wordwhirl
