// The X11 key grab behind the global hotkey, driven through XTest on a private
// Xvfb.

#include <gtest/gtest.h>
// X11 headers after gtest: their macros (None, Bool) clash with its names.
#include <X11/XKBlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11_key_grabber.h"
#include "x_client.h"
#include "xvfb_display.h"

namespace wordwhirl::platform::x11 {
namespace {

using desktop_test::Inbox;
using desktop_test::XClient;

std::string describe(const ShortcutEvent& event) {
  return function_key_name(event.key) + (event.state == KeyState::Pressed ? " down" : " up");
}

class KeyGrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ready) << display_.error;
    ASSERT_TRUE(keyboard.connected());
    auto opened = KeyGrabber::open([this](const ShortcutEvent& e) { events.put(describe(e)); });
    ASSERT_TRUE(opened) << opened.error();
    grabber = std::move(opened.value());
  }

  // The next reported event, or a note that none came.
  std::string next_event() { return events.next().value_or("(no event)"); }

  const desktop_test::TestDisplay& display_ = desktop_test::test_display();  // before any client
  XClient keyboard;
  Inbox<std::string> events;
  std::unique_ptr<KeyGrabber> grabber;
};

TEST_F(KeyGrabberTest, ServerAutoRepeatOfAHeldKeyIsNotReported) {
  // A fast auto-repeat, so that holding the key for a moment repeats it often.
  ASSERT_TRUE(XkbSetAutoRepeatRate(keyboard.display(), XkbUseCoreKbd, 20, 10));
  XSync(keyboard.display(), False);
  ASSERT_TRUE(grabber->grab(FunctionKey::F9));
  ASSERT_TRUE(grabber->grab(FunctionKey::F10));
  keyboard.key(XK_F9, true);
  std::this_thread::sleep_for(
      std::chrono::milliseconds(400));  // room for repeats, not a measurement
  keyboard.key(XK_F9, false);
  keyboard.tap(XK_F10);  // marks the end of what the held key produced
  EXPECT_EQ(next_event(), "F9 down");
  EXPECT_EQ(next_event(), "F9 up");
  EXPECT_EQ(next_event(), "F10 down");
}

TEST_F(KeyGrabberTest, KeyWorksUnderEveryLockState) {
  struct Case {
    const char* locks;
    std::vector<KeySym> toggles;
  };
  const Case cases[] = {
      {"caps lock", {XK_Caps_Lock}},
      {"num lock", {XK_Num_Lock}},
      {"caps and num lock", {XK_Caps_Lock, XK_Num_Lock}},
  };
  ASSERT_TRUE(grabber->grab(FunctionKey::F8));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locks);
    for (KeySym lock : c.toggles) keyboard.tap(lock);
    keyboard.tap(XK_F8);
    for (KeySym lock : c.toggles) keyboard.tap(lock);  // back to no lock
    EXPECT_EQ(next_event(), "F8 down");
    EXPECT_EQ(next_event(), "F8 up");
  }
}

TEST_F(KeyGrabberTest, KeyHeldByAnotherClientIsRefusedWithAReason) {
  XClient rival;
  XGrabKey(rival.display(), rival.keycode(XK_F9), 0, DefaultRootWindow(rival.display()), False,
           GrabModeAsync, GrabModeAsync);
  XSync(rival.display(), False);

  Outcome refused = grabber->grab(FunctionKey::F9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "F9 is already grabbed by another X client");

  // The refusal leaves the grabber working for other keys.
  ASSERT_TRUE(grabber->grab(FunctionKey::F10));
  keyboard.tap(XK_F10);
  EXPECT_EQ(next_event(), "F10 down");
}

TEST_F(KeyGrabberTest, KeysWithoutKeyCodeGetASpareOne) {
  XClient before;
  ASSERT_EQ(before.keycode(XK_F13), 0) << "this X server maps F13 already";
  for (FunctionKey key : {FunctionKey::F13, FunctionKey::F24}) {
    SCOPED_TRACE(function_key_name(key));
    ASSERT_TRUE(grabber->grab(key));
  }
  XClient after;
  ASSERT_NE(after.keycode(XK_F13), 0);
  ASSERT_NE(after.keycode(XK_F24), after.keycode(XK_F13));
  after.tap(XK_F24);
  after.tap(XK_F13);
  EXPECT_EQ(next_event(), "F24 down");
  EXPECT_EQ(next_event(), "F24 up");
  EXPECT_EQ(next_event(), "F13 down");
  EXPECT_EQ(next_event(), "F13 up");
}

TEST_F(KeyGrabberTest, WithoutASpareKeyCodeTheGrabFailsAndSaysWhy) {
  // Gives every empty key code a symbol for the length of the test.
  Display* d = keyboard.display();
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(d, &min_code, &max_code);
  int per_code = 0;
  KeySym* map =
      XGetKeyboardMapping(d, static_cast<KeyCode>(min_code), max_code - min_code + 1, &per_code);
  std::vector<int> filled;
  for (int code = min_code; code <= max_code; ++code) {
    const KeySym* row = map + static_cast<long>(code - min_code) * per_code;
    if (std::all_of(row, row + per_code, [](KeySym s) { return s == NoSymbol; }))
      filled.push_back(code);
  }
  XFree(map);
  KeySym placeholder[1] = {XK_Hyper_R};
  for (int code : filled) XChangeKeyboardMapping(d, code, 1, placeholder, 1);
  XSync(d, False);

  Outcome refused = grabber->grab(FunctionKey::F20);

  KeySym nothing[1] = {NoSymbol};
  for (int code : filled) XChangeKeyboardMapping(d, code, 1, nothing, 1);
  XSync(d, False);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "F20 has no key in the keyboard map and no spare key code is free to give it one");
}

TEST_F(KeyGrabberTest, UngrabbedKeyIsNoLongerReportedAndFreeForOthers) {
  ASSERT_TRUE(grabber->grab(FunctionKey::F9));
  ASSERT_TRUE(grabber->ungrab(FunctionKey::F9));
  ASSERT_TRUE(grabber->ungrab(FunctionKey::F9));  // not grabbed: still fine
  ASSERT_TRUE(grabber->grab(FunctionKey::F11));
  keyboard.tap(XK_F9);
  keyboard.tap(XK_F11);
  EXPECT_EQ(next_event(), "F11 down");  // the F9 taps came first and were not reported

  auto second = KeyGrabber::open([](const ShortcutEvent&) {});
  ASSERT_TRUE(second);
  EXPECT_TRUE(second.value()->grab(FunctionKey::F9));
}

TEST_F(KeyGrabberTest, GrabbingTwiceIsHarmless) {
  ASSERT_TRUE(grabber->grab(FunctionKey::F7));
  ASSERT_TRUE(grabber->grab(FunctionKey::F7));
  keyboard.tap(XK_F7);
  EXPECT_EQ(next_event(), "F7 down");
  EXPECT_EQ(next_event(), "F7 up");
}

}  // namespace
}  // namespace wordwhirl::platform::x11
