// The four insertion methods against the headless keyboard and clipboard:
// what reaches the focused window, what the clipboard holds afterwards, and
// the report of every failure.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless/headless_input.h"
#include "text/insert_text.h"
#include "text/probe.h"

namespace wordwhirl {
namespace {

using platform::headless::headless_input;
using platform::headless::HeadlessInputFailures;

// The failures that `change` sets.
template <class Change>
HeadlessInputFailures with(Change change) {
  // Starts from default-made failures, so a table row names just the fields it breaks. The change
  // has to take the struct by reference, as the auto& lambdas do, or its edits would be lost with
  // the copy.
  HeadlessInputFailures failures;
  change(failures);
  return failures;
}

// The headless keyboard and clipboard are one object shared by all tests in the process, so it is
// reset on both sides of each test. SetUp runs once per test, not per table row, so tests that
// loop over cases call reset() themselves where the rows must not affect each other.
class InsertTextTest : public ::testing::Test {
 protected:
  void SetUp() override { headless_input().reset(); }
  void TearDown() override { headless_input().reset(); }

  // Hands over a whole set of failures, not a single one. The looping tests that reset first call
  // this after reset() and before insert_text().
  static void fail_with(HeadlessInputFailures failures) { headless_input().set_failures(failures); }
};

TEST_F(InsertTextTest, EveryMethodDeliversTheText) {
  const struct {
    InsertMethod method;
    std::string typed;
    // Shows whether the method put the old text back. The three methods that reach the window end
    // with "old" again, while ClipboardOnly types nothing and leaves the new text behind.
    std::optional<std::string> clipboard_after;
  } cases[] = {
      {InsertMethod::TypistText, "two\nlines caf\xC3\xA9", "old"},
      {InsertMethod::TypistKeys, "two\nlines caf\xC3\xA9", "old"},
      {InsertMethod::ClipboardPaste, "two\nlines caf\xC3\xA9", "old"},
      {InsertMethod::ClipboardOnly, "", "two\nlines caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    headless_input().reset();
    // A known earlier text makes a restored clipboard distinguishable from one that was never
    // restored.
    headless_input().set_clipboard("old");
    const InsertReport report = insert_text(c.method, "two\nlines caf\xC3\xA9");
    EXPECT_TRUE(report.ok) << insert_method_id(c.method) << ": " << report.error.value_or("");
    EXPECT_FALSE(report.error.has_value());
    EXPECT_EQ(report.method, c.method);
    // "two", the line feed, "lines", the space and "café" make 3 + 1 + 5 + 1 + 4 = 14 characters,
    // although the text has 15 bytes because é takes two.
    EXPECT_EQ(report.chars, 14u);
    EXPECT_EQ(headless_input().typed(), c.typed) << insert_method_id(c.method);
    EXPECT_EQ(headless_input().clipboard_text(), c.clipboard_after) << insert_method_id(c.method);
  }
}

TEST_F(InsertTextTest, CharsCountsScalarValuesNotBytes) {
  // UTF-8 has one lead byte per scalar value, so the 41 - 29 = 12 remaining bytes are continuation
  // bytes. A sentence of pure ASCII could not tell the two counts apart.
  EXPECT_EQ(std::string(kProbeSentence).size(), 41u);
  EXPECT_EQ(count_chars(kProbeSentence), 29u);
  headless_input().set_clipboard("x");
  EXPECT_EQ(insert_text(InsertMethod::ClipboardOnly, kProbeSentence).chars, 29u);
}

TEST_F(InsertTextTest, FailuresAreReportedWithTheirStep) {
  const struct {
    InsertMethod method;
    // A std::string rather than a C string, since one row carries a NUL in the middle and gives
    // its length of 3 explicitly. That row sets no failures: the refusal comes from the text
    // alone.
    std::string text;
    HeadlessInputFailures failures;
    const char* error;
  } cases[] = {
      {InsertMethod::TypistText, "abc", with([](auto& f) { f.type_text = "no focus"; }),
       "typist.text failed: no focus"},
      {InsertMethod::TypistText,
       std::string("a\0b", 3),
       {},
       "typist.text failed: the text contains a NUL character, which cannot be typed"},
      {InsertMethod::TypistKeys, "ab\ncd", with([](auto& f) {
         // click_number counts from 0, so 2 is the line feed after 'a' and 'b'. The message gives
         // the same index and shows the character escaped.
         f.click_number = 2;
         f.click = "no key";
       }),
       "typist.key failed at char 2 ('\\n'): no key"},
      {InsertMethod::TypistKeys, "a'", with([](auto& f) {
         // Index 1 is the apostrophe, which the message must escape inside its own single quotes.
         f.click_number = 1;
         f.click = "x";
       }),
       "typist.key failed at char 1 ('\\''): x"},
      {InsertMethod::TypistText, "abc", with([](auto& f) { f.create = "no X display"; }),
       "no X display"},
      {InsertMethod::ClipboardOnly, "abc", with([](auto& f) { f.clipboard_write = "busy"; }),
       "clipboard write failed: busy"},
      {InsertMethod::ClipboardPaste, "abc", with([](auto& f) { f.clipboard_write = "busy"; }),
       "clipboard write failed: busy"},
      {InsertMethod::ClipboardPaste, "abc", with([](auto& f) { f.control_press = "stuck"; }),
       "paste modifier press failed: stuck"},
      {InsertMethod::ClipboardPaste, "abc", with([](auto& f) {
         // Two failures at once: the click and the later release. The report has to name the
         // click, the first thing that went wrong, and the failed release must not replace it.
         f.click_number = 0;
         f.click = "no v";
         f.control_release = "stuck";
       }),
       "v click failed: no v"},
      {InsertMethod::ClipboardPaste, "abc", with([](auto& f) { f.control_release = "stuck"; }),
       "paste modifier release failed: stuck"},
      {InsertMethod::ClipboardPaste, "abc", with([](auto& f) { f.paste_ignored = true; }),
       "the focused window did not fetch the pasted text within 1 s; the text was left on the "
       "clipboard"},
  };
  for (const auto& c : cases) {
    headless_input().reset();
    headless_input().set_clipboard("old");
    fail_with(c.failures);
    const InsertReport report = insert_text(c.method, c.text);
    EXPECT_FALSE(report.ok) << c.error;
    // An empty optional equals no string, so this also proves that an error was set at all.
    EXPECT_EQ(report.error, c.error);
  }
}

TEST_F(InsertTextTest, AFailedNulTextTypesNothing) {
  (void)insert_text(InsertMethod::TypistText, std::string("a\0b", 3));
  // The text is refused as a whole: not even the "a" in front of the NUL reaches the window.
  EXPECT_EQ(headless_input().typed(), "");
}

TEST_F(InsertTextTest, TheReleaseIsAttemptedAfterAFailedClick) {
  // Only the v click is made to fail, at index 0; pressing and releasing control both work.
  fail_with([] {
    HeadlessInputFailures f;
    f.click_number = 0;
    f.click = "no v";
    return f;
  }());
  headless_input().set_clipboard("old");
  (void)insert_text(InsertMethod::ClipboardPaste, "abc");
  const auto calls = headless_input().calls();
  ASSERT_FALSE(calls.empty());
  // Without this release the control key would stay held down after the failed paste and turn the
  // next keystrokes into shortcuts.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "control up"), calls.end());
  EXPECT_EQ(headless_input().clipboard_text(), "old") << "keys failed: the old text comes back";
}

TEST_F(InsertTextTest, PasteWithoutSavedTextLeavesTheDictationOnTheClipboard) {
  headless_input().set_clipboard(std::nullopt);  // an image: no text to save
  const InsertReport report = insert_text(InsertMethod::ClipboardPaste, "dictated");
  EXPECT_TRUE(report.ok);
  EXPECT_EQ(headless_input().typed(), "dictated");
  // With no earlier text to restore, the pasted text simply stays, and the report still counts as
  // ok.
  EXPECT_EQ(headless_input().clipboard_text(), "dictated");
  // A lower bound on the time, which holds even though nothing is restored here.
  EXPECT_GE(report.elapsed_ms, 220u);
}

TEST_F(InsertTextTest, AnUnfetchedPasteKeepsTheDictationOnTheClipboard) {
  headless_input().set_clipboard("old");
  fail_with([] {
    HeadlessInputFailures f;
    // All keys succeed here, but the window never fetches the text. That differs from a failed
    // click, after which the old text returns: here the dictation has to stay so that it is not
    // lost.
    f.paste_ignored = true;
    return f;
  }());
  (void)insert_text(InsertMethod::ClipboardPaste, "dictated");
  EXPECT_EQ(headless_input().clipboard_text(), "dictated");
}

TEST_F(InsertTextTest, ATerminalGetsCtrlShiftVAndEveryModifierComesUpAgain) {
  const struct {
    const char* name;
    HeadlessInputFailures failures;
    std::optional<std::string> error;
    // The expected key events in order. Control goes down first and comes up last, around shift. A
    // press that fails is still recorded, so "shift down" appears in the second row, but neither a
    // click nor a "shift up" follows it. In the third row control is released although releasing
    // shift failed.
    std::vector<std::string> keys;
    const char* typed;
  } cases[] = {
      {"pasted",
       {},
       std::nullopt,
       {"control down", "shift down", "click v", "paste", "shift up", "control up"},
       "dictated"},
      {"shift stuck down",
       with([](auto& f) { f.shift_press = "stuck"; }),
       "paste modifier press failed: stuck",
       {"control down", "shift down", "control up"},
       ""},
      {"shift stuck up",
       with([](auto& f) { f.shift_release = "stuck"; }),
       "paste modifier release failed: stuck",
       {"control down", "shift down", "click v", "paste", "shift up", "control up"},
       "dictated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    headless_input().reset();
    headless_input().set_terminal_focus(true);
    headless_input().set_clipboard("old");
    fail_with(c.failures);
    const InsertReport report = insert_text(InsertMethod::ClipboardPaste, "dictated");
    EXPECT_EQ(report.error, c.error);
    // Keeps only key events and the "paste" mark. Other recorded calls are left out, so the rows
    // need not list them.
    std::vector<std::string> keys;
    for (const auto& call : headless_input().calls()) {
      if (call.find(" down") != std::string::npos || call.find(" up") != std::string::npos ||
          call.starts_with("click") || call == "paste") {
        keys.push_back(call);
      }
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(headless_input().typed(), c.typed);
  }
}

TEST_F(InsertTextTest, ClipboardReadCutsAtNulAndNamesItsFailure) {
  // The length of 12 is 4 for "kept", 1 for the NUL and 7 for "dropped". Without it the string
  // would already end at the NUL and the cut would go untested.
  headless_input().set_clipboard(std::string("kept\0dropped", 12));
  auto text = clipboard_read_text();
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "kept");
  // A clipboard without text is a failure with its own message, not an empty string.
  headless_input().set_clipboard(std::nullopt);
  auto none = clipboard_read_text();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "clipboard read failed: the clipboard holds no text");
}

TEST_F(InsertTextTest, PasteAgainLogsOnlyAFailure) {
  const struct {
    std::optional<std::string> write_failure;
    const char* logged;
  } cases[] = {
      {std::nullopt, ""},
      {"held by \"viewer\"",
       "[hub] paste again failed: Some(\"clipboard write failed: held by \\\"viewer\\\"\")\n"},
  };
  for (const auto& c : cases) {
    // Each row replaces the failures as a whole, so the loop needs no reset between rows.
    HeadlessInputFailures failures;
    failures.clipboard_write = c.write_failure;
    fail_with(failures);
    ::testing::internal::CaptureStderr();
    // The captured output is read as soon as this returns, so the insertion and its logging must
    // be done by then.
    paste_again_thread(InsertMethod::ClipboardOnly, "again");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
  }
  // The first row's insertion put the text there, and the failed second one did not take it away.
  EXPECT_EQ(headless_input().clipboard_text(), "again");
}

// Needs no keyboard or clipboard, hence no fixture. The exact string fixes the order and the lack
// of spaces, and shows that the label is derived from the method, as the report sets no label.
TEST(InsertReportJson, HasTheMembersInOrder) {
  InsertReport report;
  report.method = InsertMethod::ClipboardPaste;
  report.ok = false;
  report.elapsed_ms = 230;
  report.chars = 29;
  report.error = "v click failed: x";
  std::string json;
  insert_report_to_json(report, json);
  EXPECT_EQ(
      json,
      R"({"method":"clipboard-paste","label":"clipboard + Ctrl+V","ok":false,"elapsed_ms":230,)"
      R"("chars":29,"error":"v click failed: x"})");
}

}  // namespace
}  // namespace wordwhirl
