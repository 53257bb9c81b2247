// The dispatcher: exact names only, arguments read before any body with the
// exact argument errors, exactly one answer per call (also when a body
// fails inside), and the commands that run as tasks.

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dispatch_app_fixture.h"
#include "main/app_hooks.h"
#include "main/commands_update.h"

namespace wordwhirl {
namespace {

using testing::AppFixture;

// The tests reach commands by two routes: shell->invoke() goes through the handler that the
// fixture installed, and dispatch_command() is called directly where the replies themselves must
// be counted. Either way a command that runs as a task keeps its reply open until
// shell->run_tasks(), so the point at which a test looks for the answer is part of what it checks.
// What a body did is then read from the pilot, the window or the fixture's work record.
class Dispatch : public AppFixture {};

TEST_F(Dispatch, NamesOutsideTheTableAreLeftToTheShell) {
  // The near misses cover a changed first letter, all capitals, a trailing space, a bare prefix of
  // real names and the empty string, so a lookup that trims, folds case or matches prefixes fails
  // here.
  for (const char* name : {"Config_get", "CONFIG_GET", "config_get ", "config", "", "nope"}) {
    auto pending = shell->invoke(name, "{}");
    EXPECT_FALSE(pending.handled()) << name;
    EXPECT_FALSE(pending.answer().has_value()) << name;
  }
}

TEST_F(Dispatch, ArgumentErrorsAreAnsweredBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    // nullopt stands for a call with no JSON text at all, and it has its own error. Text that does
    // not parse, and JSON that is not an object, are instead reported like `{}`: the key is
    // missing.
    std::optional<std::string> arguments;
    const char* error;
  };
  // The first fault in the order caption, text, dark gives the error: `{"caption": 0, "dark":
  // "x"}` has three faults and reports caption. In the last row "nope" passes because it is a
  // string, so dark is reported. 18446744073709551616 is one above the largest 64-bit value, which
  // is why the error prints it as a rounded floating-point number.
  const Case cases[] = {
      {"history_copy", "{}",
       "invalid args `text` for command `history_copy`: command history_copy missing required key "
       "text"},
      {"history_copy", std::nullopt,
       "invalid args `text` for command `history_copy`: command history_copy expected a value for "
       "key text but the IPC call used a bytes payload"},
      {"history_copy", "[1, 2]",
       "invalid args `text` for command `history_copy`: command history_copy missing required key "
       "text"},
      {"history_copy", "{not json",
       "invalid args `text` for command `history_copy`: command history_copy missing required key "
       "text"},
      {"history_set_query", R"({"query": null})",
       "invalid args `query` for command `history_set_query`: invalid type: null, expected a "
       "string"},
      {"hotkey_capture", R"({"armed": "true"})",
       "invalid args `armed` for command `hotkey_capture`: invalid type: string \"true\", expected "
       "a boolean"},
      {"probe_all", R"({"delaySecs": -1})",
       "invalid args `delaySecs` for command `probe_all`: invalid type: number -1, expected a "
       "whole number from 0 to 18446744073709551615"},
      {"probe_all", R"({"delaySecs": 2.5})",
       "invalid args `delaySecs` for command `probe_all`: invalid type: number 2.5, expected a "
       "whole number from 0 to 18446744073709551615"},
      {"probe_all", R"({"delaySecs": 18446744073709551616})",
       "invalid args `delaySecs` for command `probe_all`: invalid type: number "
       "1.8446744073709552e+19, expected a whole number from 0 to 18446744073709551615"},
      {"set_method", R"({"method": "Clipboard-Only"})",
       "invalid args `method` for command `set_method`: unknown insertion method "
       "\"Clipboard-Only\", expected one of typist-text, typist-keys, clipboard-paste, "
       "clipboard-only"},
      {"set_method", R"({"method": 2})",
       "invalid args `method` for command `set_method`: invalid type: number 2, expected an "
       "insertion method id"},
      {"config_set", R"({"patch": []})",
       "invalid args `patch` for command `config_set`: invalid type: array, expected an object"},
      {"window_frame_set", R"({"caption": "#000000", "dark": true})",
       "invalid args `text` for command `window_frame_set`: command window_frame_set missing "
       "required key text"},
      {"window_frame_set", R"({"caption": 0, "dark": "x"})",
       "invalid args `caption` for command `window_frame_set`: invalid type: number 0, expected a "
       "string"},
      {"window_frame_set", R"({"caption": "nope", "text": "#FFFFFF", "dark": 1})",
       "invalid args `dark` for command `window_frame_set`: invalid type: number 1, expected a "
       "boolean"},
  };
  // F9 is registered with the shell and noted in the pilot, so a hotkey_capture body that ran by
  // mistake would have a registration to lose.
  ASSERT_TRUE(shell->headless_shortcut().register_key(platform::FunctionKey::F9).ok());
  *pilot().registered_hotkey.lock_even_if_poisoned() = {platform::FunctionKey::F9, true};
  for (const auto& c : cases) {
    // The fixture's invoke() also fails the test when the command is not handled or has no answer
    // even after the tasks have run.
    auto answer = invoke(c.command, c.arguments);
    EXPECT_FALSE(answer.ok) << c.command;
    EXPECT_EQ(answer.body, c.error);
  }
  // No body ran: the hotkey stays registered, nothing was started, the
  // window was not painted.
  EXPECT_TRUE(shell->headless_shortcut().is_registered(platform::FunctionKey::F9));
  // The fixture notes a thread's name before it runs or queues the body, so an empty list means
  // that no start got through.
  EXPECT_TRUE(record().thread_names.empty());
  EXPECT_FALSE(main_window->frame_style().has_value());
}

TEST_F(Dispatch, AcceptedArgumentsAndIgnoredExtras) {
  struct Case {
    const char* command;
    std::optional<std::string> arguments;
    const char* result;
  };
  // Unknown keys are ignored, and a command that reads no arguments accepts nullopt too, unlike
  // history_copy above. Zero is the lower edge of delaySecs.
  const Case cases[] = {
      {"probe_all", R"({"delaySecs": 0})", "null"},
      {"probe_all", R"({"delaySecs": 5, "other": true})", "null"},
      {"update_current", R"({"unused": [1]})", "\"0.3.1\""},
      {"update_current", std::nullopt, "\"0.3.1\""},
      {"set_method", R"({"method": "clipboard-only"})", "null"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command, c.arguments);
    EXPECT_TRUE(answer.ok) << c.command << ": " << answer.body;
    EXPECT_EQ(answer.body, c.result) << c.command;
  }
  // No waiting is needed: unless threads are deferred, the fixture runs a spawned body at once on
  // the calling thread, so the delays are already there in call order.
  EXPECT_EQ(record().probes, (std::vector<std::uint64_t>{0, 5}));
  EXPECT_EQ(*pilot().insert_method.lock_even_if_poisoned(), InsertMethod::ClipboardOnly);
  // `patch` belongs to config_set. Given to config_get it must neither cause an error nor change
  // what is returned, so both bodies must be equal.
  auto plain = invoke("config_get", "{}");
  auto with_extras = invoke("config_get", R"({"patch": {"theme": 1}})");
  EXPECT_EQ(plain.body, with_extras.body);
}

// Calls the dispatcher directly with a reply that counts its answers.
struct CountedCall {
  // Both results are shared with the reply, which a task may call long after make() has returned.
  // The counter is atomic but the vector has no lock, so two threads must not answer at the same
  // time.
  std::shared_ptr<std::atomic<int>> answers = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<std::string>> bodies = std::make_shared<std::vector<std::string>>();

  // The reply captures copies of the two pointers and not `this`, so it does not depend on the
  // life of the CountedCall. It ignores the success flag: an error counts as an answer too.
  platform::CommandCall make(const std::string& name, std::optional<std::string> arguments) {
    return {name, std::move(arguments),
            platform::CommandReply([answers = answers, bodies = bodies](bool, std::string body) {
              ++*answers;
              bodies->push_back(std::move(body));
            })};
  }
};

TEST_F(Dispatch, EveryCommandAnswersExactlyOnce) {
  struct Case {
    const char* command;
    const char* arguments;
  };
  // The arguments are valid in each row, so the calls get past argument reading and into the
  // bodies. Whether a body then succeeds is left open; only the number of answers matters.
  const Case cases[] = {
      {"config_get", "{}"},
      {"config_set", R"({"patch": {"onboarded": true}})"},
      {"config_file_open", "{}"},
      {"settings_state_get", "{}"},
      {"hotkey_capture", R"({"armed": true})"},
      {"gpu_name", "{}"},
      {"engine_status", "{}"},
      {"engine_retry", "{}"},
      {"window_frame_set", R"({"caption": "#1E1E1E", "text": "#FAFAFA", "dark": true})"},
      {"startup_folder_open", "{}"},
      {"apps_labels", "{}"},
      {"apps_foreground_exe", "{}"},
      {"enhance_modes_list", "{}"},
      {"history_state", "{}"},
      {"history_set_query", R"({"query": "x"})"},
      {"history_copy", R"({"text": "x"})"},
      {"history_paste_again", R"({"text": "x"})"},
      {"stats_state", "{}"},
      {"stats_import", "{}"},
      {"set_method", R"({"method": "typist-keys"})"},
      {"probe_all", R"({"delaySecs": 1})"},
      {"probe_text", "{}"},
      {"read_back", "{}"},
      {"update_check", "{}"},
      {"update_current", "{}"},
      {"update_install", "{}"},
  };
  // This counts the rows above and not the dispatcher's own table, so a new command needs both a
  // row and a new number here.
  ASSERT_EQ(std::size(cases), 26u);
  ::setenv("XDG_CONFIG_HOME", settings.folder().c_str(), 1);
  // During the loop XDG_CONFIG_HOME points at the test's own settings folder, so a command that
  // looks up the configuration folder through it lands there and not in the user's.
  for (const auto& c : cases) {
    CountedCall counted;
    EXPECT_TRUE(dispatch_command(shell, counted.make(c.command, c.arguments))) << c.command;
    // Tasks are run for the direct commands as well, so a second answer that arrives late is also
    // counted.
    shell->run_tasks();
    EXPECT_EQ(counted.answers->load(), 1) << c.command;
    // An argument error for a command without arguments would be a fault.
    for (const auto& body : *counted.bodies) {
      EXPECT_EQ(body.find("invalid args"), std::string::npos) << c.command << ": " << body;
    }
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST_F(Dispatch, ABodyThatFailsInsideIsAnsweredWithAnError) {
  // The replacement throws instead of returning a failed Outcome, which tests the dispatcher's
  // handling of exceptions. probe_all serves here because its body starts a thread.
  background_work(shell)->spawn = [](const std::string&, std::function<void()>) -> Outcome {
    throw std::runtime_error("thread table is full");
  };
  CountedCall counted;
  ASSERT_TRUE(dispatch_command(shell, counted.make("probe_all", R"({"delaySecs": 0})")));
  // No tasks were run before this check: the exception has become an answer by the time
  // dispatch_command() returns. The ASSERT also guards front() below against an empty vector.
  ASSERT_EQ(counted.answers->load(), 1);
  EXPECT_EQ(counted.bodies->front(), "command probe_all failed: thread table is full");
}

TEST_F(Dispatch, TaskCommandsAnswerFromTheTask) {
  for (const char* name : {"update_check", "gpu_name"}) {
    auto pending = shell->invoke(name, "{}");
    EXPECT_TRUE(pending.handled()) << name;
    // The call counts as handled at once while its answer is still open. An answer here would mean
    // that the work ran inside invoke() and held up the caller.
    EXPECT_FALSE(pending.answer().has_value()) << name;
    shell->run_tasks();
    EXPECT_TRUE(pending.answer().has_value()) << name;
  }
}

TEST_F(Dispatch, OnlyOneUpdateInstallRunsAtATime) {
  auto first = shell->invoke("update_install", "{}");
  // The first install is only queued at this point, yet the second is refused without running any
  // task. The claim is therefore taken when the command is called, not when its task starts.
  auto second = shell->invoke("update_install", "{}");
  EXPECT_FALSE(first.answer().has_value());
  ASSERT_TRUE(second.answer().has_value());
  EXPECT_FALSE(second.answer()->ok);
  EXPECT_EQ(second.answer()->body, kInstallAlreadyRunning);
  // The first install ends with an error because no check has found an update. A failed end must
  // release the claim just as a good one would.
  shell->run_tasks();
  ASSERT_TRUE(first.answer().has_value());
  EXPECT_EQ(first.answer()->body, "No update is waiting. Check for updates first.");
  // Once the first has ended, the next install runs again.
  auto third = shell->invoke("update_install", "{}");
  // A refusal would be answered at once, as the second call was, so an open answer shows that the
  // third was accepted.
  EXPECT_FALSE(third.answer().has_value());
  shell->run_tasks();
  ASSERT_TRUE(third.answer().has_value());
  EXPECT_EQ(third.answer()->body, "No update is waiting. Check for updates first.");
}

}  // namespace
}  // namespace wordwhirl
