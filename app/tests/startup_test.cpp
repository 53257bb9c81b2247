// Start-up and the application state: the lock with poisoning, the capture
// channel, the move of the data folder, the order of start-up and the
// program starting itself again.

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/capture_command.h"
#include "base/channel.h"
#include "base/exec_self.h"
#include "base/guarded.h"
#include "download/data_folder.h"
#include "main/pilot.h"
#include "main/startup.h"
#include "platform/headless/headless_shell.h"
#include "platform/single_copy.h"
#include "temp_settings.h"
#include "update/update_tasks.h"

namespace wordwhirl {
namespace {

constexpr const char* kNameReport = "WORDWHIRL_TEST_NAME_REPORT";

// This test program, started again by the test below, writes the name the
// system gives its process to the file the variable names, and ends.
const bool started_to_report_its_name = [] {
  // This initialiser runs before main(), so a copy started with the variable set ends here and
  // runs no tests. In an ordinary run the variable is not set and the constant is false.
  const char* report = std::getenv(kNameReport);
  if (report == nullptr) return false;
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  // The stream is a temporary that is closed at the end of this statement, so the name is in the
  // file before _Exit() ends the process without running destructors.
  std::ofstream(report) << name;
  std::_Exit(0);
}();

TEST(ExecThisProgram, TheProgramStartedAgainKeepsItsName) {
  ASSERT_FALSE(started_to_report_its_name);
  // The process number keeps test runs that go on at the same time from sharing a report.
  const std::filesystem::path report =
      std::filesystem::temp_directory_path() / ("wordwhirl-name-" + std::to_string(getpid()));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv(kNameReport, report.c_str(), 1);
    // Deliberately not the program's name, so that a name taken from the first argument would be
    // noticed.
    char first[] = "any first argument";
    char* argv[] = {first, nullptr};
    exec_this_program(argv);
    // Reached only if the program could not be started; 127 then fails the status check in the
    // parent. _exit() keeps the child from running the parent's exit handlers.
    _exit(127);
  }
  int status = 0;
  // Waiting for the child's end also makes sure that the report is complete before it is read.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string name;
  std::getline(std::ifstream(report), name);
  std::filesystem::remove(report);
  // Linux keeps at most 15 characters of a process name, so a longer file name has to be cut
  // before the comparison.
  const std::string program =
      std::filesystem::read_symlink("/proc/self/exe").filename().string().substr(0, 15);
  EXPECT_EQ(name, program);
}

TEST(Guarded, AHolderThatFailsInsidePoisonsTheLock) {
  Guarded<int> value(1);
  // The guard is a temporary that is released at the end of this statement; if it were kept, the
  // next lock() would wait for ever.
  ASSERT_TRUE(value.lock().ok());
  try {
    // The guard is destroyed while the exception leaves the block, and that is what poisons the
    // lock.
    auto guard = value.lock();
    **guard = 2;
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  auto after = value.lock();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "poisoned lock: another task failed inside");
  // Poisoning does not undo the change: the 2 written before the failure is still there for a
  // caller that asks for it.
  EXPECT_EQ(*value.lock_even_if_poisoned(), 2);
}

TEST(Guarded, AGuardTakenDuringUnwindingDoesNotPoison) {
  Guarded<int> value;
  struct TouchOnUnwind {
    Guarded<int>& value;
    // Runs while an exception is already on its way, and takes and releases the guard within that
    // time. The work under the lock succeeds, so an exception merely being in flight must not
    // count as a failure inside.
    ~TouchOnUnwind() { *value.lock_even_if_poisoned() = 5; }
  };
  try {
    // Must be made before the throw, as its destructor is what touches the value.
    TouchOnUnwind touch{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(*value.lock_even_if_poisoned(), 5);
}

TEST(Guarded, TestHookPoisons) {
  Guarded<std::string> value;
  value.poison_for_test();
  EXPECT_FALSE(value.lock().ok());
}

TEST(CaptureChannel, MessagesArriveInOrderAndSendsNeverBlock) {
  auto [sender, receiver] = make_channel<int>();
  // Nothing receives until the thousand sends are done, so a channel of limited size would block
  // here for good.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(sender.send(i));
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(receiver.receive(), i);
}

TEST(CaptureChannel, TheReplySideTellsADroppedSenderFromAnAnswer) {
  auto [commands, capture] = make_channel<CaptureCommand>();
  std::thread capture_side([receiver = std::move(capture)]() mutable {
    // The first Stop is answered, the second dropped without an answer.
    int stops = 0;
    // Ends when the channel is empty and its last sender is gone, as receive() then returns
    // nothing.
    while (auto command = receiver.receive()) {
      if (auto* stop = std::get_if<CaptureStop>(&*command)) {
        // The second Stop gets no answer; its reply sender is destroyed with the command at the
        // end of the pass, which closes the reply channel.
        if (++stops == 1) (void)stop->reply.send(Recording{{0.5f, -0.5f}, 16000});
      }
    }
  });
  {
    auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
    ASSERT_TRUE(commands.send(CaptureStop{std::move(reply_tx)}));
    auto reply = reply_rx.receive();
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok());
    EXPECT_EQ((*reply)->samples, (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ((*reply)->sample_rate, 16000u);
  }
  {
    auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
    // The reply sender is moved into the command, so this side keeps none. If it did, the channel
    // would stay open and the receive below would never return.
    ASSERT_TRUE(commands.send(CaptureStop{std::move(reply_tx)}));
    EXPECT_FALSE(reply_rx.receive().has_value()) << "a dropped reply reads as no reply";
  }
  { auto gone = std::move(commands); }
  // The block above destroyed the command sender, which ends the thread's loop; joining before
  // that would wait for ever.
  capture_side.join();
}

TEST(CaptureChannel, SendingToAGoneReceiverFails) {
  auto [sender, receiver] = make_channel<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));
}

TEST(CaptureChannel, ClonedSendersKeepTheChannelOpen) {
  auto [sender, receiver] = make_channel<int>();
  // Held by a pointer so that the test can destroy the clone at a chosen moment.
  auto clone = std::make_unique<Sender<int>>(sender);
  { auto gone = std::move(sender); }
  ASSERT_TRUE(clone->send(7));
  clone.reset();
  // A message sent before the last sender went is still delivered; the end of the channel is
  // reported after it.
  EXPECT_EQ(receiver.receive(), 7);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

struct RenameCall {
  std::filesystem::path from;
  std::filesystem::path to;
};

TEST(DataFolder, MovesAnOlderFolderOnceAndKeepsItWhenTheMoveFails) {
  const struct {
    const char* name;
    bool has_new;
    bool has_old;
    bool rename_fails;
    const char* result;  // folder name inside the parent
    // Whether a move is tried, which is also true when it fails.
    bool renamed;
  } cases[] = {
      {"neither", false, false, false, "Wordwhirl", false},
      {"only new", true, false, false, "Wordwhirl", false},
      {"both", true, true, false, "Wordwhirl", false},
      {"only old", false, true, false, "Wordwhirl", true},
      {"only old, move fails", false, true, true, "Brindle", true},
  };
  for (const auto& c : cases) {
    testing::TempSettings parent;
    if (c.has_new) std::filesystem::create_directory(parent.folder() / "Wordwhirl");
    if (c.has_old) std::filesystem::create_directory(parent.folder() / "Brindle");
    std::vector<RenameCall> calls;
    // Notes the call, then either reports a failure without touching the disk or really moves the
    // folder, so that the result can be checked there.
    auto rename = [&](const std::filesystem::path& from, const std::filesystem::path& to) {
      calls.push_back({from, to});
      if (c.rename_fails) return std::make_error_code(std::errc::device_or_resource_busy);
      std::filesystem::rename(from, to);
      return std::error_code();
    };
    ::testing::internal::CaptureStderr();
    auto folder = resolve_data_folder(parent.folder(), rename);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // With both folders present the new one is used and the old one left alone. After a failed
    // move the old folder stays in use, so its data is still found.
    EXPECT_EQ(folder, parent.folder() / c.result) << c.name;
    ASSERT_EQ(calls.size(), c.renamed ? 1u : 0u) << c.name;
    if (!c.renamed) {
      EXPECT_EQ(log, "") << c.name;
    } else if (c.rename_fails) {
      EXPECT_EQ(log, "[wordwhirl] could not move Brindle data (Device or resource busy); using " +
                         (parent.folder() / "Brindle").string() + "\n");
    } else {
      EXPECT_EQ(log, "[wordwhirl] moved Brindle data to " +
                         (parent.folder() / "Wordwhirl").string() + "\n");
      EXPECT_TRUE(std::filesystem::is_directory(parent.folder() / "Wordwhirl"));
    }
  }
}

TEST(DataFolder, WithoutAParentThereIsNoFolder) {
  // Without a parent folder there is nothing to rename, so a call fails the test.
  auto never = [](const std::filesystem::path&, const std::filesystem::path&) {
    ADD_FAILURE() << "nothing to move";
    return std::error_code();
  };
  EXPECT_EQ(resolve_data_folder(std::nullopt, never), std::nullopt);
}

TEST(DataFolder, ParentFollowsLocalAppDataThenXdgThenHome) {
  // The first variable that is set and not empty decides, so "" falls through to the next. HOME is
  // not used as it is but gets /.local/share added; with none of the three there is no parent.
  const struct {
    const char* local;
    const char* xdg;
    const char* home;
    std::optional<std::string> parent;
  } cases[] = {
      {"/l", "/x", "/h", "/l"},
      {nullptr, "/x", "/h", "/x"},
      {"", "/x", "/h", "/x"},
      {nullptr, nullptr, "/h", "/h/.local/share"},
      {nullptr, "", "/h", "/h/.local/share"},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  auto set = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  auto saved = [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  };
  // Copied into strings before the loop, because setenv() may invalidate pointers from getenv().
  // The values are put back at the end so that later tests see the real environment.
  const auto local = saved("LOCALAPPDATA"), xdg = saved("XDG_DATA_HOME"), home = saved("HOME");
  for (const auto& c : cases) {
    set("LOCALAPPDATA", c.local);
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    auto parent = data_folder_parent();
    EXPECT_EQ(parent ? std::optional(parent->string()) : std::nullopt, c.parent);
  }
  set("LOCALAPPDATA", local ? local->c_str() : nullptr);
  set("XDG_DATA_HOME", xdg ? xdg->c_str() : nullptr);
  set("HOME", home ? home->c_str() : nullptr);
}

// Start-up on the headless shell with stand-ins that record what ran.
class StartupTest : public ::testing::Test {
 protected:
  StartupParts recording_parts() {
    StartupParts parts;
    parts.build_context = [this] {
      // The entry tells whether the pilot and the Pending state were already stored in the shell
      // when the context was built.
      order.push_back(pilot_of(shell) && shell->state().get<Pending>() ? "context after state"
                                                                       : "context before state");
      platform::AppContext context;
      context.windows.push_back({"main", "shell.html", "Wordwhirl"});
      context.windows.push_back({"bar", "bar.html", "Wordwhirl bar"});
      // Applies to the bar, which was added last, and is why that window starts hidden.
      context.windows.back().visible = false;
      return Result<platform::AppContext>(context);
    };
    parts.shortcut_handler = [this](const platform::AppHandle&,
                                    const platform::ShortcutEvent& event) {
      order.push_back(std::string("key ") + platform::function_key_name(event.key));
    };
    parts.dispatch_command = [this](const platform::AppHandle&, platform::CommandCall call) {
      order.push_back("command " + call.name);
      // The call needs an answer for the waiting side to finish; the content does not matter here.
      call.reply.resolve_json("null");
      return true;
    };
    parts.app_setup = [this](const platform::AppHandle& app) {
      order.push_back(app->window("bar") && app->window("main") ? "setup with windows" : "setup");
    };
    return parts;
  }

  // Declared before the shell, so the temporary settings are in place when the shell is created
  // and are removed after it is destroyed.
  testing::TempSettings settings;
  std::shared_ptr<platform::headless::HeadlessShell> shell =
      platform::headless::HeadlessShell::create();
  std::vector<std::string> order;
};

TEST_F(StartupTest, AssemblesTheApplicationInOrderAndRunsTheShell) {
  ASSERT_EQ(run_application(shell, recording_parts()), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"context after state", "setup with windows"}));
  // The handler and the setup routine have to be installed before the shell runs, since the shell
  // calls them.
  EXPECT_EQ(shell->log().calls(),
            (std::vector<std::string>{"set_command_handler", "set_setup", "run"}));
  EXPECT_TRUE(shell->ran());
  EXPECT_FALSE(shell->headless_window("bar")->visible());

  auto pilot = pilot_of(shell);
  ASSERT_TRUE(pilot);
  EXPECT_EQ(pilot->model_loading.load(), 0);
  EXPECT_EQ((*pilot->registered_hotkey.lock())->code, platform::FunctionKey::F9);
  EXPECT_FALSE((*pilot->registered_hotkey.lock())->registered);
  EXPECT_EQ(**pilot->insert_method.lock(), InsertMethod::TypistText);
  EXPECT_EQ(**pilot->bar_generation.lock(), 0u);
  EXPECT_FALSE((*pilot->hold.lock())->started_at.has_value());
  EXPECT_FALSE(**pilot->engine.lock());
  auto pending = shell->state().get<Pending>();
  ASSERT_TRUE(pending);
  EXPECT_FALSE((**pending->update.lock()).has_value());
}

TEST_F(StartupTest, TheStartRemovesTheTemporaryFilesOfKilledSaves) {
  // Names of saves that were cut short before their temporary file took the final name. The
  // clean-up goes by the file names of the program's own data, so the similar "notes.json" file
  // written below has to survive.
  const std::vector<std::string> stale = {"config.json.tmp.AAAAAA", "history.json.tmp.BBBBBB",
                                          "stats.json.tmp.CCCCCC"};
  for (const auto& name : stale) testing::TempSettings::write_file(settings.folder() / name, "{");
  settings.write_config("{}");
  testing::TempSettings::write_file(settings.folder() / "notes.json.tmp.DDDDDD", "mine");
  ASSERT_EQ(run_application(shell, recording_parts()), 0);
  EXPECT_EQ(settings.file_names(), (std::set<std::string>{"config.json", "notes.json.tmp.DDDDDD"}));
}

// Waits for a condition that another thread brings about, at most 10 s.
template <class Condition>
bool eventually(Condition condition) {
  // The steady clock is not moved by changes of the system time, so the limit really is ten
  // seconds.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST_F(StartupTest, OneCopyRunsPerSettingsFileAndALaterStartBringsItsWindowToTheFront) {
  // Another copy runs with these settings: this start only knocks.
  std::atomic<int> knocks{0};
  // The returned claim has to stay in a variable, since the copy counts as running while it
  // exists. The callback may run on another thread, hence the atomic counter.
  auto other = platform::claim_single_copy(program_copy_key(), [&] { ++knocks; });
  ASSERT_EQ(other.role, platform::CopyClaim::Role::First) << other.problem;
  // Finding another copy is an ordinary end with code 0; the checks below show that neither the
  // state nor the context was made.
  ASSERT_EQ(run_application(shell, recording_parts()), 0);
  EXPECT_FALSE(shell->ran());
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(pilot_of(shell));
  EXPECT_TRUE(eventually([&] { return knocks == 1; }));

  // Once that copy has ended, a start runs, and a later one brings its
  // main window to the front.
  other = platform::CopyClaim{};
  // A second shell, as the fixture's own is checked above for not having run. The claim made by
  // this start is still held after run_application() has returned, which the next claim depends
  // on.
  auto first = platform::headless::HeadlessShell::create();
  ASSERT_EQ(run_application(first, recording_parts()), 0);
  EXPECT_TRUE(first->ran());
  auto later = platform::claim_single_copy(program_copy_key(), [] {});
  EXPECT_EQ(later.role, platform::CopyClaim::Role::Later);
  EXPECT_EQ(later.problem, "");
  EXPECT_TRUE(eventually([&] {
    const auto calls = first->headless_window("main")->log().calls();
    // The knock is handled on another thread, so the window's log is polled; the count must be
    // exactly one, not merely more than none.
    return std::count(calls.begin(), calls.end(), "bring_to_front") == 1;
  }));

  // Other settings are another copy's.
  testing::TempSettings elsewhere;
  // The key follows the settings now in force, so this claim comes first although the other start
  // still holds its own.
  auto separate = platform::claim_single_copy(program_copy_key(), [] {});
  EXPECT_EQ(separate.role, platform::CopyClaim::Role::First) << separate.problem;
}

TEST_F(StartupTest, TheCaptureThreadListensOnTheStateChannel) {
  ASSERT_EQ(run_application(shell, recording_parts()), 0);
  auto [reply_tx, reply_rx] = make_channel<CaptureReply>();
  // Nothing is being recorded, so the error in the reply is the expected answer. It shows that a
  // thread is receiving at the other end of the sender in the pilot.
  ASSERT_TRUE(pilot_of(shell)->capture_tx.send(CaptureStop{std::move(reply_tx)}));
  auto reply = reply_rx.receive();
  ASSERT_TRUE(reply.has_value());
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(reply->error(), "not recording");
}

TEST_F(StartupTest, KeyEventsAndCommandsReachTheInstalledRoutines) {
  ASSERT_EQ(run_application(shell, recording_parts()), 0);
  // Drops the entries made by the start itself, so that the list below holds just the key and the
  // command.
  order.clear();
  ASSERT_TRUE(shell->shortcut().register_key(platform::FunctionKey::F9).ok());
  ASSERT_TRUE(shell->headless_shortcut().press(platform::FunctionKey::F9));
  auto answer = shell->invoke("config_get", std::string("{}"));
  EXPECT_TRUE(answer.handled());
  EXPECT_EQ(order, (std::vector<std::string>{"key F9", "command config_get"}));
}

using StartupDeathTest = StartupTest;

TEST_F(StartupDeathTest, AFailingContextEndsTheProcessWith101) {
  // In this style the child process runs the test from its beginning instead of going on from a
  // fork, which is more reliable when threads exist. The lines before EXPECT_EXIT therefore run in
  // the child too.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parts = recording_parts();
  parts.build_context = [] { return Result<platform::AppContext>(fail("no manifest")); };
  EXPECT_EXIT(run_application(shell, parts), ::testing::ExitedWithCode(101),
              "the generated context failed during its creation: no manifest");
}

TEST_F(StartupDeathTest, AContextBuilderThatThrowsEndsTheProcessWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto parts = recording_parts();
  // The return type is spelled out because the body only throws, and a deduced one would be void.
  parts.build_context = []() -> Result<platform::AppContext> {
    throw std::runtime_error("bad asset");
  };
  EXPECT_EXIT(run_application(shell, parts), ::testing::ExitedWithCode(101),
              "the generated context failed during its creation: bad asset");
}

TEST_F(StartupDeathTest, AFailingShellEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  shell->fail_run("no display");
  EXPECT_EXIT(run_application(shell, recording_parts()), ::testing::ExitedWithCode(101),
              "the shell failed: no display");
}

TEST_F(StartupTest, TheContextIsBuiltOnAThreadWithAnEightMebibyteStack) {
  auto parts = recording_parts();
  std::size_t stack = 0;
  auto build = parts.build_context;
  // Wraps the recording builder, which still makes the context, and measures the thread on which
  // it is called.
  parts.build_context = [&stack, build] {
    pthread_attr_t attributes;
    // Reads the attributes of the thread as it runs, not the defaults for new ones; the object has
    // to be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    return build();
  };
  ASSERT_EQ(run_application(shell, parts), 0);
  // 8 << 20 is 8388608 bytes. A larger value passes, as the system may round a stack size up.
  EXPECT_GE(stack, 8u << 20);
}

}  // namespace
}  // namespace wordwhirl
