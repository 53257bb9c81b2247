// `update_install` against a package server on the loopback: the progress
// events, the hand-over to the installer, and every failure with its
// sentence, its log line and the slot left empty.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/json.h"
#include "update_fixture.h"

namespace wordwhirl {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::kStillInstalled;
using testing::kUnreachable;

// Large enough to arrive in several chunks.
std::string installer_script() { return "#!/bin/sh\n# " + std::string(300000, 'x') + "\nexit 0\n"; }

// One decoded "update-progress" payload. `total` stays empty when the payload carries null, which
// is how a download without an announced length is reported.
struct Progress {
  std::uint64_t got = 0;
  std::optional<std::uint64_t> total;
};

// Steps shared by the install tests. `offer` has to come first in a test that needs a waiting
// update, because the check it runs is what fills the slot. Only then can the server's answer, the
// slot's lock or the installer be changed to bring about a failure.
class UpdateInstall : public testing::UpdateFixture {
 protected:
  // Publishes `package` signed with the test key and runs a check.
  void offer(const std::string& package, std::optional<std::string> signature = std::nullopt) {
    // A given signature is published as it stands, even if it doesn't fit the package, which is
    // how a test offers a badly signed update.
    publish("0.4.0", package, signature.value_or(key.sign(package)));
    auto checked = run("update_check");
    ASSERT_TRUE(checked && checked->ok) << (checked ? checked->body : "no answer");
    // The asserts end only this helper, not the test that called it.
    ASSERT_TRUE(pending_update().has_value());
  }

  // Serves the package with `reply` in place of the published one.
  void serve_package(HttpReply reply) {
    // The request is ignored, so every path gets this reply from now on. It must therefore follow
    // `offer`, whose check needs the published answers. The reply is captured by value because the
    // handler runs after this function has returned.
    serve([reply](const HttpRequest&) { return reply; });
  }

  std::vector<Progress> progress() const {
    std::vector<Progress> seen;
    for (const auto& event : shell->events_named("update-progress")) {
      // An event without a window is one addressed to the whole application.
      EXPECT_FALSE(event.window.has_value()) << "sent to one window only";
      const Json payload = json_parse(event.payload).value();
      Progress step{payload["got"].get<std::uint64_t>(), std::nullopt};
      if (!payload["total"].is_null()) step.total = payload["total"].get<std::uint64_t>();
      seen.push_back(step);
    }
    return seen;
  }

  // Runs an install that succeeds: the task leaves the page's call open and
  // the dispatcher's guard closes it; returns that closing text.
  std::string install_left_unanswered() {
    auto answer = run("update_install");
    EXPECT_TRUE(answer.has_value());
    // The expectation above doesn't stop the function, so a missing answer still needs a text to
    // return.
    return answer ? answer->body : "<no answer>";
  }

  // Runs the install, expecting a rejection; returns it and the log.
  std::pair<std::string, std::string> rejected_install() {
    ::testing::internal::CaptureStderr();
    // Only the install runs under the capture, so nothing printed by an earlier check can end up
    // in the returned log.
    auto answer = run("update_install");
    std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answer.has_value());
    // A missing answer also passes this line; the one above is what reports it.
    EXPECT_FALSE(answer && answer->ok);
    return {answer ? answer->body : "<no answer>", std::move(logged)};
  }
};

TEST_F(UpdateInstall, AnEmptySlotIsRefusedQuietly) {
  auto [rejection, logged] = rejected_install();
  EXPECT_EQ(rejection, "No update is waiting. Check for updates first.");
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(shell->events().empty());
  // The refusal comes before any download is tried.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateInstall, APoisonedSlotIsRefusedAndLeftAsItIs) {
  offer(installer_script());
  // Poisoned only after `offer`, so that the slot holds an update which the refusal could have
  // dropped.
  shell->state().get<Pending>()->update.poison_for_test();
  auto [rejection, logged] = rejected_install();
  EXPECT_EQ(rejection, "poisoned lock: another task failed inside");
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(pending_update().has_value());
  EXPECT_TRUE(shell->events_named("update-progress").empty());
}

TEST_F(UpdateInstall, AVerifiedPackageGoesToTheInstallerWithProgressPerChunk) {
  const std::string package = installer_script();
  // Both passes share one installer and one shell. Only the events are cleared between them, so
  // the starts and restarts checked after the loop are sums over both passes. Each pass needs its
  // own offer, since a finished install empties the slot.
  for (bool announce_length : {true, false}) {
    shell->clear_events();
    offer(package);
    serve([package, announce_length](const HttpRequest&) {
      HttpReply reply{200, {}, package};
      reply.announce_length = announce_length;
      return reply;
    });
    EXPECT_EQ(install_left_unanswered(), "command update_install gave no answer");
    const auto steps = progress();
    // The script is 12 + 300000 + 8 = 300020 bytes long. At least two events show that progress is
    // sent while the package arrives, not just once at its end.
    ASSERT_GE(steps.size(), 2u) << "announce " << announce_length;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (i > 0) {
        // `got` is a running sum, so it must grow strictly: a repeated event or one holding only
        // its chunk's size would be caught.
        EXPECT_GT(steps[i].got, steps[i - 1].got);
      }
      EXPECT_EQ(steps[i].total,
                announce_length ? std::optional<std::uint64_t>(package.size()) : std::nullopt);
    }
    // The last event accounts for the whole package, 300020 bytes, with or without an announced
    // length.
    EXPECT_EQ(steps.back().got, package.size());
    EXPECT_FALSE(pending_update().has_value());
  }
  const auto starts = installer->starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].program, package);
  EXPECT_EQ(starts[0].arguments, (std::vector<std::string>{"--passive"}));
  EXPECT_EQ(shell->restarts(), 2)
      << "where the installer leaves the process running, the shell restarts";
}

TEST_F(UpdateInstall, EventsThatCannotBeSentDoNotStopTheInstall) {
  offer(installer_script());
  // Set after the check, so that only the install meets the failing events.
  shell->fail_emits("no windows");
  EXPECT_EQ(install_left_unanswered(), "command update_install gave no answer");
  EXPECT_EQ(installer->starts().size(), 1u);
  EXPECT_EQ(shell->restarts(), 1);
}

TEST_F(UpdateInstall, FailuresAreSortedLoggedAndDropTheOffer) {
  const std::string package = installer_script();
  const std::string not_an_installer = "PK\x03\x04 an archive";
  struct Case {
    const char* name;
    std::string offered;                   // the package the offer's signature is made for
    std::optional<std::string> signature;  // none: a good one
    HttpReply reply;
    std::string rejection;
    std::string description;
  };
  HttpReply dropped{200, {}, package};
  // The connection ends after 70000 of the 300020 bytes.
  dropped.drop_after = 70000;
  // Each row breaks one stage. "bad signature" signs the right bytes with a freshly made key,
  // while "tampered package" keeps the good signature and adds bytes to the download. "not an
  // installer" is correctly signed, so it passes the security check and fails only on its format.
  // An empty description means that only the start of the log line is compared.
  const std::vector<Case> cases = {
      {"not found", package, std::nullopt, HttpReply{404, {}, "gone"},
       "The update download failed (Download request failed with status: 404)." +
           std::string(kStillInstalled),
       "Download request failed with status: 404"},
      {"bad signature", package, testing::MinisignTestKey().sign(package),
       HttpReply{200, {}, package},
       "The update didn't pass its security check, so it wasn't installed." +
           std::string(kStillInstalled),
       "the package was signed with another key than the update public key"},
      {"tampered package", package, std::nullopt, HttpReply{200, {}, package + "rm -rf ~\n"},
       "The update didn't pass its security check, so it wasn't installed." +
           std::string(kStillInstalled),
       "the package signature does not match the package"},
      {"connection lost", package, std::nullopt, dropped,
       std::string(kUnreachable) + kStillInstalled, ""},
      {"not an installer", not_an_installer, std::nullopt, HttpReply{200, {}, not_an_installer},
       "The update couldn't be installed (the package is not a recognised installer (neither an "
       "ELF program nor a script))." +
           std::string(kStillInstalled),
       "the package is not a recognised installer (neither an ELF program nor a script)"},
  };
  for (const auto& c : cases) {
    // Offered anew for each row, because the failure before it emptied the slot.
    offer(c.offered, c.signature);
    serve_package(c.reply);
    auto [rejection, logged] = rejected_install();
    EXPECT_EQ(rejection, c.rejection) << c.name;
    if (c.description.empty()) {
      EXPECT_TRUE(logged.starts_with("[update] install 0.4.0: ")) << c.name << ": " << logged;
    } else {
      // Whole-text equality also proves that nothing else was logged.
      EXPECT_EQ(logged, "[update] install 0.4.0: " + c.description + "\n") << c.name;
    }
    EXPECT_FALSE(pending_update().has_value()) << c.name;
    // The offer is gone: pressing "Update" again is refused until the next check.
    EXPECT_EQ(run("update_install")->body, "No update is waiting. Check for updates first.")
        << c.name;
  }
  // Checked once after all rows: none of the failures got as far as starting a program.
  EXPECT_TRUE(installer->starts().empty());
  EXPECT_EQ(shell->restarts(), 0);
}

TEST_F(UpdateInstall, AnInstallerThatCannotStartIsReported) {
  offer(installer_script());
  // This text must come back unchanged in both the sentence for the user and the log line.
  installer->fail_starts("the installer could not be started: Permission denied");
  auto [rejection, logged] = rejected_install();
  EXPECT_EQ(
      rejection,
      "The update couldn't be installed (the installer could not be started: Permission denied)." +
          std::string(kStillInstalled));
  EXPECT_EQ(logged,
            "[update] install 0.4.0: the installer could not be started: Permission denied\n");
  // The restart depends on the installer having started.
  EXPECT_EQ(shell->restarts(), 0);
}

}  // namespace
}  // namespace wordwhirl
