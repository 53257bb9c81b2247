// The real program's pages in its own WebKitGTK window, driven through
// WebDriver: a private X server and PulseAudio, the forced-output model, a
// first run in the dark scheme. The first-run dialog, the six pages in dark
// and light, the settings that write the file, an offline update check, an
// autostart folder that nothing opens, word fixes in their order, the
// insertion probe page, the title bar in the page's colours, and no script
// error in the program's log; a dictation in the first-run dialog's box; a
// model that fails after a device change, on Home (the activity pill clear
// of its card at the window's default and smallest size), in the header and
// on the bar, and its mend. Screenshots of every view (and pictures of the
// whole window, title bar included, and of the bar) go to smoke-screenshots/
// in the test's folder.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../desktop/capture_sound_server.h"
#include "../desktop/xvfb_display.h"
#include "bar_picture.h"
#include "fake_keyboard.h"
#include "program_run.h"
#include "screen_window.h"
#include "webdriver_session.h"

// X11 last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace {

using namespace e2e_test;

const fs::path kShots = fs::current_path() / "smoke-screenshots";
constexpr const char* kEscape = "\xEE\x80\x8C";  // U+E00C
constexpr const char* kF8 = "\xEE\x80\xB8";      // U+E038

// Each page: its route, its title and a text only that page shows.
struct Route {
  const char* key;
  const char* title;
  const char* own_text;
};
constexpr Route kRoutes[] = {
    {"home", "Home", "Today"},
    {"dictionary", "Dictionary", "Add fix"},
    {"enhance", "Enhance", "Optional rewrite on this PC, before the text is pasted."},
    {"apps", "Apps", "Add current app"},
    {"settings", "Settings", "Check for updates"},
    {"stats", "Stats", "All time"},
};

nlohmann::json settings_file(const ProgramFolders& folders) {
  return nlohmann::json::parse(read_file(folders.config()), nullptr, false);
}

// Waits until the settings file holds `value` under `key`.
bool file_holds(const ProgramFolders& folders, const std::string& key,
                const nlohmann::json& value) {
  return wait_until(10s, [&] {
    const nlohmann::json file = settings_file(folders);
    return file.is_object() && file.contains(key) && file[key] == value;
  });
}

// The page's own route shows: the document title, the page's own text in
// the page host, and not the frame's fallback heading.
constexpr const char* kRouteShown = R"(
  const [key, title, text] = arguments;
  const host = document.getElementById('page-host');
  return location.hash === '#' + key && document.title === title + ' - Wordwhirl'
    && Boolean(host) && !host.classList.contains('leaving') && host.textContent.includes(text)
    && !host.querySelector(':scope > .page-title');
)";

constexpr const char* kOnboardingShown = R"(
  const dialog = document.querySelector('[aria-modal="true"]');
  return Boolean(dialog) && dialog.getClientRects().length > 0
    && document.getElementById('onb-title')?.textContent === 'Pick your hotkey';
)";

constexpr const char* kNoDialog = "return !document.querySelector('[aria-modal=\"true\"]');";

// Whether the page shows `arguments[0]` anywhere in its visible text.
constexpr const char* kShowsText = "return document.body.innerText.includes(arguments[0]);";

// The pages' console lines of level error ("[source:line:column: ]CONSOLE
// ERROR text", as WebKit writes them).
std::vector<std::string> console_errors(const std::string& log) {
  std::vector<std::string> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("CONSOLE ERROR ") != std::string::npos) errors.push_back(line);
  }
  return errors;
}

// The main window as the screen shows it, title bar included: saved as a
// PNG picture, and the colour of its title bar beside the title ("#rrggbb").
std::string picture_of_main_window(const fs::path& picture) {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return "";
  const auto window = find_viewable_window(x, "Wordwhirl");
  std::string caption;
  XWindowAttributes attributes{};
  XImage* image = window && XGetWindowAttributes(x, window->id, &attributes)
                      ? XGetImage(x, window->id, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap)
                      : nullptr;
  if (image != nullptr) {
    GdkPixbuf* pixels =
        gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, attributes.width, attributes.height);
    guchar* row = gdk_pixbuf_get_pixels(pixels);
    for (int y = 0; y < attributes.height; ++y, row += gdk_pixbuf_get_rowstride(pixels)) {
      for (int column = 0; column < attributes.width; ++column) {
        const unsigned long pixel = XGetPixel(image, column, y);
        row[3 * column] = static_cast<guchar>(pixel >> 16);
        row[3 * column + 1] = static_cast<guchar>(pixel >> 8);
        row[3 * column + 2] = static_cast<guchar>(pixel);
      }
    }
    fs::create_directories(picture.parent_path());
    gdk_pixbuf_save(pixels, picture.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixels);
    char text[8];
    std::snprintf(text, sizeof text, "#%06lx", XGetPixel(image, 40, 20) & 0xFFFFFFul);
    caption = text;
    XDestroyImage(image);
  }
  XCloseDisplay(x);
  return caption;
}

// The page's canvas colour, which the title bar takes.
constexpr const char* kCanvas =
    "return getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim()"
    ".toLowerCase();";

class PagesSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& display = desktop_test::test_display();
    ASSERT_TRUE(display.ready) << display.error;
    const auto& sound = desktop_test::test_sound_server();
    ASSERT_TRUE(sound.ready) << sound.error;
    ASSERT_FALSE(folders_.root.path().empty()) << "cannot create a temp folder";
    prepare(folders_, R"({"device": "cpu", "onboarded": false, "scheme": "dark"})");

    const int inspector = wordwhirl::testing::closed_loopback_port();
    std::vector<std::string> environment = program_environment(folders_, sound.runtime_dir);
    // An opener that finds no program for what it is given, as on a desktop
    // without a file manager.
    const fs::path bin = fs::path(folders_.root.path()) / "bin";
    fs::create_directories(bin);
    write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    environment.push_back("PATH=" + bin.string() + ":" +
                          (path != nullptr ? path : "/usr/bin:/bin"));
    environment.push_back("WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(inspector));
    // No graphics card for the engine, whatever the machine has: choosing
    // one makes the model fail to load.
    environment.push_back("AURALIS_BACKENDS=cpu");
    program_.emplace(std::vector<std::string>{WORDWHIRL_PROGRAM, "--automation"}, folders_.log(),
                     environment);
    ASSERT_TRUE(program_->started()) << "cannot start " << WORDWHIRL_PROGRAM;
    driver_.emplace(inspector, fs::path(folders_.root.path()) / "webdriver.log");
    const std::string refusal = driver_->open(60s);
    ASSERT_EQ(refusal, "") << program_->log();
  }

  void TearDown() override {
    driver_.reset();
    if (program_) program_->stop();
  }

  std::string log() const { return program_ ? program_->log() : ""; }

  // Opens each page in turn and takes its screenshot, named by the scheme.
  void visit_every_page(const std::string& scheme) {
    for (const Route& route : kRoutes) {
      SCOPED_TRACE(std::string(route.key) + ", " + scheme);
      ASSERT_TRUE(
          driver_->script("location.hash = '#' + arguments[0]; return true;", {route.key}).ok);
      EXPECT_TRUE(driver_->wait_for(kRouteShown, 15s, {route.key, route.title, route.own_text}))
          << driver_
                 ->script(
                     "return document.title + ' | ' + "
                     "document.getElementById('page-host').textContent")
                 .value;
      EXPECT_EQ(driver_->screenshot(kShots / (std::string(route.key) + "-" + scheme + ".png")), "");
    }
  }

  ProgramFolders folders_;
  std::optional<ProgramRun> program_;
  std::optional<WebDriverSession> driver_;
};

TEST_F(PagesSmoke, FirstRunEveryPageInBothSchemesSettingsUpdatesAndTheProbePage) {
  // The session knows the program by its own name and version.
  EXPECT_EQ(driver_->capabilities().value("browserName", ""), "Wordwhirl")
      << driver_->capabilities().dump();
  EXPECT_EQ(driver_->capabilities().value("browserVersion", ""), "0.3.1")
      << driver_->capabilities().dump();

  // The first run opens the welcome dialog, which names the key as Settings
  // does; Escape closes it for good.
  ASSERT_TRUE(driver_->wait_for(kOnboardingShown, 30s)) << log();
  EXPECT_EQ(
      driver_->script("return document.querySelector('[aria-modal=\"true\"] button').textContent;")
          .value,
      "F9");
  EXPECT_EQ(driver_->screenshot(kShots / "onboarding-dark.png"), "");
  ASSERT_TRUE(driver_->press(kEscape).ok);
  EXPECT_TRUE(file_holds(folders_, "onboarded", true)) << read_file(folders_.config());
  EXPECT_TRUE(driver_->wait_for(kNoDialog));

  visit_every_page("dark");
  // The title bar takes the page's colours.
  const std::string dark_canvas = driver_->script(kCanvas).value.get<std::string>();
  EXPECT_TRUE(wait_until(5s, [&] {
    return picture_of_main_window(kShots / "window-dark.png") == dark_canvas;
  })) << dark_canvas;

  // Appearance, Light: the frame turns light and the file keeps it.
  ASSERT_TRUE(driver_->click("#appearance-btn").ok);
  ASSERT_TRUE(driver_->click("input[name='scheme'][value='light']").ok);
  EXPECT_TRUE(file_holds(folders_, "scheme", "light")) << read_file(folders_.config());
  EXPECT_TRUE(driver_->wait_for("return document.documentElement.dataset.scheme === 'light';"));
  ASSERT_TRUE(driver_->press(kEscape).ok);
  visit_every_page("light");
  const std::string light_canvas = driver_->script(kCanvas).value.get<std::string>();
  EXPECT_NE(light_canvas, dark_canvas);
  EXPECT_TRUE(wait_until(5s, [&] {
    return picture_of_main_window(kShots / "window-light.png") == light_canvas;
  })) << light_canvas;

  // The welcome dialog in light: a first run once more, after a reload.
  ASSERT_TRUE(
      driver_
          ->script("window.__WORDWHIRL__.invoke('config_set', { patch: { onboarded: false } });"
                   "return true;")
          .ok);
  ASSERT_TRUE(file_holds(folders_, "onboarded", false));
  ASSERT_TRUE(driver_->command("POST", "/refresh", nlohmann::json::object()).ok);
  ASSERT_TRUE(driver_->wait_for(kOnboardingShown, 30s)) << log();
  EXPECT_EQ(driver_->screenshot(kShots / "onboarding-light.png"), "");
  ASSERT_TRUE(driver_->press(kEscape).ok);
  EXPECT_TRUE(file_holds(folders_, "onboarded", true));

  // Settings: where speech runs, sound cues, the hotkey and its refusal.
  ASSERT_TRUE(driver_->script("location.hash = '#settings'; return true;").ok);
  ASSERT_TRUE(driver_->wait_for(kRouteShown, 15s, {"settings", "Settings", "Check for updates"}));
  EXPECT_TRUE(driver_->wait_for(kShowsText, 60s, {"Ready. Running on your processor."})) << log();

  ASSERT_TRUE(driver_->click("button.switch[aria-label='Sound cues']").ok);
  EXPECT_TRUE(file_holds(folders_, "sound_cues", false)) << read_file(folders_.config());

  const auto change_hotkey = [&](const std::string& key) {
    DriverAnswer clicked = driver_->click_button("Change");
    ASSERT_TRUE(clicked.ok) << clicked.error;
    ASSERT_TRUE(driver_->wait_for(kShowsText, 5s, {"Press a key"}));
    ASSERT_TRUE(driver_->press(key).ok);
  };
  change_hotkey(kF8);
  EXPECT_TRUE(file_holds(folders_, "hotkey", "f8")) << read_file(folders_.config()) << log();
  change_hotkey("q");
  EXPECT_TRUE(driver_->wait_for(
      kShowsText, 10s, {"That key can't be used here. Pick one of the F keys, F1 to F24."}));
  EXPECT_EQ(settings_file(folders_).value("hotkey", ""), "f8");
  ASSERT_TRUE(driver_->script("document.getElementById('page').scrollTop = 0; return true;").ok);
  EXPECT_EQ(driver_->screenshot(kShots / "settings-hotkey-refused-light.png"), "");

  // An update check with no server to reach says so and keeps this version.
  DriverAnswer check = driver_->click_button("Check for updates");
  ASSERT_TRUE(check.ok) << check.error;
  EXPECT_TRUE(driver_->wait_for(R"(
    return [...document.querySelectorAll('[role="status"]')].some((n) =>
      n.textContent.startsWith("Wordwhirl couldn't reach the update server.")
      && n.textContent.endsWith('Wordwhirl 0.3.1 is still installed.'));
  )",
                                30s))
      << driver_
             ->script(
                 "return [...document.querySelectorAll('[role=\"status\"]')].map((n) => "
                 "n.textContent);")
             .value
      << log();

  // Nothing opens the autostart folder: its card says where the folder is.
  DriverAnswer autostart = driver_->click_button("Open autostart folder");
  ASSERT_TRUE(autostart.ok) << autostart.error;
  EXPECT_TRUE(driver_->wait_for(kShowsText, 10s,
                                {"Nothing opened your autostart folder. Open " +
                                 (folders_.home() / ".config/autostart").string() +
                                 " in your file manager and put the desktop entry there."}))
      << driver_->script("return document.body.innerText;").value << log();
  EXPECT_EQ(driver_->screenshot(kShots / "settings-autostart-unopened-light.png"), "");

  // Dictionary: a fresh install has no old word list; a fix whose phrase is
  // a number goes last, in the file and on the page, as it was added.
  ASSERT_TRUE(driver_->script("location.hash = '#dictionary'; return true;").ok);
  ASSERT_TRUE(driver_->wait_for(kRouteShown, 15s, {"dictionary", "Dictionary", "Add fix"}));
  EXPECT_TRUE(driver_->wait_for("return !document.body.innerText.includes('Old word list');"));
  ASSERT_TRUE(driver_
                  ->script(R"(
    document.getElementById('dict-typed').value = '4';
    document.getElementById('dict-meant').value = 'four';
    document.getElementById('dict-meant').dispatchEvent(new Event('input'));
    return true;
  )")
                  .ok);
  ASSERT_TRUE(driver_->click_button("Add fix").ok);
  EXPECT_TRUE(wait_until(10s, [&] {
    const auto file = nlohmann::ordered_json::parse(read_file(folders_.config()), nullptr, false);
    return file.is_object() && file.contains("replacements") &&
           file["replacements"].dump() == R"({"git hub":"GitHub","py torch":"PyTorch","4":"four"})";
  })) << read_file(folders_.config());
  constexpr const char* kFixesInOrder = R"(
    return JSON.stringify([...document.querySelectorAll('.dict-pair')].map((n) => n.textContent))
      === JSON.stringify(['git hub  ->  GitHub', 'py torch  ->  PyTorch', '4  ->  four']);
  )";
  EXPECT_TRUE(driver_->wait_for(kFixesInOrder));
  ASSERT_TRUE(driver_->command("POST", "/refresh", nlohmann::json::object()).ok);
  ASSERT_TRUE(driver_->wait_for(kRouteShown, 15s, {"dictionary", "Dictionary", "Add fix"}));
  EXPECT_TRUE(driver_->wait_for(kFixesInOrder))
      << driver_->script("return document.body.innerText;").value;
  EXPECT_EQ(driver_->screenshot(kShots / "dictionary-fixes-in-order-light.png"), "");

  // The insertion probe page is served too, its first method chosen.
  ASSERT_TRUE(driver_->command("POST", "/url", {{"url", "wordwhirl://localhost/index.html"}}).ok);
  EXPECT_TRUE(driver_->wait_for(R"(
    const checked = document.querySelector('input[name="method"]:checked');
    return document.title === 'Wordwhirl' && checked === document.querySelector('input[name="method"]')
      && document.getElementById('problem').hidden && !checked.disabled;
  )")) << driver_->script("return document.body.innerText;").value;
  EXPECT_EQ(driver_->screenshot(kShots / "probe.png"), "");

  // The pages' console reaches the log, and no line of it is an error.
  ASSERT_TRUE(
      driver_->script("console.log('[smoke] the console reaches the log'); return true;").ok);
  EXPECT_TRUE(wait_until(10s, [&] {
    return log().find("CONSOLE LOG [smoke] the console") != std::string::npos;
  })) << log();
  EXPECT_EQ(console_errors(log()), std::vector<std::string>{}) << log();
}

TEST_F(PagesSmoke, ADictationInTheFirstRunDialogShowsOnceInItsBox) {
  ASSERT_EQ(
      run_bounded({"espeak-ng", "-w", folders_.speech().string(), "hello world, this is a test"},
                  30s),
      0)
      << "espeak-ng is missing (Debian package espeak-ng) or could not write the speech";
  ASSERT_TRUE(driver_->wait_for(kOnboardingShown, 30s)) << log();
  for (int step = 0; step < 2; ++step) ASSERT_TRUE(driver_->click_button("Next").ok);
  ASSERT_TRUE(driver_->wait_for(kShowsText, 60s, {"Ready. Running on your processor."})) << log();

  // The box has the focus, in a window that has the keyboard.
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const auto main_window = find_viewable_window(x, "Wordwhirl");
  XCloseDisplay(x);
  ASSERT_TRUE(main_window);
  FakeKeyboard keyboard;
  ASSERT_TRUE(keyboard.ready()) << "the X server has no XTest extension";
  keyboard.focus(main_window->id);
  ASSERT_TRUE(driver_->wait_for(R"(
    document.querySelector('[aria-modal="true"] textarea').focus();
    return document.hasFocus() && document.activeElement.tagName === 'TEXTAREA';
  )"));

  keyboard.f9(true);
  ASSERT_TRUE(wait_until(10s, [&] { return recordings_started(log()) == 1; })) << log();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(run_bounded({"paplay", "--device=vspk", folders_.speech().string()}, 30s), 0);
  std::this_thread::sleep_for(200ms);
  keyboard.f9(false);

  ASSERT_TRUE(driver_->wait_for(kShowsText, 30s, {"Heard: \"Hello world.\""})) << log();
  std::this_thread::sleep_for(1s);  // typing that comes late would show by now
  EXPECT_EQ(
      driver_->script("return document.querySelector('[aria-modal=\"true\"] textarea').value;")
          .value,
      "Hello world.")
      << log();
  EXPECT_EQ(driver_->screenshot(kShots / "onboarding-try-it-dark.png"), "");
}

// Chooses "Run it on" `arguments[0]` on Settings, as a click on it does.
constexpr const char* kChooseDevice = R"(
  document.querySelector(`input[name="settings-device"][value="${arguments[0]}"]`).click();
  return true;
)";

TEST_F(PagesSmoke, AModelThatFailsAfterADeviceChangeShowsOnHomeInTheHeaderAndOnTheBar) {
  ASSERT_TRUE(driver_->wait_for(kOnboardingShown, 30s)) << log();
  ASSERT_TRUE(driver_->press(kEscape).ok);
  ASSERT_TRUE(wait_until(60s, [&] { return engine_ready(log()); })) << log();
  constexpr const char* kHeader = R"(
    const status = document.getElementById('status');
    return (status.dataset.state ?? null) === arguments[0] && status.textContent.trim() === arguments[1];
  )";
  EXPECT_TRUE(driver_->wait_for(kHeader, 10s, {nullptr, "Local"}));

  // The graphics card, which the engine may not use here: the reload fails.
  ASSERT_TRUE(driver_->script("location.hash = '#settings'; return true;").ok);
  ASSERT_TRUE(driver_->wait_for(kRouteShown, 15s, {"settings", "Settings", "Check for updates"}));
  ASSERT_TRUE(driver_->script(kChooseDevice, {"gpu"}).ok);
  EXPECT_TRUE(file_holds(folders_, "device", "gpu")) << read_file(folders_.config());
  EXPECT_TRUE(driver_->wait_for(kShowsText, 30s,
                                {"The speech model didn't start. Open Home and press Retry."}))
      << log();
  Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_TRUE(wait_until(10s, [&] { return bar_pixels(x).shows(0xD64545); }))
      << "the bar does not show the failure";
  EXPECT_TRUE(write_bar_png(bar_pixels(x), kShots / "bar-model-failed.png"));

  // Home says why, with the Retry the message names; the header agrees.
  constexpr const char* kHomeSaysWhy = R"(
    const card = document.querySelector('#page-host .home-model');
    return Boolean(card) && !card.hidden && card.textContent.includes(arguments[0])
      && [...card.querySelectorAll('button')].some((b) => !b.hidden && b.textContent === 'Retry');
  )";
  const std::string why = "The speech model didn't start. Press Retry in the Wordwhirl window.";
  ASSERT_TRUE(driver_->script("location.hash = '#home'; return true;").ok);
  EXPECT_TRUE(driver_->wait_for(kHomeSaysWhy, 15s, {why}))
      << driver_->script("return document.body.innerText;").value;
  EXPECT_TRUE(driver_->wait_for(kHeader, 10s, {"error", "Not ready"}));
  // The pill floats clear of the card, at the window's default size and at
  // its smallest (which the window's size limits choose), in both schemes.
  constexpr const char* kPillClearOfTheCard = R"(
    const pill = document.querySelector('.la-pill')?.getBoundingClientRect();
    const card = document.querySelector('#page-host .home-model')?.getBoundingClientRect();
    return Boolean(pill && card) && pill.height > 0 && card.height > 0
      && (pill.bottom <= card.top || card.bottom <= pill.top || pill.right <= card.left || card.right <= pill.left);
  )";
  const auto look_at_home = [&](const std::string& picture) {
    SCOPED_TRACE(picture);
    EXPECT_TRUE(driver_->wait_for(kPillClearOfTheCard))
        << driver_->script("return [innerWidth, innerHeight, document.body.innerText];").value;
    EXPECT_EQ(driver_->screenshot(kShots / (picture + ".png")), "");
  };
  const auto resize = [&](int width, int height) {
    ASSERT_TRUE(
        driver_->command("POST", "/window/rect", {{"width", width}, {"height", height}}).ok);
  };
  look_at_home("home-model-failed-dark");
  resize(1, 1);
  look_at_home("home-model-failed-smallest-dark");
  ASSERT_TRUE(
      driver_
          ->script("window.__WORDWHIRL__.invoke('config_set', { patch: { scheme: 'light' } });"
                   "return true;")
          .ok);
  EXPECT_TRUE(driver_->wait_for("return document.documentElement.dataset.scheme === 'light';"));
  look_at_home("home-model-failed-smallest-light");
  resize(900, 620);
  look_at_home("home-model-failed-light");

  // Retry loads again (and fails again, on the same device).
  const auto failed_loads = [&] {
    std::size_t count = 0;
    const std::string text = log();
    for (auto at = text.find("[engine] could not load"); at != std::string::npos;
         at = text.find("[engine] could not load", at + 1)) {
      ++count;
    }
    return count;
  };
  const std::size_t before = failed_loads();
  ASSERT_TRUE(driver_->click("#page-host .home-model button").ok);
  EXPECT_TRUE(wait_until(30s, [&] { return failed_loads() == before + 1; })) << log();
  EXPECT_TRUE(driver_->wait_for(kHomeSaysWhy, 15s, {why}));

  // Back on the processor the model runs: Home, the header and the bar let
  // the failure go.
  ASSERT_TRUE(driver_->script("location.hash = '#settings'; return true;").ok);
  ASSERT_TRUE(driver_->wait_for(kRouteShown, 15s, {"settings", "Settings", "Check for updates"}));
  ASSERT_TRUE(driver_->script(kChooseDevice, {"cpu"}).ok);
  EXPECT_TRUE(driver_->wait_for(kShowsText, 60s, {"Ready. Running on your processor."})) << log();
  EXPECT_TRUE(driver_->wait_for(kHeader, 10s, {nullptr, "Local"}));
  ASSERT_TRUE(driver_->script("location.hash = '#home'; return true;").ok);
  EXPECT_TRUE(driver_->wait_for(
      "const card = document.querySelector('#page-host .home-model'); return Boolean(card) && "
      "card.hidden;"));
  EXPECT_TRUE(wait_until(10s, [&] { return !bar_pixels(x).shows(0xD64545); }))
      << "the bar still shows the failure after the model loaded";
  XCloseDisplay(x);
}

}  // namespace
