// The shell's windows as the X server and a window manager see them: the
// bar's flags, its hidden start, its placement queries, the mouse passing
// through it, and the main window's limits and frame hint.

#include <gtest/gtest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <poll.h>
// X11 headers after gtest: their macros (None, Bool) clash with its names.
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <thread>

#include "child_process.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/x11_work_area.h"
#include "stub_app.h"
#include "temp_folder.h"
#include "x_window_facts.h"
#include "xvfb_display.h"

namespace wordwhirl::platform::gtk {
namespace {

using nlohmann::json;

XID toplevel_xid(const std::shared_ptr<platform::Window>& window) {
  auto web = std::dynamic_pointer_cast<WebWindow>(window);
  if (!web || web->web_view() == nullptr) return 0;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(web->web_view()));
  return GDK_WINDOW_XID(gtk_widget_get_window(toplevel));
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Waits (bounded) for a button press on `window`.
bool button_press_arrives(Display* display, XID window) {
  for (int round = 0; round < 50; ++round) {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == ButtonPress && event.xbutton.window == window) return true;
    }
    pollfd watched{ConnectionNumber(display), POLLIN, 0};
    poll(&watched, 1, 100);
  }
  return false;
}

struct Probe {
  Display* display = nullptr;
  XID beneath = 0;  // a window under the bar that wants clicks
  json facts;
};

gboolean on_bar_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  Display* d = probe->display;
  gdk_display_sync(gdk_display_get_default());
  XSync(d, False);
  // Facts about the bar once shown.
  probe->facts["bar viewable after show"] = true;
  probe->facts["click passes through"] = [&] {
    XTestFakeMotionEvent(d, -1, 600, 720, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    return button_press_arrives(d, probe->beneath);
  }();
  gtk_main_quit();
  return FALSE;
}

json observe_windows() {
  desktop_test::TempFolder folder;
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    auto shell = create_desktop_shell();
    Probe probe;
    probe.display = XOpenDisplay(nullptr);
    Display* d = probe.display;
    XID root = DefaultRootWindow(d);
    // A window manager's work area: a 30-pixel panel at the top and bottom.
    desktop_test::set_cardinals(d, root, "_NET_WORKAREA", XA_CARDINAL, {0, 30, 1280, 740});
    desktop_test::set_cardinals(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {0});

    shell->set_setup([&](const AppHandle& app) {
      gdk_display_sync(gdk_display_get_default());
      json& facts = probe.facts;
      auto bar = app->window("bar");
      auto main_window = app->window("main");
      XID bar_id = toplevel_xid(bar);
      XID main_id = toplevel_xid(main_window);
      facts["bar viewable at start"] = desktop_test::is_viewable(d, bar_id);
      facts["main viewable at start"] = desktop_test::is_viewable(d, main_id);

      XSizeHints limits{};
      long supplied = 0;
      XGetWMNormalHints(d, main_id, &limits, &supplied);
      facts["main minimum"] = (limits.flags & PMinSize) ? json{limits.min_width, limits.min_height} : json();

      Result<PhysicalSize> size = bar->outer_size();
      facts["bar outer size"] = size ? json{size.value().width, size.value().height} : json(size.error());
      Result<std::optional<Monitor>> monitor = bar->current_monitor();
      if (monitor && monitor.value()) {
        const Monitor& m = *monitor.value();
        facts["work area"] = {m.work_position.x, m.work_position.y, m.work_size.width, m.work_size.height};
        facts["scale"] = m.scale_factor;
      }

      FrameStyle dark_frame;
      dark_frame.dark = true;
      facts["frame style"] = main_window->set_frame_style(dark_frame).ok();

      // A window beneath the bar's place that wants clicks.
      XSetWindowAttributes wants{};
      wants.event_mask = ButtonPressMask;
      probe.beneath = XCreateWindow(d, root, 400, 650, 500, 150, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWEventMask, &wants);
      XMapWindow(d, probe.beneath);
      XSync(d, False);

      facts["moved"] = bar->set_position({500, 700}).ok();
      facts["ignores mouse"] = bar->set_ignore_cursor_events(true).ok();
      GtkWidget* bar_widget =
          gtk_widget_get_toplevel(GTK_WIDGET(std::dynamic_pointer_cast<WebWindow>(bar)->web_view()));
      g_signal_connect(bar_widget, "map-event", G_CALLBACK(on_bar_mapped), &probe);
      facts["shown"] = bar->show().ok();
      facts["bar id"] = bar_id;
      facts["main id"] = main_id;
    });
    Outcome ran = shell->run(desktop_test::stub_context({{"/main.html", "<!doctype html>main"},
                                                         {"/bar.html", "<!doctype html>bar"}},
                                                        "main.html", "bar.html"));
    json& facts = probe.facts;
    if (!ran) facts["run error"] = ran.error();
    if (facts.contains("bar id")) {
      auto bar_id = facts["bar id"].get<XID>();
      auto main_id = facts["main id"].get<XID>();
      facts["bar state"] = desktop_test::atom_names(d, bar_id, "_NET_WM_STATE");
      std::vector<unsigned long> motif =
          desktop_test::cardinal_property(d, bar_id, "_MOTIF_WM_HINTS", XInternAtom(d, "_MOTIF_WM_HINTS", False));
      facts["bar decorations"] = motif.size() >= 3 && (motif[0] & 2) ? json(motif[2]) : json("not set");
      XWMHints* hints = XGetWMHints(d, bar_id);
      facts["bar takes input"] = hints != nullptr && (hints->flags & InputHint) ? json(hints->input != 0) : json();
      if (hints != nullptr) XFree(hints);
      XID child = 0;
      int x = 0, y = 0;
      XTranslateCoordinates(d, bar_id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      facts["bar position"] = {x, y};
      XID ignored_root = 0;
      int gx = 0, gy = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      XGetGeometry(d, bar_id, &ignored_root, &gx, &gy, &width, &height, &border, &depth);
      facts["bar geometry"] = {width, height};
      facts["main state"] = desktop_test::atom_names(d, main_id, "_NET_WM_STATE");
      XTextProperty variant{};
      if (XGetTextProperty(d, main_id, &variant, XInternAtom(d, "_GTK_THEME_VARIANT", False)) && variant.value) {
        facts["main theme variant"] = std::string(reinterpret_cast<char*>(variant.value), variant.nitems);
        XFree(variant.value);
      }
    }
    return facts.dump();
  });
  json parsed = json::parse(report, nullptr, false);
  return parsed.is_discarded() ? json{{"broken", report}} : parsed;
}

class ShellWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = desktop_test::test_display();
    ASSERT_TRUE(display.ready) << display.error;
    facts = observe_windows();
    ASSERT_FALSE(facts.contains("broken")) << facts.dump();
    ASSERT_FALSE(facts.contains("run error")) << facts.dump();
  }
  json facts;
};

TEST_F(ShellWindowsTest, BarStartsHiddenAndMainVisible) {
  EXPECT_EQ(facts["bar viewable at start"], false);
  EXPECT_EQ(facts["main viewable at start"], true);
  EXPECT_EQ(facts["bar viewable after show"], true);
}

TEST_F(ShellWindowsTest, BarIsOnTopUndecoratedUnfocusableAndOffTheTaskbar) {
  std::vector<std::string> state = facts["bar state"];
  for (const char* wanted : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(contains(state, wanted)) << wanted << " missing from " << facts["bar state"].dump();
  }
  EXPECT_EQ(facts["bar decorations"], 0);
  EXPECT_EQ(facts["bar takes input"], false);
  std::vector<std::string> main_state = facts["main state"];
  EXPECT_FALSE(contains(main_state, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(contains(main_state, "_NET_WM_STATE_SKIP_TASKBAR"));
}

TEST_F(ShellWindowsTest, SizesAndLimitsFollowTheManifest) {
  EXPECT_EQ(facts["bar outer size"], json({280, 44}));
  EXPECT_EQ(facts["bar geometry"], json({280, 44}));
  EXPECT_EQ(facts["main minimum"], json({640, 420}));
}

TEST_F(ShellWindowsTest, BarIsPlacedInTheWorkAreaAndLetsTheMouseThrough) {
  EXPECT_EQ(facts["work area"], json({0, 30, 1280, 740}));
  EXPECT_EQ(facts["scale"], 1.0);
  EXPECT_EQ(facts["moved"], true);
  EXPECT_EQ(facts["bar position"], json({500, 700}));
  EXPECT_EQ(facts["ignores mouse"], true);
  EXPECT_EQ(facts["click passes through"], true);
}

TEST_F(ShellWindowsTest, FrameStyleTellsTheWindowManagerTheDarkVariant) {
  EXPECT_EQ(facts["frame style"], true);
  EXPECT_EQ(facts["main theme variant"], "dark");
}

TEST(ShellWindowOrderTest, ChangesReachTheWindowInTheOrderAsked) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  desktop_test::TempFolder folder;
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    auto shell = create_desktop_shell();
    json facts;
    shell->set_setup([&](const AppHandle& app) {
      auto bar = app->window("bar");
      (void)bar->show();
      // A worker hides the bar (queued: the main thread is busy here), then
      // the main thread shows it again: the later show must win.
      std::thread([bar] { (void)bar->hide(); }).join();
      (void)bar->show();
      auto queue = std::dynamic_pointer_cast<GtkShell>(app)->main_queue();
      queue->post([&facts, app, queue] {
        // Runs after everything queued before it.
        GtkWidget* widget = gtk_widget_get_toplevel(
            GTK_WIDGET(std::dynamic_pointer_cast<WebWindow>(app->window("bar"))->web_view()));
        facts["bar visible"] = gtk_widget_get_visible(widget) != 0;
        gtk_main_quit();
      });
    });
    Outcome ran = shell->run(desktop_test::stub_context({{"/main.html", "main"}, {"/bar.html", "bar"}},
                                                        "main.html", "bar.html"));
    if (!ran) facts["run error"] = ran.error();
    return facts.dump();
  });
  EXPECT_EQ(report, R"({"bar visible":true})");
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
