// The insertion methods and the probe on a real X server (Xvfb): the text
// reaches a focused X window, characters the keyboard layout lacks
// included, the clipboard is served to other programs and restored after a
// paste, and the keyboard map is left as it was.

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "capture_recording_shell.h"
#include "config/json.h"
#include "main/commands_probe.h"
#include "text/insert_text.h"
#include "text/probe.h"

// Xlib last: its macros (None, Bool, Status) clash with names above.
#include "insert_target_window.h"
#include "platform/linux/x11_borrowed_keys.h"
#include "platform/linux/x11_terminal_class.h"
#include "xvfb_display.h"

namespace wordwhirl {
namespace {

using desktop_test::TargetWindow;
using desktop_test::test_display;

// What `xclip -o` reads from the CLIPBOARD, as another program sees it.
std::string clipboard_seen_by_xclip() {
  FILE* pipe = popen("xclip -o -selection clipboard 2>/dev/null", "r");
  if (pipe == nullptr) return "(no xclip)";
  std::string text;
  char buffer[256];
  for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

Window clipboard_owner(Display* display) {
  return XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
}

// Makes xclip the owner of the CLIPBOARD with `text` of type `target`, and
// waits until it is (xclip takes the selection after it went to the
// background).
void give_clipboard_to_xclip(const std::string& text, const std::string& target = "UTF8_STRING") {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const Window before = clipboard_owner(display);
  FILE* pipe =
      popen(("xclip -i -selection clipboard -t " + target + " >/dev/null 2>&1").c_str(), "w");
  ASSERT_NE(pipe, nullptr);
  fwrite(text.data(), 1, text.size(), pipe);
  pclose(pipe);
  for (int i = 0; i < 500 && clipboard_owner(display) == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool taken = clipboard_owner(display) != before;
  XCloseDisplay(display);
  ASSERT_TRUE(taken) << "xclip (Debian package xclip) did not take the clipboard";
}

// The whole keyboard map, to prove borrowed key codes are given back.
std::vector<KeySym> keyboard_map() {
  Display* display = XOpenDisplay(nullptr);
  int min_code = 0, max_code = 0, per_code = 0;
  XDisplayKeycodes(display, &min_code, &max_code);
  KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(min_code),
                                    max_code - min_code + 1, &per_code);
  std::vector<KeySym> copy(map, map + static_cast<std::size_t>(max_code - min_code + 1) * per_code);
  XFree(map);
  XCloseDisplay(display);
  return copy;
}

// The keyboard map once the borrowed key codes had time to be given back:
// `expected` as soon as it is, else what it is a second after their hold.
std::vector<KeySym> keyboard_map_after_hold(const std::vector<KeySym>& expected) {
  const auto deadline =
      std::chrono::steady_clock::now() + platform::x11::kBorrowHold + std::chrono::seconds(1);
  std::vector<KeySym> map = keyboard_map();
  while (map != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    map = keyboard_map();
  }
  return map;
}

TEST(TerminalClass, NamesTheTerminalEmulatorsByInstanceOrClass) {
  const struct {
    const char* instance;
    const char* class_name;
    bool terminal;
  } cases[] = {
      {"xterm", "XTerm", true},
      {"uxterm", "UXTerm", true},
      {"konsole", "konsole", true},
      {"xfce4-terminal", "Xfce4-terminal", true},
      {"kitty", "kitty", true},
      {"urxvt", "URxvt", true},
      {"terminator", "Terminator", true},
      {"tilix", "Tilix", true},
      {"st", "St", true},
      {"gedit", "Gedit", false},
      {"Navigator", "firefox", false},
      {"", "", false},
      {"xtermx", "XTermX", false},
      {"code", "Code", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::x11::is_terminal_class(c.instance, c.class_name), c.terminal)
        << c.class_name;
  }
}

class InsertX11Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test_display().ready) << test_display().error; }
};

TEST_F(InsertX11Test, EveryTypingAndPasteMethodReachesTheWindow) {
  TargetWindow target;
  ASSERT_TRUE(target.ready());
  const std::vector<KeySym> map_before = keyboard_map();
  const std::string texts[] = {"Plain ASCII, with CAPS & symbols: 42!?",
                               "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\xA4",
                               "two\nlines\n"};
  for (InsertMethod method :
       {InsertMethod::TypistText, InsertMethod::TypistKeys, InsertMethod::ClipboardPaste}) {
    for (const std::string& text : texts) {
      target.clear();
      give_clipboard_to_xclip("old clipboard text");
      const InsertReport report = insert_text(method, text);
      EXPECT_TRUE(report.ok) << insert_method_id(method) << ": " << report.error.value_or("");
      EXPECT_EQ(report.chars, count_chars(text));
      EXPECT_EQ(target.wait_for(text), text) << insert_method_id(method);
      if (method == InsertMethod::ClipboardPaste) {
        EXPECT_GE(report.elapsed_ms, 220u);
        EXPECT_EQ(clipboard_seen_by_xclip(), "old clipboard text") << "restored after the paste";
      }
    }
  }
  EXPECT_EQ(keyboard_map_after_hold(map_before), map_before)
      << "borrowed key codes were not cleared";
}

TEST_F(InsertX11Test, ABusyWindowStillGetsTheCharactersTheLayoutLacks) {
  // The window reads the keyboard map when it handles the key, seconds after
  // the keys of two insertions went out; the borrowed key codes must still
  // carry the characters.
  TargetWindow target;
  ASSERT_TRUE(target.ready());
  const std::string text = "caf\xC3\xA9 \xF0\x9F\x8E\xA4 ";
  target.stall(std::chrono::milliseconds(2000));
  for (InsertMethod method : {InsertMethod::TypistText, InsertMethod::TypistKeys}) {
    const InsertReport report = insert_text(method, text);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
  }
  EXPECT_EQ(target.wait_for(text + text), text + text);
}

TEST_F(InsertX11Test, MoreLackingCharactersThanSpareKeyCodesAllArrive) {
  // Xvfb's map has 19 spare key codes; the 26 letters of the Cyrillic
  // alphabet here need some of them twice, which waits out their hold.
  TargetWindow target;
  ASSERT_TRUE(target.ready());
  std::string text;
  for (char32_t letter = U'\u0430'; letter < U'\u0430' + 26; ++letter) utf8_append(text, letter);
  const InsertReport report = insert_text(InsertMethod::TypistText, text);
  EXPECT_TRUE(report.ok) << report.error.value_or("");
  EXPECT_EQ(target.wait_for(text), text);
}

TEST_F(InsertX11Test, ATerminalIsPastedIntoWithCtrlShiftVAndGetsItsClipboardBack) {
  const desktop_test::TerminalClass terminals[] = {
      {"xterm", "XTerm"},
      {"gnome-terminal-server", "Gnome-terminal", true},
      {"Alacritty", "Alacritty"},
      {"st-256color", "st-256color", true},
  };
  const std::string text = "ls -l caf\xC3\xA9";
  for (const auto& terminal : terminals) {
    SCOPED_TRACE(terminal.class_name);
    TargetWindow target(terminal);
    ASSERT_TRUE(target.ready());
    give_clipboard_to_xclip("old clipboard text");
    const InsertReport report = insert_text(InsertMethod::ClipboardPaste, text);
    EXPECT_TRUE(report.ok) << report.error.value_or("");
    EXPECT_EQ(target.wait_for(text), text);
    EXPECT_EQ(clipboard_seen_by_xclip(), "old clipboard text");
  }
}

TEST_F(InsertX11Test, ClipboardOnlyServesTheTextAndTypesNothing) {
  TargetWindow target;
  ASSERT_TRUE(target.ready());
  const std::string text = "left for you: caf\xC3\xA9 \xF0\x9F\x8E\xA4";
  const InsertReport report = insert_text(InsertMethod::ClipboardOnly, text);
  EXPECT_TRUE(report.ok) << report.error.value_or("");
  EXPECT_EQ(clipboard_seen_by_xclip(), text);
  auto read = clipboard_read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, text);
  EXPECT_EQ(target.text(), "");
}

TEST_F(InsertX11Test, ReadingTakesAnotherProgramsTextAndRefusesAnImage) {
  give_clipboard_to_xclip("from another program");
  auto read = clipboard_read_text();
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, "from another program");

  give_clipboard_to_xclip("\x89PNG not really", "image/png");
  auto image = clipboard_read_text();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error(), "clipboard read failed: the clipboard holds no text");
}

TEST_F(InsertX11Test, APasteOverAnImageLeavesTheDictationOnTheClipboard) {
  TargetWindow target;
  ASSERT_TRUE(target.ready());
  give_clipboard_to_xclip("\x89PNG not really", "image/png");
  const InsertReport report = insert_text(InsertMethod::ClipboardPaste, "dictated");
  EXPECT_TRUE(report.ok) << report.error.value_or("");
  EXPECT_EQ(target.wait_for("dictated"), "dictated");
  EXPECT_EQ(clipboard_seen_by_xclip(), "dictated");
}

TEST_F(InsertX11Test, APasteNobodyFetchesIsNotOk) {
  // No window has the focus: Ctrl+V goes nowhere and nothing asks for the text.
  Display* display = XOpenDisplay(nullptr);
  XSetInputFocus(display, None, RevertToNone, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  give_clipboard_to_xclip("old clipboard text");
  const InsertReport report = insert_text(InsertMethod::ClipboardPaste, "dictated");
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.error,
            "the focused window did not fetch the pasted text within 1 s; the text was left on the "
            "clipboard");
  EXPECT_EQ(clipboard_seen_by_xclip(), "dictated");
}

TEST_F(InsertX11Test, TheProbeTypesItsLinesAndReportsEachStep) {
  TargetWindow target;
  ASSERT_TRUE(target.ready());
  give_clipboard_to_xclip("old clipboard text");
  auto shell = std::make_shared<desktop_test::RecordingShell>();
  probe_thread(shell, 0);
  const std::string typed = probe_line(1, InsertMethod::TypistText) +
                            probe_line(2, InsertMethod::TypistKeys) +
                            probe_line(3, InsertMethod::ClipboardPaste);
  EXPECT_EQ(target.wait_for(typed), typed);
  EXPECT_EQ(clipboard_seen_by_xclip(), probe_line(4, InsertMethod::ClipboardOnly));
  const auto steps = shell->events_named("probe-step");
  ASSERT_EQ(steps.size(), 4u);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    Json payload = json_parse(steps[i].payload).value();
    EXPECT_EQ(payload["index"], i + 1);
    EXPECT_EQ(payload["report"]["ok"], true) << payload.dump();
    EXPECT_TRUE(payload["report"]["error"].is_null());
  }
  EXPECT_EQ(shell->events_named("probe-done").size(), 1u);
}

}  // namespace
}  // namespace wordwhirl
