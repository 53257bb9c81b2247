// The answers of the engine, window, history, probe and update commands as
// exact JSON, and the errors they give.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_app_fixture.h"
#include "main/child_output.h"
#include "main/commands_engine.h"
#include "main/commands_probe.h"
#include "main/commands_window.h"
#include "main/model_bootstrap_runs.h"

namespace wordwhirl {
namespace {

using testing::AppFixture;

// Calls commands by name with JSON arguments, as a window would, and compares the answers as text,
// so key order and left-out keys count too. The fixture supplies a headless shell, the shared
// state behind pilot(), a main window, a settings folder and a record of the background work that
// ran. Tests put state in place directly or through another command, then invoke. Some hold
// threads back with defer_threads and release them with run_threads, which makes overlapping work
// repeatable. The helpers that parse adapter listings and run child programs are tested without a
// shell.
class EngineCommands : public AppFixture {};

TEST_F(EngineCommands, StatusLeavesOutWhatIsEmpty) {
  EXPECT_EQ(invoke("engine_status").body, R"({"hasEngine":false,"gpuCompiled":true})");
  *pilot().download_progress.lock_even_if_poisoned() = DownloadProgress{1024, 485000000};
  EXPECT_EQ(invoke("engine_status").body,
            R"({"hasEngine":false,"gpuCompiled":true,"download":[1024,485000000]})");
  *pilot().engine_error.lock_even_if_poisoned() = "The model file is damaged.";
  *pilot().engine.lock_even_if_poisoned() =
      loaded_engine("Vulkan0", "/models/parakeet-tdt-0.6b-v3-Q4_K_M.gguf");
  // The model is reported by a readable label worked out from the file name, not by its path. The
  // middle piece uses the x delimiter because its text contains a bracket followed by a quote,
  // which would end a plain raw string early.
  EXPECT_EQ(invoke("engine_status").body,
            R"({"hasEngine":true,"error":"The model file is damaged.","device":"Vulkan0",)"
            R"x("model":"Parakeet v3, standard size (485 MB)","gpuCompiled":true,)x"
            R"("download":[1024,485000000]})");
}

TEST_F(EngineCommands, PoisonedLocksLeaveTheirKeysOut) {
  *pilot().engine_error.lock_even_if_poisoned() = "failed";
  *pilot().engine.lock_even_if_poisoned() = loaded_engine("CPU", "/m/x.gguf");
  *pilot().download_progress.lock_even_if_poisoned() = DownloadProgress{1, 2};
  // All three values were set before their locks are poisoned, so the missing keys come from the
  // locks and not from empty state. The command still succeeds, and a loaded engine behind a
  // poisoned lock counts as none.
  pilot().engine_error.poison_for_test();
  pilot().engine.poison_for_test();
  pilot().download_progress.poison_for_test();
  EXPECT_EQ(invoke("engine_status").body, R"({"hasEngine":false,"gpuCompiled":true})");
}

TEST_F(EngineCommands, RetryStartsOneLoadOnlyWhenNoneRunsAndNoEngineIsLoaded) {
  // With threads held back, the first load counts as running before its body has begun, so the
  // second retry must see it and start nothing.
  defer_threads();
  EXPECT_EQ(invoke("engine_retry").body, "null");
  EXPECT_EQ(invoke("engine_retry").body, "null");  // the first is still running
  EXPECT_EQ(bootstrap_runs(shell)->running(), 1u);
  run_threads();
  EXPECT_EQ(record().bootstraps, 1);
  EXPECT_EQ(bootstrap_runs(shell)->running(), 0u);

  // Each remaining condition is tried alone: first a load counted in model_loading with no engine
  // present, then a loaded engine with no load running.
  pilot().model_loading.store(1);
  EXPECT_EQ(invoke("engine_retry").body, "null");
  pilot().model_loading.store(0);
  *pilot().engine.lock_even_if_poisoned() = loaded_engine("CPU", "/m/x.gguf");
  EXPECT_EQ(invoke("engine_retry").body, "null");
  // Any thread wrongly started by the two retries above would run here and raise the count to 2.
  run_threads();
  EXPECT_EQ(record().bootstraps, 1);
}

TEST_F(EngineCommands, OnlyTheNewestBootstrapMayPublish) {
  defer_threads();
  std::vector<bool> may_publish;
  // Replaces the real load with one that only asks whether it may publish, so the order of the
  // answers shows which run was allowed.
  background_work(shell)->model_bootstrap = [&](platform::AppHandle app) {
    may_publish.push_back(bootstrap_may_publish(app));
  };
  ASSERT_TRUE(start_model_bootstrap(shell).ok());
  // Unlike engine_retry, this call does not refuse while another run is active. Both are started
  // before either runs, so the older one finds itself outdated and must keep its result to itself.
  ASSERT_TRUE(start_model_bootstrap(shell).ok());
  EXPECT_EQ(bootstrap_runs(shell)->running(), 2u);
  run_threads();
  EXPECT_EQ(may_publish, (std::vector<bool>{false, true}));
  EXPECT_FALSE(bootstrap_may_publish(shell));  // not a bootstrap thread
}

TEST(GpuName, TheFirstDisplayControllerOfLspci) {
  // Blank lines separate the records. The host bridge is skipped by its class and the VGA record
  // wins over the later 3D one. Only the last bracketed id is cut from each name, so "GA102
  // [GeForce RTX 3080] [2206]" keeps its product name.
  const std::string two_adapters =
      "Slot:\t00:00.0\nClass:\tHost bridge [0600]\nVendor:\tIntel Corporation [8086]\n"
      "Device:\tDevice [0d57]\n\n"
      "Slot:\t01:00.0\nClass:\tVGA compatible controller [0300]\nVendor:\tNVIDIA Corporation "
      "[10de]\nDevice:\tGA102 [GeForce RTX 3080] [2206]\nRev:\ta1\n\n"
      "Slot:\t02:00.0\nClass:\t3D controller [0302]\nVendor:\tAMD [1002]\nDevice:\tOther [1234]\n";
  // The final record has neither a newline nor a blank line after it, so reaching the end of the
  // text must also complete a record.
  const std::string last_without_blank_line =
      "Slot:\t00:02.0\nClass:\tDisplay controller [0380]\nVendor:\tRed Hat, Inc. [1af4]\n"
      "Device:\tVirtio 1.0 GPU [1050]";
  const std::string none = "Slot:\t00:03.0\nClass:\tEthernet controller [0200]\nVendor:\tX [1]\n";
  EXPECT_EQ(first_display_controller(two_adapters), "NVIDIA Corporation GA102 [GeForce RTX 3080]");
  EXPECT_EQ(first_display_controller(last_without_blank_line), "Red Hat, Inc. Virtio 1.0 GPU");
  EXPECT_EQ(first_display_controller(none), std::nullopt);
  EXPECT_EQ(first_display_controller(""), std::nullopt);
}

TEST(ChildOutput, ReadsWhatTheProgramPrintsAndEndsOneThatOverstays) {
  // The program receives a backslash and an n as two characters and turns them into a newline
  // itself; the output read back therefore contains a real line break.
  auto printed = read_child_output({"printf", "a\\nb"}, std::chrono::seconds(30));
  ASSERT_TRUE(printed.ok()) << printed.error();
  EXPECT_EQ(*printed, "a\nb");
  auto missing = read_child_output({"wordwhirl-no-such-program"}, std::chrono::seconds(30));
  EXPECT_FALSE(missing.ok());
  // The sleep would last ten minutes, so a prompt return proves that the limit ended the wait. The
  // error names the program without its arguments.
  auto stuck = read_child_output({"sleep", "600"}, std::chrono::milliseconds(50));
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), "sleep did not finish within its time limit");
}

class WindowCommands : public AppFixture {};

TEST_F(WindowCommands, FrameColoursBecomeColourReferences) {
  EXPECT_EQ(
      invoke("window_frame_set", R"({"caption":"#1E1E1E","text":" #fafafa ","dark":true})").body,
      "null");
  auto style = main_window->frame_style();
  ASSERT_TRUE(style.has_value());
  EXPECT_TRUE(style->dark);
  EXPECT_EQ(style->caption_colour, 0x1E1E1Eu);
  EXPECT_EQ(style->border_colour, 0x1E1E1Eu);
  EXPECT_EQ(style->text_colour, 0xFAFAFAu);
  EXPECT_EQ(
      invoke("window_frame_set", R"({"caption":"#FF0000","text":"#000000","dark":false})").body,
      "null");
  // A colour reference stores red in the lowest byte, so #FF0000 becomes 0x0000FF. The greys above
  // read the same in either order and could not show this.
  EXPECT_EQ(main_window->frame_style()->caption_colour, 0xFFu);
  EXPECT_FALSE(main_window->frame_style()->dark);
}

TEST_F(WindowCommands, FrameErrorsInOrder) {
  struct Case {
    const char* caption;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"#fff", "#zzzzzz", "caption is not #RRGGBB"},
      {"#ffffff80", "#000000", "caption is not #RRGGBB"},
      {"ffffff", "#000000", "caption is not #RRGGBB"},
      {"", "#000000", "caption is not #RRGGBB"},
      {"#000000", "#00000", "text is not #RRGGBB"},
  };
  for (const auto& c : cases) {
    auto answer =
        invoke("window_frame_set",
               json_compact(Json{{"caption", c.caption}, {"text", c.text}, {"dark", true}}));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.body, c.error) << c.caption << " " << c.text;
  }
  // Valid colours get past the parsing, so this error comes from the window itself and is passed
  // on unchanged.
  main_window->fail("set_frame_style", "the main window has no native frame");
  EXPECT_EQ(
      invoke("window_frame_set", R"({"caption":"#000000","text":"#000000","dark":true})").body,
      "the main window has no native frame");
  // A new shell has no windows until one is added, and it needs the command handler set before it
  // can answer.
  auto without_main = platform::headless::HeadlessShell::create();
  without_main->set_command_handler(dispatch_command);
  auto answer = without_main->invoke("window_frame_set",
                                     R"({"caption":"#000000","text":"#000000","dark":true})");
  EXPECT_EQ(answer.answer()->body, "no main window");
}

TEST_F(WindowCommands, TheAutostartFolderIsCreatedAndOpened) {
  ::setenv("XDG_CONFIG_HOME", settings.folder().c_str(), 1);
  EXPECT_EQ(invoke("startup_folder_open").body, "null");
  const auto folder = settings.folder() / "autostart";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  auto started = shell->headless_desktop().started_programs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "xdg-open");
  EXPECT_EQ(started[0].arguments, std::vector<std::string>{folder.string()});
  // The opener gives up: nothing opened the folder.
  shell->headless_desktop().set_program_ending(3);
  // Starting the opener is not enough: its ending status is checked as well, and anything but 0
  // becomes an error. A program that cannot start at all gives the system's own message instead,
  // as the last case shows.
  EXPECT_EQ(invoke("startup_folder_open").body,
            "could not open " + folder.string() +
                ": no program opened it (xdg-open ended with status 3)");
  shell->headless_desktop().set_program_ending(0);
  EXPECT_EQ(invoke("startup_folder_open").body, "null");
  shell->headless_desktop().fail_starts("No such file or directory");
  EXPECT_EQ(invoke("startup_folder_open").body,
            "could not open " + folder.string() + ": No such file or directory");
  const char* home = std::getenv("HOME");
  // The text is copied before setenv changes HOME, because the pointer from getenv may not survive
  // that.
  const std::string saved_home = home ? home : "";
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", settings.folder().c_str(), 1);
  // The XDG rules accept only absolute paths, so the relative value is ignored and the folder
  // falls back to .config under HOME.
  EXPECT_EQ(autostart_folder(), settings.folder() / ".config" / "autostart");
  ::unsetenv("XDG_CONFIG_HOME");
  // A HOME that was unset is removed again instead of being left as an empty string, which
  // programs treat differently.
  if (home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(WindowCommands, TheForegroundProgramOrTheOneOfTheLastRecording) {
  auto& desktop = shell->headless_desktop();
  EXPECT_EQ(invoke("apps_foreground_exe").body, R"({"exe":null})");
  // With the app itself in front, its own name would be of no use, so the program noted at the
  // last recording is reported.
  desktop.set_foreground_process(desktop.own_process_id());
  *pilot().last_foreground_exe.lock_even_if_poisoned() = "obsidian";
  EXPECT_EQ(invoke("apps_foreground_exe").body, R"({"exe":"obsidian"})");
  // Another program in front wins over the stored "obsidian". Its name is the last part of the
  // path in lower case, so /usr/bin/Slack gives "slack".
  desktop.set_foreground_process(77);
  desktop.set_process_image(77, "/usr/bin/Slack");
  EXPECT_EQ(invoke("apps_foreground_exe").body, R"({"exe":"slack"})");
  desktop.set_foreground_process(std::nullopt);
  // The fallback is now unreadable, and the command answers null instead of failing.
  pilot().last_foreground_exe.poison_for_test();
  EXPECT_EQ(invoke("apps_foreground_exe").body, R"({"exe":null})");
}

// The labels name the programs by what `apps_foreground_exe` reports for
// them here, where program files carry no ".exe".
TEST_F(WindowCommands, TheLabelsKnowTheForegroundNamesOfThisDesktop) {
  auto& desktop = shell->headless_desktop();
  const Json labels = json_parse(invoke("apps_labels").body).value();
  const struct {
    const char* image;
    const char* label;
  } cases[] = {
      {"/usr/share/code/code", "VS Code"},
      {"/usr/lib/slack/slack", "Slack"},
      {"/opt/Obsidian/obsidian", "Obsidian"},
  };
  desktop.set_foreground_process(77);
  for (const auto& c : cases) {
    desktop.set_process_image(77, c.image);
    const Json exe = json_parse(invoke("apps_foreground_exe").body).value()["exe"];
    ASSERT_TRUE(exe.is_string()) << c.image;
    // The lookup is by exact key, and a name missing from the labels yields an empty string, which
    // fails the comparison.
    EXPECT_EQ(labels.value(exe.get<std::string>(), ""), c.label) << c.image;
  }
}

TEST_F(WindowCommands, TheFixedLists) {
  // Each program is listed with and without ".exe", so one list serves desktops that report either
  // form.
  EXPECT_EQ(invoke("apps_labels").body,
            R"({"code.exe":"VS Code","slack.exe":"Slack","obsidian.exe":"Obsidian",)"
            R"("code":"VS Code","slack":"Slack","obsidian":"Obsidian"})");
  EXPECT_EQ(
      invoke("enhance_modes_list").body,
      R"([{"modeId":"off","label":"Off","blurb":"Leave the words as dictated. Nothing is rewritten."},)"
      R"({"modeId":"clean","label":"Clean up","blurb":"Light cleanup of punctuation, fillers, and false starts."},)"
      R"({"modeId":"email","label":"Email","blurb":"Shape the dictation into a professional email body."},)"
      R"({"modeId":"prompt","label":"AI prompt","blurb":"Turn the dictation into an instruction for a coding agent."}])");
}

class HistoryCommands : public AppFixture {};

TEST_F(HistoryCommands, TheQueryIsStoredAsGiven) {
  auto filtered = invoke("history_set_query", R"({"query":"  Git hub "})");
  ASSERT_TRUE(filtered.ok) << filtered.body;
  // The outer spaces and the capital letter survive: any trimming or case folding is left to the
  // search and not done when storing.
  EXPECT_EQ(*pilot().history_query.lock_even_if_poisoned(), "  Git hub ");
  EXPECT_EQ(filtered.body, invoke("history_state").body);
  auto view = json_parse(filtered.body).value();
  EXPECT_TRUE(view["rows"].is_array());
  EXPECT_TRUE(view["wordsLine"].is_string());
  EXPECT_TRUE(view["savedLine"].is_string());
  EXPECT_TRUE(invoke("history_set_query", R"({"query":""})").ok);
  EXPECT_EQ(*pilot().history_query.lock_even_if_poisoned(), "");
  pilot().history_query.poison_for_test();
  EXPECT_EQ(invoke("history_set_query", R"({"query":"x"})").body,
            "poisoned lock: another task failed inside");
}

TEST_F(HistoryCommands, PasteAgainMinimizesTheWindowAndTypesWithTheCurrentMethodOnAThread) {
  // An empty text still answers null but returns before any effect, so neither a thread nor the
  // window is touched.
  EXPECT_EQ(invoke("history_paste_again", R"({"text":""})").body, "null");
  EXPECT_TRUE(record().thread_names.empty());
  EXPECT_FALSE(main_window->minimized()) << "an empty text leaves the window alone";
  EXPECT_EQ(invoke("set_method", R"({"method":"clipboard-paste"})").body, "null");
  EXPECT_EQ(invoke("history_paste_again", R"({"text":"café 🎤"})").body, "null");
  EXPECT_TRUE(main_window->minimized());
  // Threads are not held back in this test, so the paste is already recorded when invoke returns.
  auto pastes = record().pastes;
  ASSERT_EQ(pastes.size(), 1u);
  EXPECT_EQ(pastes[0].method, InsertMethod::ClipboardPaste);
  EXPECT_EQ(pastes[0].text, "café 🎤");
  main_window->fail("minimize", "the window manager refused");
  EXPECT_EQ(invoke("history_paste_again", R"({"text":"still typed"})").body, "null")
      << "a window that cannot be minimized does not stop the typing";
  EXPECT_EQ(record().pastes.size(), 2u);
  // The insert method has to be read before typing, so this failure stops the paste, unlike the
  // refused minimize above. The count at the end stays at 2.
  pilot().insert_method.poison_for_test();
  EXPECT_EQ(invoke("history_paste_again", R"({"text":"x"})").body,
            "poisoned lock: another task failed inside");
  EXPECT_EQ(invoke("set_method", R"({"method":"typist-text"})").body,
            "poisoned lock: another task failed inside");
  EXPECT_EQ(record().pastes.size(), 2u);
}

TEST_F(HistoryCommands, ImportAnswersReportAndViewAndAnnouncesTheHistory) {
  auto answer = invoke("stats_import");
  ASSERT_TRUE(answer.ok) << answer.body;
  auto parsed = json_parse(answer.body).value();
  std::vector<std::string> report_keys;
  for (const auto& [key, value] : parsed["report"].items()) {
    // Items come in the order of the JSON text, so this list also checks the order of the report's
    // keys.
    report_keys.push_back(key);
    EXPECT_TRUE(json_is_whole_number(value)) << key;
  }
  EXPECT_EQ(report_keys, (std::vector<std::string>{"files", "found", "imported", "duplicates"}));
  EXPECT_EQ(json_compact(parsed["view"]), invoke("stats_state").body);
  auto changed = shell->events_named("history-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].payload, invoke("history_state").body);
  // The caller already receives the new statistics in the answer's view; only the history is
  // announced by an event.
  EXPECT_TRUE(shell->events_named("stats-changed").empty());
}

TEST(ProbeCommands, TheProbeSentenceIs41Bytes) {
  // The count is in UTF-8 bytes, not characters: 17 for "brindle pilot ok " with its last space, 3
  // for the dash, 5 for "café", 9 for the three Japanese characters, 4 for the microphone and 3
  // for the remaining spaces.
  EXPECT_EQ(std::string(kProbeSentence).size(), 41u);
  auto shell = platform::headless::HeadlessShell::create();
  shell->set_command_handler(dispatch_command);
  auto answer = shell->invoke("probe_text", "{}").answer();
  ASSERT_TRUE(answer.has_value());
  // The body is JSON with its quotes, and the characters beyond ASCII stay as plain UTF-8 instead
  // of being escaped.
  EXPECT_EQ(answer->body, "\"brindle pilot ok \u2014 caf\u00e9 \u65e5\u672c\u8a9e \U0001F3A4\"");
  auto version = shell->invoke("update_current", "{}").answer();
  // The version is written out here, so this line has to change together with the app's version.
  EXPECT_EQ(version->body, "\"0.3.1\"");
}

}  // namespace
}  // namespace wordwhirl
