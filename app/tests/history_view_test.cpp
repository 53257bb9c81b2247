// The Home page's history view: cards newest first, the search, today's
// totals and the meta line, from the file and through the commands.

#include <gtest/gtest.h>

#include <ctime>

#include "config/json.h"
#include "history_time_zone.h"
#include "hub/history_file.h"
#include "hub/history_time.h"
#include "hub/history_view.h"
#include "main/commands_history.h"
#include "main/pilot.h"
#include "platform/headless/headless_shell.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::TempSettings;

// Feeds hand-made history bytes to `build_history_view` and checks the rows, the totals and the
// meta text, then takes the same route through the commands with a file on disk. The builder tests
// pass in a fixed date and set the zone to UTC, so the real clock does not matter. The command
// tests stamp their records with the current time and keep the search text in a Pilot managed by
// the shell.
constexpr const char* kToday = "2026-03-05";
constexpr const char* kSeparator = "  \u00b7  ";

// Nothing is escaped, so `text` must already be fit for a JSON string. `ms` goes in without quotes
// and must read as a number.
std::string line(const std::string& ts, const std::string& text, const std::string& ms = "1000") {
  return "{\"ts\":\"" + ts + "\",\"mode\":\"dictate\",\"text\":\"" + text + "\",\"ms\":" + ms +
         "}\n";
}

// Gives exactly `count` one-letter words, such as "w w w" for 3, with no space at the front.
std::string words(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += i ? " w" : "w";
  return text;
}

HistoryView view_of(const std::string& bytes, const std::string& query = "") {
  // The zone object lives until the view has been built, so local dates and clock times come out
  // in UTC; the old zone returns afterwards.
  testing::ScopedTimeZone utc("UTC");
  return build_history_view(bytes, query, kToday);
}

TEST(HistoryView, TotalsOfTodayInWordsAndSavedMinutes) {
  struct Case {
    int words_today;
    const char* words_line;
    const char* saved_line;
  };
  // The rows agree with 40 words a minute, rounded to the nearest minute: 19 / 40 = 0.475 gives 0,
  // 20 / 40 = 0.5 gives 1, and 1234 / 40 = 30.85 gives 31. One word takes the singular.
  const Case cases[] = {
      {0, "0 words dictated today", "0m estimated typing time saved"},
      {1, "1 word dictated today", "0m estimated typing time saved"},
      {19, "19 words dictated today", "0m estimated typing time saved"},
      {20, "20 words dictated today", "1m estimated typing time saved"},
      {1234, "1,234 words dictated today", "31m estimated typing time saved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words_today);
    // One second before today begins in UTC, so this record tests the edge of the day in every
    // case.
    std::string bytes = line("2026-03-04T23:59:59Z", "from yesterday is not counted");
    if (c.words_today > 0) bytes += line("2026-03-05T10:00:00Z", words(c.words_today));
    const auto view = view_of(bytes);
    EXPECT_EQ(view.words_line, c.words_line);
    EXPECT_EQ(view.saved_line, c.saved_line);
  }
}

TEST(HistoryView, NoFileGivesNoRowsAndZeros) {
  const auto view = view_of("");
  EXPECT_TRUE(view.rows.empty());
  EXPECT_EQ(view.words_line, "0 words dictated today");
  EXPECT_EQ(view.saved_line, "0m estimated typing time saved");
}

TEST(HistoryView, AnotherOffsetCountsByItsLocalDate) {
  // 23:30 the day before in New York is 04:30 today in UTC.
  const auto view = view_of(line("2026-03-04T23:30:00-05:00", "three words here"));
  EXPECT_EQ(view.words_line, "3 words dictated today");
}

TEST(HistoryView, SearchIsTrimmedAndCaseBlindButTotalsStay) {
  const std::string bytes = line("2026-03-05T10:00:00Z", "well, hello there") +
                            line("2026-03-05T11:00:00Z", "nothing to see");
  // The query loses its outer spaces and matches in any case. The totals ignore it: three words
  // from each record make 6, although only one row is shown.
  const auto view = view_of(bytes, "  Hello ");
  ASSERT_EQ(view.rows.size(), 1u);
  EXPECT_EQ(view.rows[0].raw_text, "well, hello there");
  EXPECT_EQ(view.words_line, "6 words dictated today");
  // A query of spaces alone trims to nothing and filters nothing.
  EXPECT_EQ(view_of(bytes, "   ").rows.size(), 2u);
}

TEST(HistoryView, ShowsOnlyTheNewest200AndCountsOnlyThem) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) bytes += line("2026-03-05T10:00:00Z", "entry " + std::to_string(i));
  const auto view = view_of(bytes);
  // Entries 100 to 299 remain. Each has two words, so the total is 400; the 100 older records are
  // left out of it even though they are from today.
  ASSERT_EQ(view.rows.size(), 200u);
  EXPECT_EQ(view.rows.front().raw_text, "entry 299");
  EXPECT_EQ(view.rows.back().raw_text, "entry 100");
  EXPECT_EQ(view.words_line, "400 words dictated today");
}

TEST(HistoryView, MetaShowsTimeWordsAndSeconds) {
  struct Case {
    std::string line;
    std::string meta;
  };
  // Exactly 1.25 s is a tie and goes to the even digit, 1.2, while 1.35 has no exact binary form
  // and lies just above the tie, giving 1.4. A missing or unusable time drops its part together
  // with the separator. A missing, quoted or negative duration shows as 0.0s.
  const Case cases[] = {
      {line("2026-03-05T14:07:00Z", "one", "1240"),
       std::string("2:07 PM") + kSeparator + "1 word" + kSeparator + "1.2s"},
      {line("2026-03-05T00:30:00Z", "a b", "1250"),
       std::string("12:30 AM") + kSeparator + "2 words" + kSeparator + "1.2s"},
      {"{\"text\":\"three words here\",\"ms\":1250}\n",
       std::string("3 words") + kSeparator + "1.2s"},
      {"{\"ts\":5,\"text\":\"x\",\"ms\":1350}\n", std::string("1 word") + kSeparator + "1.4s"},
      {"{\"ts\":\"2026-03-05T12:00:00Z\",\"text\":\"\"}\n",
       std::string("12:00 PM") + kSeparator + "0 words" + kSeparator + "0.0s"},
      {"{\"text\":\"x\",\"ms\":\"12\"}\n", std::string("1 word") + kSeparator + "0.0s"},
      {"{\"text\":\"x\",\"ms\":-400}\n", std::string("1 word") + kSeparator + "0.0s"},
      {"{\"text\":\"x\",\"ms\":2550.5}\n", std::string("1 word") + kSeparator + "2.6s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto view = view_of(c.line);
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].meta, c.meta);
  }
}

TEST(HistoryView, TextsThatAreNotStringsAreShownAsJson) {
  // A missing or null text gives an empty row, not a skipped one; other values appear as compact
  // JSON.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"text\":7}", "7"},
      {"{\"text\":null}", ""},
      {"{}", ""},
      {"{\"text\":[1,\"a\"]}", "[1,\"a\"]"},
  };
  for (const auto& [bytes, text] : cases) {
    const auto view = view_of(bytes);
    ASSERT_EQ(view.rows.size(), 1u) << bytes;
    EXPECT_EQ(view.rows[0].raw_text, text);
    // The quote only wraps the raw text: quotes inside it are not escaped.
    EXPECT_EQ(view.rows[0].quote, std::string("\"") + text + "\"");
  }
}

TEST(HistoryView, TwelveHourClock) {
  // Hours 0 and 12 both show as 12, and only the AM or PM tells them apart.
  const std::tuple<int, int, const char*> cases[] = {
      {0, 5, "12:05 AM"}, {11, 59, "11:59 AM"}, {12, 0, "12:00 PM"},
      {14, 7, "2:07 PM"}, {23, 30, "11:30 PM"},
  };
  for (const auto& [hour, minute, text] : cases) EXPECT_EQ(twelve_hour_clock(hour, minute), text);
}

class HistoryCommands : public ::testing::Test {
 protected:
  HistoryCommands() {
    // The receiving end goes away when the constructor returns; these tests use only the Pilot's
    // stored query. The Pilot must be managed before a command runs, since `pilot_of` finds it
    // through the shell.
    auto [tx, rx] = make_channel<CaptureCommand>();
    shell->state().manage(std::make_shared<Pilot>(tx));
  }
  // Declared before `shell`, so it is set up first and torn down last.
  TempSettings settings;
  std::shared_ptr<platform::headless::HeadlessShell> shell =
      platform::headless::HeadlessShell::create();
};

TEST_F(HistoryCommands, TheQueryIsStoredAsTypedAndFiltersTheFile) {
  // The records carry the current time because the command counts by the real date, unlike the
  // tests above with their fixed day.
  ASSERT_TRUE(
      append_history_entry(current_history_path(), {local_ts_now(), "Hello there", 5}, 200));
  ASSERT_TRUE(
      append_history_entry(current_history_path(), {local_ts_now(), "other words", 5}, 200));
  const auto answer = history_set_query_command(shell, " HELLO ");
  ASSERT_TRUE(answer) << answer.error();
  const Json view = json_parse(*answer).value();
  ASSERT_EQ(view["rows"].size(), 1u);
  EXPECT_EQ(view["rows"][0]["rawText"], "Hello there");
  // Two words from each record: the filter hides a row but does not lower the total.
  EXPECT_EQ(view["wordsLine"], "4 words dictated today");
  // The stored query keeps its spaces and capitals; trimming and lowercasing serve the comparison
  // only.
  EXPECT_EQ(*pilot_of(shell)->history_query.lock_even_if_poisoned(), " HELLO ");
}

TEST_F(HistoryCommands, APoisonedQueryLockIsReported) {
  // The command must read the query through a lock that reports poison, unlike
  // `lock_even_if_poisoned`, which the test above uses to look inside.
  pilot_of(shell)->history_query.poison_for_test();
  const auto answer = history_state_command(shell);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "poisoned lock: another task failed inside");
}

TEST_F(HistoryCommands, AFolderInTheHistorysPlaceShowsNoRows) {
  // A folder cannot be read as a file. The command answers with an empty view and zero totals, not
  // with an error.
  std::filesystem::create_directory(current_history_path());
  const auto answer = history_state_command(shell);
  ASSERT_TRUE(answer) << answer.error();
  const Json view = json_parse(*answer).value();
  EXPECT_TRUE(view["rows"].empty());
  EXPECT_EQ(view["wordsLine"], "0 words dictated today");
}

}  // namespace
}  // namespace wordwhirl
