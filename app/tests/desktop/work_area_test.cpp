// A monitor's work area from the window manager's _NET_WORKAREA.

#include <gtest/gtest.h>
// X11 headers after gtest: their macros (None, Bool) clash with its names.
#include "platform/linux/x11_work_area.h"
#include "x_client.h"
#include "x_window_facts.h"
#include "xvfb_display.h"

namespace wordwhirl::platform::x11 {
namespace {

TEST(WorkAreaTest, IntersectionOfRectangles) {
  struct Case {
    Rect a, b, expected;
  };
  // In the last case the first rectangle spans x -50 to 50, so only 0 to 50 is shared, which gives
  // width 50. Touching edges keep the shared corner but have no width and no height.
  const Case cases[] = {
      {{0, 0, 100, 100}, {50, 50, 100, 100}, {50, 50, 50, 50}},
      {{0, 0, 100, 100}, {10, 10, 20, 20}, {10, 10, 20, 20}},
      {{0, 0, 100, 100}, {100, 0, 50, 50}, {100, 0, 0, 0}},  // touching edges: no overlap
      {{-50, 0, 100, 100}, {0, 0, 1280, 800}, {0, 0, 50, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(intersection(c.a, c.b), c.expected);
}

// The test plays the window manager: it writes the root window's properties on one connection and
// asks for the work area on another.
TEST(WorkAreaTest, PublishedAreaIsCutToTheMonitor) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  desktop_test::XClient wm;
  Display* d = wm.display();
  XID root = DefaultRootWindow(d);
  const Rect left_monitor{0, 0, 1280, 800};
  const Rect right_monitor{1280, 0, 1280, 800};
  struct Case {
    const char* situation;
    std::vector<long> areas;    // empty: no property
    std::vector<long> current;  // empty: no property
    Rect monitor;
    Rect expected;
  };
  // The right monitor spans x 1280 to 2560, so an area of {0, 30, 2560, 740} is cut to {1280, 30,
  // 1280, 740}. Each desktop takes four numbers, so desktop 1 uses the second four. An area
  // without overlap or a desktop past the list gives the whole monitor, while a missing current
  // desktop means the first.
  const Case cases[] = {
      {"no window manager", {}, {}, left_monitor, left_monitor},
      {"bottom panel", {0, 0, 1280, 760}, {0}, left_monitor, {0, 0, 1280, 760}},
      {"panels on a wide screen, left monitor",
       {0, 30, 2560, 740},
       {0},
       left_monitor,
       {0, 30, 1280, 740}},
      {"panels on a wide screen, right monitor",
       {0, 30, 2560, 740},
       {0},
       right_monitor,
       {1280, 30, 1280, 740}},
      {"area on the other monitor only", {0, 0, 1280, 760}, {0}, right_monitor, right_monitor},
      {"second desktop",
       {0, 0, 1280, 760, 0, 40, 1280, 760},
       {1},
       left_monitor,
       {0, 40, 1280, 760}},
      {"current desktop past the list", {0, 0, 1280, 760}, {3}, left_monitor, left_monitor},
      {"no current desktop", {0, 0, 1280, 760}, {}, left_monitor, {0, 0, 1280, 760}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    // Root properties stay until deleted, so each case clears what the last one set; an empty list
    // then really means no property.
    XDeleteProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False));
    XDeleteProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False));
    if (!c.areas.empty())
      desktop_test::set_cardinals(d, root, "_NET_WORKAREA", XA_CARDINAL, c.areas);
    if (!c.current.empty())
      desktop_test::set_cardinals(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, c.current);
    // Makes sure the server has handled the changes before the reader, on its own connection, asks
    // for them.
    XSync(d, False);
    desktop_test::XClient reader;
    EXPECT_EQ(monitor_work_area(reader.display(), c.monitor), c.expected);
  }
}

}  // namespace
}  // namespace wordwhirl::platform::x11
