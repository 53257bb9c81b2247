// The shell's windows as the X server and a window manager see them: the
// bar's flags, its hidden start, its placement queries, the mouse passing
// through it, and the main window's limits and frame hint.

#include <gtest/gtest.h>

// X11 headers after gtest (gdkx.h brings Xlib): their macros (None, Bool)
// clash with its names.
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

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

// Gives 0 for a window that is not a WebWindow or has no web view. The toplevel must already be
// realized, since GTK has no GDK window to ask for an id before that.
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
  // At most 50 waits of 100 ms, so about five seconds without a matching press; traffic on the
  // connection ends a wait early.
  for (int round = 0; round < 50; ++round) {
    // Xlib's own queue is emptied before poll, because events it has already read no longer make
    // the socket readable. Events that do not match are dropped.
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

// Shared by the setup handler, the map handler and the code after the run. It lives on the stack
// of the lambda that calls run, so the pointer given to the signal stays valid while the loop
// turns.
struct Probe {
  // A second connection beside GDK's, so the facts come from the X server and the clicks on
  // `beneath` do not land in GTK's event queue.
  Display* display = nullptr;
  XID beneath = 0;  // a window under the bar that wants clicks
  json facts;
};

// Runs once the bar is mapped, makes the click test and ends the main loop, which lets
// observe_windows go on to read the remaining facts. FALSE lets other handlers see the event too.
gboolean on_bar_mapped(GtkWidget*, GdkEvent*, gpointer data) {
  auto* probe = static_cast<Probe*>(data);
  Display* d = probe->display;
  // GDK's requests go first: requests on two connections have no fixed order between them, so the
  // bar's changes must reach the server before the fake click does.
  gdk_display_sync(gdk_display_get_default());
  XSync(d, False);
  // Facts about the bar once shown.
  probe->facts["bar viewable after show"] = true;
  // The point (600, 720) is inside the bar, which spans x 500 to 780 and y 700 to 744, and inside
  // the window beneath, 400 to 900 by 650 to 800. The press therefore arrives there only if the
  // bar lets it through.
  probe->facts["click passes through"] = [&] {
    XTestFakeMotionEvent(d, -1, 600, 720, 0);
    XTestFakeButtonEvent(d, 1, True, 0);
    // The release follows at once so that the server is not left with a button held down.
    XTestFakeButtonEvent(d, 1, False, 0);
    XSync(d, False);
    return button_press_arrives(d, probe->beneath);
  }();
  gtk_main_quit();
  return FALSE;
}

// Collects the facts in three stages: the setup handler records the state before the bar is shown,
// on_bar_mapped tries the click and ends the loop, and the code after run reads the window
// properties. The shell is still in scope in that last stage, which keeps the windows readable.
// Text that is not JSON comes back under "broken".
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
      // GDK buffers requests on its own connection; without this sync the queries through `d`
      // could miss windows it has only just asked for.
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
      // The flag says whether a minimum was supplied at all; without it the two numbers mean
      // nothing, and null is recorded.
      facts["main minimum"] =
          (limits.flags & PMinSize) ? json{limits.min_width, limits.min_height} : json();

      // On failure the error text takes the place of the size, so a failing comparison shows it.
      Result<PhysicalSize> size = bar->outer_size();
      facts["bar outer size"] =
          size ? json{size.value().width, size.value().height} : json(size.error());
      Result<std::optional<Monitor>> monitor = bar->current_monitor();
      // Two things can be absent: the query may fail, or it may succeed and find no monitor. In
      // both cases the facts stay unset and the comparisons fail.
      if (monitor && monitor.value()) {
        const Monitor& m = *monitor.value();
        facts["work area"] = {m.work_position.x, m.work_position.y, m.work_size.width,
                              m.work_size.height};
        facts["scale"] = m.scale_factor;
      }

      FrameStyle dark_frame;
      dark_frame.dark = true;
      facts["frame style"] = main_window->set_frame_style(dark_frame).ok();

      // A window beneath the bar's place that wants clicks.
      XSetWindowAttributes wants{};
      wants.event_mask = ButtonPressMask;
      // Placed at (400, 650) with 500 x 150 pixels, it reaches beyond the bar's later place on
      // every side.
      probe.beneath = XCreateWindow(d, root, 400, 650, 500, 150, 0, CopyFromParent, InputOutput,
                                    CopyFromParent, CWEventMask, &wants);
      XMapWindow(d, probe.beneath);
      XSync(d, False);

      facts["moved"] = bar->set_position({500, 700}).ok();
      facts["ignores mouse"] = bar->set_ignore_cursor_events(true).ok();
      GtkWidget* bar_widget = gtk_widget_get_toplevel(
          GTK_WIDGET(std::dynamic_pointer_cast<WebWindow>(bar)->web_view()));
      // Connected before show, so the map event cannot be missed; it is what ends the loop.
      g_signal_connect(bar_widget, "map-event", G_CALLBACK(on_bar_mapped), &probe);
      facts["shown"] = bar->show().ok();
      // The ids are kept as facts because they are needed after the run, outside this handler.
      facts["bar id"] = bar_id;
      facts["main id"] = main_id;
    });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "<!doctype html>main"}, {"/bar.html", "<!doctype html>bar"}}, "main.html",
        "bar.html"));
    json& facts = probe.facts;
    if (!ran) facts["run error"] = ran.error();
    // Without the ids the setup handler did not finish, and there is no window to ask about.
    if (facts.contains("bar id")) {
      auto bar_id = facts["bar id"].get<XID>();
      auto main_id = facts["main id"].get<XID>();
      facts["bar state"] = desktop_test::atom_names(d, bar_id, "_NET_WM_STATE");
      // This property has its own name as its type. Its first item holds flags, where bit 2 marks
      // the third item, the decorations, as valid; 0 there asks for no frame, which differs from
      // "not set".
      std::vector<unsigned long> motif = desktop_test::cardinal_property(
          d, bar_id, "_MOTIF_WM_HINTS", XInternAtom(d, "_MOTIF_WM_HINTS", False));
      facts["bar decorations"] =
          motif.size() >= 3 && (motif[0] & 2) ? json(motif[2]) : json("not set");
      XWMHints* hints = XGetWMHints(d, bar_id);
      // As with the size limits, the value counts only when its flag is set; otherwise null is
      // recorded, which equals neither true nor false.
      facts["bar takes input"] =
          hints != nullptr && (hints->flags & InputHint) ? json(hints->input != 0) : json();
      if (hints != nullptr) XFree(hints);
      XID child = 0;
      int x = 0, y = 0;
      // XGetGeometry gives a position relative to the parent window, so the place on the screen
      // comes from translating the bar's corner (0, 0) to root coordinates.
      XTranslateCoordinates(d, bar_id, DefaultRootWindow(d), 0, 0, &x, &y, &child);
      facts["bar position"] = {x, y};
      XID ignored_root = 0;
      int gx = 0, gy = 0;
      unsigned width = 0, height = 0, border = 0, depth = 0;
      XGetGeometry(d, bar_id, &ignored_root, &gx, &gy, &width, &height, &border, &depth);
      facts["bar geometry"] = {width, height};
      facts["main state"] = desktop_test::atom_names(d, main_id, "_NET_WM_STATE");
      XTextProperty variant{};
      if (XGetTextProperty(d, main_id, &variant, XInternAtom(d, "_GTK_THEME_VARIANT", False)) &&
          variant.value) {
        // The length is taken from nitems, so the text does not depend on a terminator.
        facts["main theme variant"] =
            std::string(reinterpret_cast<char*>(variant.value), variant.nitems);
        XFree(variant.value);
      }
    }
    return facts.dump();
  });
  // Parsing without exceptions turns bad text into a discarded value; the raw text is then wrapped
  // so that SetUp can print it.
  json parsed = json::parse(report, nullptr, false);
  return parsed.is_discarded() ? json{{"broken", report}} : parsed;
}

// GoogleTest builds a new fixture for each test, so every test below starts a shell of its own. A
// fatal failure in SetUp keeps the test body from running on incomplete facts.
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
  // This fact is written only by on_bar_mapped, so it stays null if the bar was never mapped.
  EXPECT_EQ(facts["bar viewable after show"], true);
}

TEST_F(ShellWindowsTest, BarIsOnTopUndecoratedUnfocusableAndOffTheTaskbar) {
  std::vector<std::string> state = facts["bar state"];
  for (const char* wanted :
       {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_TRUE(contains(state, wanted)) << wanted << " missing from " << facts["bar state"].dump();
  }
  EXPECT_EQ(facts["bar decorations"], 0);
  EXPECT_EQ(facts["bar takes input"], false);
  // The main window is checked as well, to show that the flags belong to the bar and are not given
  // to both windows.
  std::vector<std::string> main_state = facts["main state"];
  EXPECT_FALSE(contains(main_state, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(contains(main_state, "_NET_WM_STATE_SKIP_TASKBAR"));
}

TEST_F(ShellWindowsTest, SizesAndLimitsFollowTheManifest) {
  // The shell's answer and the X server's geometry must agree; the bar has no frame and the scale
  // is 1, so both equal the 280 x 44 of its window entry.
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

// Checks that a direct call on the main thread does not overtake a change queued earlier by a
// worker. If the second show ran first, the queued hide would come last and leave the bar hidden.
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
      // The reference to `facts` stays valid because run does not return before this task has
      // ended the loop.
      queue->post([&facts, app, queue] {
        // Runs after everything queued before it.
        GtkWidget* widget = gtk_widget_get_toplevel(
            GTK_WIDGET(std::dynamic_pointer_cast<WebWindow>(app->window("bar"))->web_view()));
        facts["bar visible"] = gtk_widget_get_visible(widget) != 0;
        gtk_main_quit();
      });
    });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "main"}, {"/bar.html", "bar"}}, "main.html", "bar.html"));
    if (!ran) facts["run error"] = ran.error();
    return facts.dump();
  });
  // Comparing the whole text also catches a run error or a missing fact.
  EXPECT_EQ(report, R"({"bar visible":true})");
}

// The X window's place and size on the screen: {x, y, width, height}.
json screen_rect(Display* display, XID window) {
  XID root = 0, child = 0;
  int x = 0, y = 0, gx = 0, gy = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(display, window, &root, &gx, &gy, &width, &height, &border, &depth);
  // The geometry call supplies the size only; its position is relative to the parent, so the
  // corner is translated to root coordinates here.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return json{x, y, width, height};
}

// The colour of a screen pixel as "#RRGGBB" (the test server's 24-bit visual).
std::string pixel_colour(Display* display, int x, int y) {
  // An image of the root window includes the windows visible on it, so this is what the screen
  // shows. The point must lie on the screen, or the request fails.
  XImage* image = XGetImage(display, DefaultRootWindow(display), x, y, 1, 1, AllPlanes, ZPixmap);
  // Empty text equals no colour, so watch_frame simply polls again.
  if (image == nullptr) return "";
  // Room for "#", six digits and the terminator; the mask below keeps the number to six digits.
  char text[8];
  std::snprintf(text, sizeof text, "#%06lX", XGetPixel(image, 0, 0) & 0xFFFFFFul);
  XDestroyImage(image);
  return text;
}

// Turns GDK's 0 to 1 channels into bytes, adding 0.5 so that the cast rounds: 0x20 is stored as
// about 0.1255, and times 255 it gives 32 again, not 31.
std::string rgba_colour(const GdkRGBA& colour) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", static_cast<int>(colour.red * 255 + 0.5),
                static_cast<int>(colour.green * 255 + 0.5),
                static_cast<int>(colour.blue * 255 + 0.5));
  return text;
}

// Walks the widget tree by passing itself as the callback. The forall variant also visits a
// container's internal children, which foreach would skip.
void collect_labels(GtkWidget* widget, gpointer labels) {
  if (GTK_IS_LABEL(widget)) static_cast<std::vector<GtkWidget*>*>(labels)->push_back(widget);
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), collect_labels, labels);
}

// Stands on the stack around run, so the timer's pointer to it holds until watch_frame removes
// itself.
struct FrameWatch {
  Display* display = nullptr;
  AppHandle app;
  int polls = 0;
  json facts;
};

// Every 100 ms, until the header bar is painted in the caption colour (or
// 10 s have passed): what the header bar and the screen show.
gboolean watch_frame(gpointer data) {
  // Each poll overwrites the facts of the one before, so the report holds the state at the last
  // poll.
  auto* watch = static_cast<FrameWatch*>(data);
  auto main_window = watch->app->window("main");
  XID main_id = toplevel_xid(main_window);
  GtkWidget* toplevel = gtk_widget_get_toplevel(
      GTK_WIDGET(std::dynamic_pointer_cast<WebWindow>(main_window)->web_view()));
  GtkWidget* header = gtk_window_get_titlebar(GTK_WINDOW(toplevel));
  json& facts = watch->facts;
  facts["header bar"] = header != nullptr && GTK_IS_HEADER_BAR(header);
  const json rect = screen_rect(watch->display, main_id);
  // 40 pixels in and 12 down: past the five-pixel edge and within the header bar.
  facts["caption pixel"] =
      pixel_colour(watch->display, rect[0].get<int>() + 40, rect[1].get<int>() + 12);
  json edge = json::array();
  // The first five pixels from the left at half the window's height, where the test expects the
  // border colour.
  for (int x = 0; x < 5; ++x) {
    edge.push_back(pixel_colour(watch->display, rect[0].get<int>() + x,
                                rect[1].get<int>() + rect[3].get<int>() / 2));
  }
  facts["edge pixels"] = edge;
  if (header != nullptr) {
    GtkStyleContext* style = gtk_widget_get_style_context(header);
    GdkRGBA background{};
    GdkRGBA* value = nullptr;
    // GTK returns this property as a fresh allocation, so the value is copied out and freed. If
    // there is none, the background stays zeroed and reads as "#000000".
    gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &value,
                          nullptr);
    if (value != nullptr) background = *value, gdk_rgba_free(value);
    facts["header background"] = rgba_colour(background);
    std::vector<GtkWidget*> labels;
    collect_labels(header, &labels);
    json colours = json::array();
    for (GtkWidget* label : labels) {
      // The header may hold other labels; only the one with the window's title counts.
      if (std::string(gtk_label_get_text(GTK_LABEL(label))) != "Wordwhirl") continue;
      GtkStyleContext* label_style = gtk_widget_get_style_context(label);
      GdkRGBA colour{};
      gtk_style_context_get_color(label_style, gtk_style_context_get_state(label_style), &colour);
      colours.push_back(rgba_colour(colour));
    }
    facts["title colours"] = colours;
  }
  // The counter rises only while the colour is wrong, and the 101st such poll gives up. The test
  // then fails on the recorded colours instead of hanging.
  if (facts["caption pixel"] == "#203040" || ++watch->polls > 100) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The style's colours have red in the low byte, so 0x403020 is #203040 for the caption, 0x0000C0
// is #C00000 for the border and 0xF0E0D0 is #D0E0F0 for the text. The colours are checked as GTK's
// computed style and as pixels on the screen.
TEST(ShellFrameTest, TheHeaderBarTakesTheCaptionTextAndBorderColours) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  desktop_test::TempFolder folder;
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    FrameWatch watch;
    watch.display = XOpenDisplay(nullptr);
    auto shell = create_desktop_shell();
    shell->set_setup([&](const AppHandle& app) {
      watch.app = app;
      // Colour references: red in the low byte.
      FrameStyle style{true, 0x403020, 0x0000C0, 0xF0E0D0};
      watch.facts["set"] = app->window("main")->set_frame_style(style).ok();
      // The bar has no frame to colour, so the call is expected to fail there.
      watch.facts["bar refused"] = !app->window("bar")->set_frame_style(style).ok();
      g_timeout_add(100, watch_frame, &watch);
    });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "<!doctype html>main"}, {"/bar.html", "<!doctype html>bar"}}, "main.html",
        "bar.html"));
    if (!ran) watch.facts["run error"] = ran.error();
    return watch.facts.dump();
  });
  const json facts = json::parse(report, nullptr, false);
  ASSERT_TRUE(facts.is_object()) << report;
  // value with a default is used because `facts` is const, where operator[] on a missing key is
  // undefined. A missing fact becomes a failed comparison that prints the report.
  EXPECT_EQ(facts.value("set", false), true) << report;
  EXPECT_EQ(facts.value("bar refused", false), true) << report;
  EXPECT_EQ(facts.value("header bar", false), true) << report;
  EXPECT_EQ(facts.value("header background", ""), "#203040") << report;
  EXPECT_EQ(facts.value("caption pixel", ""), "#203040") << report;
  EXPECT_EQ(facts.value("title colours", json()), json({"#D0E0F0"})) << report;
  // The edge around the window, five pixels wide without a compositor.
  EXPECT_EQ(facts.value("edge pixels", json()),
            json({"#C00000", "#C00000", "#C00000", "#C00000", "#C00000"}))
      << report;
}

// The main window of a fresh start on a screen whose panels leave
// `work_area` free: where the X server has it.
json main_window_on(const std::vector<long>& work_area) {
  desktop_test::TempFolder folder;
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    Display* d = XOpenDisplay(nullptr);
    // Set before the shell runs, since the work area has to be known when the main window gets its
    // first place.
    desktop_test::set_cardinals(d, DefaultRootWindow(d), "_NET_WORKAREA", XA_CARDINAL, work_area);
    desktop_test::set_cardinals(d, DefaultRootWindow(d), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {0});
    json facts;
    auto shell = create_desktop_shell();
    shell->set_setup([&](const AppHandle& app) {
      // The loop gets 300 ms to place and size the window before it ends. The lambda captures
      // nothing, so it converts to the plain function pointer GLib wants.
      g_timeout_add(
          300,
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
      facts["main id"] = toplevel_xid(app->window("main"));
    });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "<!doctype html>main"}, {"/bar.html", "<!doctype html>bar"}}, "main.html",
        "bar.html"));
    if (!ran) facts["run error"] = ran.error();
    if (facts.contains("main id")) facts["rect"] = screen_rect(d, facts["main id"].get<XID>());
    // A property on the root window does not belong to the connection that set it, so it is
    // removed here to keep it from later tests on the same server.
    XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False));
    XSync(d, False);
    return facts.dump();
  });
  json parsed = json::parse(report, nullptr, false);
  return parsed.is_discarded() ? json{{"broken", report}} : parsed;
}

TEST(ShellWorkAreaTest, TheMainWindowStartsInsideTheWorkAreaAndShrinksToIt) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  // The expected window is 910 x 676: 900 x 620 of content plus the frame and header. In the first
  // case it is centred, at (1280 - 910) / 2 = 185 and 30 + (740 - 676) / 2 = 62. In the second,
  // 676 does not fit in 560, so it starts at y 100 and is 560 high. In the third, 910 does not fit
  // in 700, so it starts at x 400 and is 700 wide.
  struct Case {
    const char* situation;
    std::vector<long> area;
    json rect;  // where the main window is
  } cases[] = {
      {"panels at the top and the bottom", {0, 30, 1280, 740}, json{185, 62, 910, 676}},
      {"a work area lower than the window", {0, 100, 1280, 560}, json{185, 100, 910, 560}},
      {"a narrow work area on the right", {400, 0, 700, 800}, json{400, 62, 700, 676}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.situation);
    const json facts = main_window_on(c.area);
    EXPECT_EQ(facts.value("rect", json()), c.rect) << facts.dump();
  }
}

// The bounding box of a window's bounding shape as the X server keeps it
// ({x, y, width, height}; the whole window when it is not shaped).
json shape_extents(Display* display, XID window) {
  // An empty shape and a failed query both give four zeros, which match none of the boxes the
  // tests wait for.
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(display, window, ShapeBounding, &count, &ordering);
  if (rectangles == nullptr || count == 0) {
    if (rectangles != nullptr) XFree(rectangles);
    return json{0, 0, 0, 0};
  }
  // The box starts as a point at the first rectangle's corner and grows over all of them.
  // Rectangles {90, 12, 100, 8} and {90, 20, 100, 12} reach right 190 and bottom 32, which gives
  // {90, 12, 100, 20}.
  int left = rectangles[0].x, top = rectangles[0].y, right = left, bottom = top;
  for (int i = 0; i < count; ++i) {
    left = std::min<int>(left, rectangles[i].x);
    top = std::min<int>(top, rectangles[i].y);
    right = std::max<int>(right, rectangles[i].x + rectangles[i].width);
    bottom = std::max<int>(bottom, rectangles[i].y + rectangles[i].height);
  }
  XFree(rectangles);
  return json{left, top, right - left, bottom - top};
}

// A bar page that paints one 100 x 20 box in the middle of its transparent
// window, 200 wide after the event "grow".
constexpr const char* kBoxPage = R"(<!doctype html><style>
html, body { margin: 0; height: 100%; background: transparent; }
body { display: flex; align-items: center; justify-content: center; }
#box { width: 100px; height: 20px; background: #3060c0; }
</style><div id="box"></div><script>
window.__WORDWHIRL__.listen('grow', () => { document.getElementById('box').style.width = '200px'; });
</script>)";

// The keys in `facts` also serve as the progress of watch_shape: neither "box" nor "grown" at
// first, then "box", then both.
struct ShapeWatch {
  Display* display = nullptr;
  AppHandle app;
  XID bar = 0;
  int polls = 0;
  int poll_limit = 600;
  json facts;
};

// Every 50 ms: once the shape is the box, the box grows; once the shape has
// followed, or after the poll limit (30 s), the loop ends.
gboolean watch_shape(gpointer data) {
  auto* watch = static_cast<ShapeWatch*>(data);
  const json extents = shape_extents(watch->display, watch->bar);
  // Kept for the failure message: it shows which shape the bar had when the polling stopped.
  watch->facts["last"] = extents;
  // The bar is 280 x 44, so the centred 100 x 20 box starts at (280 - 100) / 2 = 90 and (44 - 20)
  // / 2 = 12; at 200 wide it starts at 40. Recording "box" closes this branch, so "grow" is sent
  // only once.
  if (!watch->facts.contains("box") && extents == json({90, 12, 100, 20})) {
    watch->facts["box"] = extents;
    (void)watch->app->emit(EventTarget::window("bar"), "grow", "{}");
  } else if (watch->facts.contains("box") && extents == json({40, 12, 200, 20})) {
    watch->facts["grown"] = extents;
  }
  if (watch->facts.contains("grown") || ++watch->polls > watch->poll_limit) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

// The bar's shape and visual with the box page, with or without a
// compositor (one announces itself by owning the selection _NET_WM_CM_S0).
json observe_bar_shape(bool compositor) {
  desktop_test::TempFolder folder;
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    ShapeWatch watch;
    watch.display = XOpenDisplay(nullptr);
    Display* d = watch.display;
    // With a compositor nothing is cut: a while to see that suffices.
    if (compositor) watch.poll_limit = 30;
    // The selection is taken before the shell is created, so the compositor is already announced
    // when the bar's window is made.
    if (compositor) {
      // A selection needs a window as its owner; this one is never mapped. The server drops the
      // ownership when the connection closes, so `d` stays open for the whole run.
      XID owner = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
      XSetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False), owner, CurrentTime);
      XSync(d, False);
    }
    auto shell = create_desktop_shell();
    shell->set_setup([&](const AppHandle& app) {
      auto bar = app->window("bar");
      watch.app = app;
      watch.bar = toplevel_xid(bar);
      (void)bar->show();
      g_timeout_add(50, watch_shape, &watch);
    });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "<!doctype html>main"}, {"/bar.html", kBoxPage}}, "main.html", "bar.html"));
    if (!ran) watch.facts["run error"] = ran.error();
    // Only the first flag, whether the window has a bounding shape, is wanted. The call fills in
    // all its results, so the others share throwaway variables.
    int shaped = 0, ignored = 0;
    unsigned int ignored_size = 0;
    XShapeQueryExtents(d, watch.bar, &shaped, &ignored, &ignored, &ignored_size, &ignored_size,
                       &ignored, &ignored, &ignored, &ignored_size, &ignored_size);
    watch.facts["shaped"] = shaped != 0;
    // Read after the loop, while the shell still holds the window. A depth of 32 means a visual
    // with an alpha channel, 24 one without.
    XWindowAttributes attributes{};
    XGetWindowAttributes(d, watch.bar, &attributes);
    watch.facts["depth"] = attributes.depth;
    return watch.facts.dump();
  });
  json parsed = json::parse(report, nullptr, false);
  return parsed.is_discarded() ? json{{"broken", report}} : parsed;
}

// Both stages are needed: the first shows that the cut fits the painted box, the second that the
// cut follows when the page changes.
TEST(ShellBarShapeTest, WithoutACompositorTheBarIsCutToWhatItsPagePaints) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  const json facts = observe_bar_shape(false);
  EXPECT_EQ(facts.value("box", json()), json({90, 12, 100, 20})) << facts.dump();
  EXPECT_EQ(facts.value("grown", json()), json({40, 12, 200, 20})) << facts.dump();
  EXPECT_EQ(facts.value("shaped", json()), true);
  EXPECT_EQ(facts.value("depth", json()), 24);
}

// The uncut bar never has the box's extents, so the polls run out after about 1.5 seconds, time in
// which a wrong cut could show itself.
TEST(ShellBarShapeTest, WithACompositorTheBarKeepsItsSeeThroughVisualUncut) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  const json facts = observe_bar_shape(true);
  EXPECT_EQ(facts.value("depth", json()), 32) << facts.dump();
  EXPECT_EQ(facts.value("shaped", json()), false) << facts.dump();
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
