// Telling a Wayland session from an X11 one.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/session_check.h"

namespace wordwhirl::platform::gtk {
namespace {

TEST(SessionCheckTest, WaylandIsToldByEitherVariable) {
  struct Case {
    const char* session_type;     // null: unset
    const char* wayland_display;  // null: unset
    bool wayland;
  };
  // One sign is enough: "x11" with "wayland-0" counts as Wayland, and so does "wayland" with no
  // display. An empty WAYLAND_DISPLAY counts as unset.
  const Case cases[] = {
      {nullptr, nullptr, false},  {"x11", nullptr, false}, {"wayland", nullptr, true},
      {"x11", "wayland-0", true}, {nullptr, "", false},    {"tty", nullptr, false},
  };
  for (const Case& c : cases) {
    // Both variables are set or removed in each round, since a value left by the row before, or by
    // the desktop that runs the tests, would decide the answer instead.
    if (c.session_type)
      setenv("XDG_SESSION_TYPE", c.session_type, 1);
    else
      unsetenv("XDG_SESSION_TYPE");
    if (c.wayland_display)
      setenv("WAYLAND_DISPLAY", c.wayland_display, 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(is_wayland_session(), c.wayland)
        << (c.session_type ? c.session_type : "(unset)") << " / "
        << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
