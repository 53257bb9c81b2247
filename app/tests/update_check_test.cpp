// `update_check` against an update server on the loopback: the endpoint it
// asks, the answer, the rejections, the log line and the pending-update slot.

#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update_fixture.h"

namespace wordwhirl {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::kStillInstalled;
using testing::kUnreachable;

// Adds the list of request targets in order of arrival. The server's log runs from the start of
// the test and is not cleared between checks.
class UpdateCheck : public testing::UpdateFixture {
 protected:
  std::vector<std::string> asked() const {
    std::vector<std::string> targets;
    for (const auto& request : server.requests()) targets.push_back(request.target);
    return targets;
  }
};

// The answer carries only the version and notes. The package address and signature go into the
// pending slot, where the install finds them. The check passes the signature on without verifying
// it, so any text serves here.
TEST_F(UpdateCheck, AnswersTheOfferAndKeepsItForTheInstall) {
  publish("0.4.0", "#!/bin/sh\n", "c2ln", "Faster start-up.");
  auto answer = run("update_check");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok) << answer->body;
  EXPECT_EQ(answer->body,
            R"({"current":"0.3.1","available":{"version":"0.4.0","notes":"Faster start-up."}})");
  auto kept = pending_update();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->version, "0.4.0");
  EXPECT_EQ(kept->package_url, server.url("/package"));
  EXPECT_EQ(kept->signature, "c2ln");
}

// Placeholders are filled both as plain braces and in percent-encoded form, where %7B%7B stands
// for two opening braces. The bundle type is empty in this setup, which leaves "kind=" without a
// value.
TEST_F(UpdateCheck, FillsThePlaceholdersOfTheEndpoint) {
  place_updater(server.url(
      "/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D/latest.json?kind={{bundle_type}}"));
  // Status 204 means there is no update, and the answer then has null for the offer.
  serve([](const HttpRequest&) { return HttpReply{204, {}, ""}; });
  auto answer = run("update_check");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, R"({"current":"0.3.1","available":null})");
  EXPECT_EQ(asked(), (std::vector<std::string>{"/linux/" + testing::machine_name() +
                                               "/0.3.1/latest.json?kind="}));
}

// A set variable replaces the configured endpoint, even when it is empty: that is rejected as a
// bad URL instead of falling back. A plain http address parses but is refused for its scheme, with
// a different message.
TEST_F(UpdateCheck, TheOverrideVariableDecidesTheEndpoint) {
  serve([](const HttpRequest&) { return HttpReply{204, {}, ""}; });
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::vector<std::string> asked;
    std::optional<std::string> rejection;  // none: answered
    // Set where the message ends in the URL parser's own words, so only its start can be compared.
    bool rejection_is_prefix = false;
  };
  const std::string http_url = "http://127.0.0.1:1/wordwhirl/latest.json";
  const std::vector<Case> cases = {
      {"unset", std::nullopt, {"/wordwhirl/latest.json"}, std::nullopt},
      {"https", server.url("/override.json"), {"/override.json"}, std::nullopt},
      {"empty", "", {}, "WORDWHIRL_UPDATE_URL is not a URL: ", true},
      {"relative", "wordwhirl/latest.json", {}, "WORDWHIRL_UPDATE_URL is not a URL: ", true},
      {"plain http",
       http_url,
       {},
       "The update couldn't be installed (the update endpoint " + http_url + " is not HTTPS)." +
           kStillInstalled},
  };
  for (const auto& c : cases) {
    // The request log covers all cases so far; remembering its length lets the earlier entries be
    // cut off below.
    const std::size_t asked_before = server.requests().size();
    if (c.value) {
      ::setenv("WORDWHIRL_UPDATE_URL", c.value->c_str(), 1);
    } else {
      ::unsetenv("WORDWHIRL_UPDATE_URL");
    }
    ::testing::internal::CaptureStderr();
    auto answer = run("update_check");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.has_value()) << c.name;
    std::vector<std::string> targets = asked();
    targets.erase(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(asked_before));
    EXPECT_EQ(targets, c.asked) << c.name;
    // A rejected endpoint is reported in the answer alone. Log lines belong to checks that failed
    // after an endpoint was accepted.
    EXPECT_EQ(logged, "") << c.name;
    if (!c.rejection) {
      EXPECT_TRUE(answer->ok) << c.name << ": " << answer->body;
      continue;
    }
    EXPECT_FALSE(answer->ok) << c.name;
    if (c.rejection_is_prefix) {
      EXPECT_TRUE(answer->body.starts_with(*c.rejection)) << c.name << ": " << answer->body;
      // Equal sizes would mean that the prefix stands alone, with no reason after it.
      EXPECT_GT(answer->body.size(), c.rejection->size())
          << c.name << ": the parser's description is missing";
      // A bad variable is a setup mistake, so its message lacks the sentence about the installed
      // version that other failures end with.
      EXPECT_EQ(answer->body.find("still installed"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(answer->body, *c.rejection) << c.name;
    }
  }
}

TEST_F(UpdateCheck, OfflineIsTheFirstSentenceWithOneLogLine) {
  // Nothing listens on this port, so the connection fails at once without a real network.
  place_updater("https://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) +
                "/latest.json");
  ::testing::internal::CaptureStderr();
  auto answer = run("update_check");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(answer->body,
            "Wordwhirl couldn't reach the update server. Check your internet connection and try "
            "again. Wordwhirl 0.3.1 is still installed.");
  EXPECT_TRUE(logged.starts_with("[update] check: ")) << logged;
  // Exactly one newline: the failure detail is a single line in the log and stays out of the
  // answer.
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// A 404 and a page that is not JSON, such as a login portal's, both read as an unreachable server.
// A valid manifest with no entry for this machine means no update yet, and one without a url is an
// install failure that names the field.
TEST_F(UpdateCheck, FailuresOfTheServerAndTheManifestAreSorted) {
  struct Case {
    const char* name;
    HttpReply reply;
    std::string rejection;
  };
  const std::vector<Case> cases = {
      {"not found", HttpReply{404, {}, "missing"}, std::string(kUnreachable) + kStillInstalled},
      {"not JSON", HttpReply{200, {}, "<html>portal</html>"},
       std::string(kUnreachable) + kStillInstalled},
      {"no package here",
       HttpReply{
           200,
           {},
           R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"},
       std::string("There is no update for this computer yet.") + kStillInstalled},
      {"no url", HttpReply{200, {}, R"({"version":"0.4.0","signature":"s"})"},
       std::string("The update couldn't be installed (the `url` field was not set on the updater "
                   "response).") +
           kStillInstalled},
  };
  for (const auto& c : cases) {
    // The reply is copied into the function, because the fixture keeps that function after this
    // test's list of cases is gone.
    serve([reply = c.reply](const HttpRequest&) { return reply; });
    ::testing::internal::CaptureStderr();
    auto answer = run("update_check");
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_FALSE(answer->ok) << c.name;
    EXPECT_EQ(answer->body, c.rejection) << c.name;
    EXPECT_TRUE(logged.starts_with("[update] check: ")) << c.name << ": " << logged;
  }
}

TEST_F(UpdateCheck, ARedirectToPlainHttpIsNotFollowed) {
  // This server would answer with a complete manifest, so following the redirect would find an
  // offer. The failed answer and its empty request log together show that the client stopped at
  // the 302.
  testing::LoopbackServer plain(testing::LoopbackServer::Scheme::Http, [](const HttpRequest&,
                                                                          std::size_t) {
    return HttpReply{200, {}, R"({"version":"0.4.0","url":"http://127.0.0.1/p","signature":"s"})"};
  });
  // The plain server is captured by reference and must stay alive while the check below runs.
  serve([&plain](const HttpRequest&) {
    HttpReply moved{302, {}, ""};
    moved.headers.emplace_back("Location", plain.url("/wordwhirl/latest.json"));
    return moved;
  });
  ::testing::internal::CaptureStderr();
  auto answer = run("update_check");
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok) << answer->body;
  EXPECT_TRUE(plain.requests().empty()) << "the plain-http manifest was fetched";
}

// The steps build on each other: an offer fills the slot, a failure keeps it, and an answer of no
// update clears it. A lost connection therefore does not throw away an offer already shown.
TEST_F(UpdateCheck, OnlyASuccessfulCheckChangesTheSlot) {
  publish("0.4.0", "#!/bin/sh\n", "c2ln");
  ASSERT_TRUE(run("update_check")->ok);
  ASSERT_TRUE(pending_update().has_value());

  // A failed check (offline) leaves the offer.
  ::setenv(
      "WORDWHIRL_UPDATE_URL",
      ("https://127.0.0.1:" + std::to_string(testing::closed_loopback_port()) + "/x.json").c_str(),
      1);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run("update_check")->ok);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(pending_update().has_value());
  EXPECT_EQ(pending_update()->version, "0.4.0");
  ::unsetenv("WORDWHIRL_UPDATE_URL");

  // A check that finds nothing (204) empties it.
  serve([](const HttpRequest&) { return HttpReply{204, {}, ""}; });
  EXPECT_EQ(run("update_check")->body, R"({"current":"0.3.1","available":null})");
  EXPECT_FALSE(pending_update().has_value());

  // So does the running version, and the install is then refused.
  publish("0.4.0", "#!/bin/sh\n", "c2ln");
  // Fills the slot again, as the 204 has just emptied it; otherwise the next check would prove
  // nothing.
  ASSERT_TRUE(run("update_check")->ok);
  // The offered version equals the running 0.3.1, so it is not newer and counts as no update.
  publish("0.3.1", "#!/bin/sh\n", "c2ln");
  EXPECT_EQ(run("update_check")->body, R"({"current":"0.3.1","available":null})");
  EXPECT_FALSE(pending_update().has_value());
  // The install works from the slot, not from the manifest, so an empty slot stops it even though
  // the server still has a package.
  EXPECT_EQ(run("update_install")->body, "No update is waiting. Check for updates first.");
}

// The manifest is a good offer, so the rejection can come only from the lock. The check reports
// the poisoned lock as an error instead of storing the offer over whatever the failed task left.
TEST_F(UpdateCheck, APoisonedSlotRejectsTheCheck) {
  publish("0.4.0", "#!/bin/sh\n", "c2ln");
  shell->state().get<Pending>()->update.poison_for_test();
  auto answer = run("update_check");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, "poisoned lock: another task failed inside");
  // The fixture reads the slot with a call that ignores poisoning, so its content can still be
  // checked. No check had succeeded before, so it is empty.
  EXPECT_FALSE(pending_update().has_value());
}

}  // namespace
}  // namespace wordwhirl
