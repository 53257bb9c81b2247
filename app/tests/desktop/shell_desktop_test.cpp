// The shell's global shortcut and desktop services on a private Xvfb: key
// events reach the handler on the user-interface thread, a key another
// client holds is refused, the warning box opens and closes, and the
// foreground process is found through the window manager's properties.

#include <gtest/gtest.h>

// X11 headers after gtest (gdkx.h brings Xlib): their macros (None, Bool)
// clash with its names.
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <iterator>
#include <thread>

#include "child_process.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/linux_desktop.h"
#include "stub_app.h"
#include "temp_folder.h"
#include "x_client.h"
#include "x_window_facts.h"
#include "xvfb_display.h"

namespace wordwhirl::platform::gtk {
namespace {

using nlohmann::json;

// Runs the shell with blank pages in a child; `setup` gets the handle and the
// facts to fill, and ends the loop itself.
json run_shell(const std::function<void(const AppHandle&, json&)>& setup) {
  desktop_test::TempFolder folder;
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    auto shell = create_desktop_shell();
    json facts;
    // The setup routine gets the facts by reference and may fill them later from callbacks, as
    // they live until run() has returned.
    shell->set_setup([&](const AppHandle& app) { setup(app, facts); });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "main"}, {"/bar.html", "bar"}}, "main.html", "bar.html"));
    // The error is added to the facts gathered so far, so a failure shows how far the setup had
    // come.
    if (!ran) facts["run error"] = ran.error();
    return facts.dump();
  });
  json parsed = json::parse(report, nullptr, false);
  return parsed.is_discarded() ? json{{"broken", report}} : parsed;
}

class ShellDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = desktop_test::test_display();
    ASSERT_TRUE(display.ready) << display.error;
  }
};

TEST_F(ShellDesktopTest, HotkeyEventsReachTheHandlerOnTheUserInterfaceThread) {
  json facts = run_shell([](const AppHandle& app, json& out) {
    // The handler below holds this client too. The server drops a client's grabs when its
    // connection closes, so the rival has to outlive the attempt to take F10.
    auto rival = std::make_shared<desktop_test::XClient>();
    XGrabKey(rival->display(), rival->keycode(XK_F10), 0, DefaultRootWindow(rival->display()),
             False, GrabModeAsync, GrabModeAsync);
    // The rival and the shell use separate connections, and the server keeps no order between
    // them. Waiting here makes sure the rival has the key before the shell asks for it.
    XSync(rival->display(), False);
    Outcome taken = app->shortcut().register_key(FunctionKey::F10);
    out["F10 refused"] = taken ? json("registered") : json(taken.error());

    // Setup runs on the user-interface thread, so its id is the one that the handler's calls are
    // compared with.
    auto ui_thread = std::this_thread::get_id();
    // The list is shared because the events come after this setup routine has returned.
    auto events = std::make_shared<json>(json::array());
    app->shortcut().set_handler([&out, events, ui_thread, rival](const ShortcutEvent& event) {
      events->push_back({function_key_name(event.key),
                         event.state == KeyState::Pressed ? "pressed" : "released",
                         std::this_thread::get_id() == ui_thread});
      // One tap gives two events, the press and the release, and the second ends the loop.
      if (events->size() == 2) {
        out["events"] = *events;
        gtk_main_quit();
      }
    });
    // The handler is in place before the key is registered, so no event can come without a
    // receiver.
    Outcome registered = app->shortcut().register_key(FunctionKey::F9);
    out["F9 registered"] = registered ? json(true) : json(registered.error());
    // The tap comes from another thread with its own connection, while setup returns and lets the
    // loop run.
    std::thread([] {
      desktop_test::XClient keyboard;
      keyboard.tap(XK_F9);
    }).detach();
  });
  EXPECT_EQ(facts["F10 refused"], "F10 is already grabbed by another X client");
  EXPECT_EQ(facts["F9 registered"], true);
  EXPECT_EQ(facts["events"], json({{"F9", "pressed", true}, {"F9", "released", true}}));
}

TEST_F(ShellDesktopTest, WaylandSessionIsToldOnceAndWindowsStillOpenOnX11) {
  desktop_test::TempFolder folder;
  std::string log_path = folder.path() + "/stderr.txt";
  std::string report = desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    // Set inside the child, so the tests that follow keep their own session variables.
    setenv("XDG_SESSION_TYPE", "wayland", 1);
    // No compositor listens under this name, so the windows can open only if the shell goes to X11
    // in spite of the variables.
    setenv("WAYLAND_DISPLAY", "wayland-wordwhirl-test-missing", 1);
    // stderr is redirected before the shell is created, so that the notice is caught however early
    // it is written.
    std::freopen(log_path.c_str(), "w", stderr);
    auto shell = create_desktop_shell();
    json facts;
    shell->set_setup([&](const AppHandle& app) {
      auto main_window = std::dynamic_pointer_cast<WebWindow>(app->window("main"));
      GtkWidget* widget = gtk_widget_get_toplevel(GTK_WIDGET(main_window->web_view()));
      facts["main on X11"] = GDK_IS_X11_WINDOW(gtk_widget_get_window(widget)) != 0;
      facts["main visible"] = gtk_widget_get_visible(widget) != 0;
      // gtk_main_quit ends a loop that is running, so it is posted to be called from within the
      // loop and not from setup.
      std::dynamic_pointer_cast<GtkShell>(app)->main_queue()->post([] { gtk_main_quit(); });
    });
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", "main"}, {"/bar.html", "bar"}}, "main.html", "bar.html"));
    if (!ran) facts["run error"] = ran.error();
    std::fflush(stderr);
    return facts.dump();
  });
  // The text is compared whole, which works because the JSON library sorts object keys. A run
  // error would add a key and fail the comparison.
  EXPECT_EQ(report, R"({"main on X11":true,"main visible":true})");
  std::ifstream file(log_path);
  std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string notice =
      "[wordwhirl] this is a Wayland session: the global hotkey and typing into other programs "
      "need an X11 session, or XWayland with DISPLAY set; the windows open all the same\n";
  // A missing notice has to stop the test here: npos + 1 wraps to 0, so the second search would
  // start at the beginning and pass.
  std::size_t first = log.find(notice);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, first + 1), std::string::npos) << "said more than once";
}

// The warning box: its X window while it is open, found as a window manager
// would find it.
json find_dialog(Display* display, const std::string& title) {
  XID root_return = 0, parent = 0;
  XID* children = nullptr;
  unsigned count = 0;
  json found;
  // Only direct children of the root are listed. A window manager that puts frames around windows
  // would move the box one level deeper, out of this search.
  XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count);
  for (unsigned i = 0; i < count; ++i) {
    char* name = nullptr;
    bool titled = XFetchName(display, children[i], &name) && name != nullptr && title == name;
    // The server's name string is freed whether or not the title matched.
    if (name != nullptr) XFree(name);
    std::vector<std::string> type =
        desktop_test::atom_names(display, children[i], "_NET_WM_WINDOW_TYPE");
    // The title alone could belong to another window, so the window must also call itself a dialog
    // and be on screen. If nothing fits, the result stays null.
    if (titled && !type.empty() && type[0] == "_NET_WM_WINDOW_TYPE_DIALOG" &&
        desktop_test::is_viewable(display, children[i])) {
      found = children[i];
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

TEST_F(ShellDesktopTest, WarningBoxWaitsForTheUserAndCloses) {
  json facts = run_shell([](const AppHandle& app, json& out) {
    // The call returns only after the box has closed, so it gets its own thread; the queue then
    // carries the result back.
    std::thread([app, &out] {
      app->desktop().show_warning_box("Wordwhirl", "F9 is in use by another app.");
      auto queue = std::dynamic_pointer_cast<GtkShell>(app)->main_queue();
      // Both threads write their facts through the main queue, so the shared object is touched by
      // one thread at a time.
      queue->post([&out] {
        out["closed"] = true;
        gtk_main_quit();
      });
    }).detach();
    std::thread([app, &out] {
      // The user: waits for the box, then presses Return on it.
      desktop_test::XClient user;
      json dialog;
      // 200 rounds of 50 ms give the box about 10 seconds to appear.
      for (int round = 0; round < 200 && dialog.is_null(); ++round) {
        dialog = find_dialog(user.display(), "Wordwhirl");
        if (dialog.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      auto queue = std::dynamic_pointer_cast<GtkShell>(app)->main_queue();
      // Posted before Return is pressed, so this fact is in place before the closing of the box
      // ends the loop.
      queue->post([&out, dialog] { out["dialog seen"] = !dialog.is_null(); });
      if (dialog.is_null()) return;
      // Key events go to the window with the focus, and no window manager is at work here to give
      // it to the box.
      XSetInputFocus(user.display(), dialog.get<XID>(), RevertToParent, CurrentTime);
      XSync(user.display(), False);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lets GTK see the focus
      user.tap(XK_Return);
    }).detach();
  });
  EXPECT_EQ(facts["dialog seen"], true);
  EXPECT_EQ(facts["closed"], true);
}

// A plain X client in a child process: a window that names its process in
// _NET_WM_PID, as toolkits do.
class NamedClient {
 public:
  NamedClient() {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    // The child opens its own display after the fork, since two processes must not share one
    // connection.
    if (pid_ == 0) {
      Display* display = XOpenDisplay(nullptr);
      XID window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
      desktop_test::set_cardinals(display, window, "_NET_WM_PID", XA_CARDINAL,
                                  {static_cast<long>(getpid())});
      XMapWindow(display, window);
      // The window and its process id must be on the server before the parent learns the window's
      // number and looks it up.
      XSync(display, False);
      [[maybe_unused]] ssize_t sent = write(ready[1], &window, sizeof window);
      // The child has to stay alive, because the server destroys a client's windows when its
      // connection closes.
      pause();
      // _exit leaves without running the exit handlers copied from the test program.
      _exit(0);
    }
    // With the parent's copy of the writing end closed, the read below ends if the child dies
    // early. Otherwise it would wait forever.
    close(ready[1]);
    // Anything short of a whole window number becomes 0, which the test checks before using the
    // client.
    if (read(ready[0], &window_, sizeof window_) != sizeof window_) window_ = 0;
    close(ready[0]);
  }
  ~NamedClient() {
    // The id is -1 when the pipe or the fork failed, and kill(-1) would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      // Collects the killed child, which would otherwise remain as a zombie.
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  XID window() const { return window_; }

 private:
  pid_t pid_ = -1;
  XID window_ = 0;
};

TEST_F(ShellDesktopTest, ForegroundProcessComesFromTheActiveWindow) {
  NamedClient client;
  ASSERT_NE(client.window(), 0u);
  // This client plays the window manager by writing the root window's properties itself.
  desktop_test::XClient window_manager;
  Display* d = window_manager.display();
  XID root = DefaultRootWindow(d);
  XID unnamed = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XID gone = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  // The number stays well formed but no longer names a window, which is what a lookup meets when
  // the active window closes at that moment.
  XDestroyWindow(d, gone);
  XSync(d, False);

  auto queue = std::make_shared<MainThreadQueue>();
  LinuxDesktop desktop(queue, std::make_shared<x11::SharedConnection>());
  struct Case {
    const char* situation;
    std::optional<long> active;  // none: the property is deleted
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"no active window property", std::nullopt, std::nullopt},
      {"no window active", 0, std::nullopt},
      {"a window without a process id", static_cast<long>(unnamed), std::nullopt},
      {"a window that no longer exists", static_cast<long>(gone), std::nullopt},
      {"the named client", static_cast<long>(client.window()),
       static_cast<std::uint32_t>(client.pid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.situation);
    if (c.active) {
      desktop_test::set_cardinals(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW, {*c.active});
    } else {
      XDeleteProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False));
      // The deletion must have reached the server before the desktop object asks over its own
      // connection.
      XSync(d, False);
    }
    EXPECT_EQ(desktop.foreground_process_id(), c.expected);
  }
  // The client is this test program forked: its image is this program's.
  char own[4096];
  // readlink adds no terminating zero and gives -1 on failure, so the length is checked and then
  // used to build the string.
  ssize_t length = readlink("/proc/self/exe", own, sizeof own - 1);
  ASSERT_GT(length, 0);
  EXPECT_EQ(desktop.process_image_path(static_cast<std::uint32_t>(client.pid())),
            std::string(own, static_cast<std::size_t>(length)));
  // This number lies above the highest process id Linux hands out, so no running process can have
  // it.
  EXPECT_EQ(desktop.process_image_path(0x7ffffff0u), std::nullopt);
  EXPECT_EQ(desktop.own_process_id(), static_cast<std::uint32_t>(getpid()));
}

TEST_F(ShellDesktopTest, ProgramsStartWithExactArgumentsAndNoShell) {
  desktop_test::TempFolder folder;
  auto queue = std::make_shared<MainThreadQueue>();
  LinuxDesktop desktop(queue, std::make_shared<x11::SharedConnection>());
  // Through a shell this name would be cut at the semicolon and the file "made" would appear
  // instead.
  std::string target = folder.path() + "/made; rm -rf nothing";
  ASSERT_TRUE(desktop.start_program("touch", {target}));
  // start_program does not wait for the program to finish, so the file gets up to 2 seconds to
  // appear.
  for (int round = 0; round < 100 && !std::filesystem::exists(target); ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(std::filesystem::exists(target)) << "one argument, spaces and ; included, no shell";
  // A program that cannot be found is reported by the call itself, with the system's error text.
  Outcome missing = desktop.start_program("no-such-program-wordwhirl", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST_F(ShellDesktopTest, AWatchedProgramGivesItsExitStatusOrRunsOn) {
  auto queue = std::make_shared<MainThreadQueue>();
  LinuxDesktop desktop(queue, std::make_shared<x11::SharedConnection>());
  using std::chrono::milliseconds;
  EXPECT_EQ(desktop.start_program_and_watch("sh", {"-c", "exit 3"}, milliseconds(5000)).value(),
            std::optional<int>(3));
  EXPECT_EQ(desktop.start_program_and_watch("true", {}, milliseconds(5000)).value(),
            std::optional<int>(0));
  // The shell ends itself by a signal and so has no exit status of its own. The result follows the
  // shell convention of 128 plus the signal number, here 128 + 15 = 143.
  EXPECT_EQ(
      desktop.start_program_and_watch("sh", {"-c", "kill -TERM $$"}, milliseconds(5000)).value(),
      std::optional<int>(128 + SIGTERM));
  const auto started = std::chrono::steady_clock::now();
  // A program still running when the time is up gives an empty value and not an error.
  EXPECT_EQ(desktop.start_program_and_watch("sleep", {"5"}, milliseconds(200)).value(),
            std::nullopt);
  // The limit of 2 seconds lies well below the program's 5, so it shows that the call stopped
  // waiting, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  auto missing =
      desktop.start_program_and_watch("no-such-program-wordwhirl", {}, milliseconds(200));
  // Failing to start is an error, distinct from the empty value for a program that runs on.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
