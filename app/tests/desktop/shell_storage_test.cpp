// The pages' local storage lives in the web data folder and survives a
// restart of the program.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "child_process.h"
#include "platform/linux/gtk_shell.h"
#include "platform/linux/web_context.h"
#include "stub_app.h"
#include "temp_folder.h"
#include "xvfb_display.h"

namespace wordwhirl::platform::gtk {
namespace {

// One run of the program: its page runs `script`, which ends by invoking
// `report`; the report's arguments come back.
std::string run_once(const desktop_test::TempFolder& folder, const std::string& script) {
  // Only the returned string leaves this lambda, so a failed run and a page's report share that
  // one channel.
  return desktop_test::in_child_process([&] {
    folder.use_for_web_data();
    auto shell = create_desktop_shell();
    // Kept if the loop ends before the page reports, which stays distinct from a report without
    // arguments, as that gives an empty string.
    std::string reported = "(no report)";
    shell->set_command_handler([&](const AppHandle&, CommandCall call) {
      if (call.name != "report") return false;
      reported = call.arguments_json.value_or("");
      // The reply goes out before the window is destroyed, because the web view that asked goes
      // with it.
      call.reply.resolve_json("null");
      // Closing the main window is how the user ends the program.
      auto main_window = std::dynamic_pointer_cast<WebWindow>(shell->window("main"));
      gtk_widget_destroy(gtk_widget_get_toplevel(GTK_WIDGET(main_window->web_view())));
      return true;
    });
    std::string page =
        "<!doctype html><script>\nconst bridge = window.__WORDWHIRL__;\n" + script + "\n</script>";
    Outcome ran = shell->run(desktop_test::stub_context(
        {{"/main.html", page}, {"/bar.html", "bar"}}, "main.html", "bar.html"));
    // A failed run hands back its error text, so the comparison in the test prints the cause.
    return ran ? reported : ran.error();
  });
}

TEST(ShellStorageTest, LocalStorageSurvivesARestart) {
  const auto& display = desktop_test::test_display();
  ASSERT_TRUE(display.ready) << display.error;
  desktop_test::TempFolder folder;

  // The script reads before it writes: null here proves the folder began empty, so the value seen
  // by the second run must come from this one.
  std::string first = run_once(folder, R"(
const before = localStorage.getItem('brn-appearance');
localStorage.setItem('brn-appearance', JSON.stringify(['brindle', 'light']));
bridge.invoke('report', { before });)");
  EXPECT_EQ(first, R"({"before":null})");

  std::string second = run_once(folder, R"(
bridge.invoke('report', { after: localStorage.getItem('brn-appearance') });)");
  // The stored value is itself JSON text, so its quotes appear escaped inside the report's string.
  EXPECT_EQ(second, R"({"after":"[\"brindle\",\"light\"]"})");

  EXPECT_TRUE(std::filesystem::exists(folder.path() + "/data/com.fenwaldstudio.wordwhirl/webview"));
}

TEST(WebDataFolderTest, IdentifierBecomesOneSafeFolderName) {
  setenv("XDG_DATA_HOME", "/home/u/.local/share", 1);
  struct Case {
    const char* identifier;
    const char* folder;
  };
  // Identifiers that hold a slash, consist of dots or are empty all give the fixed name
  // "wordwhirl", so the result stays below the data home.
  const Case cases[] = {
      {"com.fenwaldstudio.wordwhirl", "/home/u/.local/share/com.fenwaldstudio.wordwhirl/webview"},
      {"../../etc", "/home/u/.local/share/wordwhirl/webview"},
      {"a/b", "/home/u/.local/share/wordwhirl/webview"},
      {"..", "/home/u/.local/share/wordwhirl/webview"},
      {"", "/home/u/.local/share/wordwhirl/webview"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(web_data_folder(c.identifier), c.folder);
  }
  // The XDG rules allow only absolute paths here, so a relative one is ignored and
  // $HOME/.local/share takes its place.
  setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
  setenv("HOME", "/home/v", 1);
  EXPECT_EQ(web_data_folder("x"), "/home/v/.local/share/x/webview");
}

}  // namespace
}  // namespace wordwhirl::platform::gtk
