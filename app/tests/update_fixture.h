#pragma once
// The update commands on the headless shell against an HTTPS server on the
// loopback: the updater is placed with a throw-away signing key, trusts the
// server's certificate and hands packages to a recording installer.

#include <stdlib.h>
#include <sys/utsname.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/json.h"
#include "dispatch_app_fixture.h"
#include "loopback_http_server.h"
#include "minisign_test_key.h"
#include "platform/headless/headless_installer.h"
#include "update/updater_setup.h"

namespace wordwhirl::testing {

inline std::string machine_name() {
  utsname names{};
  ::uname(&names);
  return names.machine;
}

// A manifest with its package at the top level.
inline std::string manifest_json(const std::string& version, const std::string& url,
                                 const std::string& signature,
                                 std::optional<std::string> notes = std::nullopt) {
  Json manifest = Json::object();
  manifest["version"] = version;
  if (notes) manifest["notes"] = *notes;
  manifest["pub_date"] = "2026-12-01T08:00:00Z";
  manifest["url"] = url;
  manifest["signature"] = signature;
  return json_compact(manifest);
}

class UpdateFixture : public AppFixture {
 protected:
  UpdateFixture() {
    ::unsetenv("WORDWHIRL_UPDATE_URL");
    place_updater(server.url("/wordwhirl/latest.json"));
  }
  ~UpdateFixture() override { ::unsetenv("WORDWHIRL_UPDATE_URL"); }

  void place_updater(const std::string& endpoint) {
    Json settings = Json::object();
    settings["endpoints"] = Json::array({endpoint});
    settings["pubkey"] = key.public_key_base64();
    settings["windows"] = Json::object({{"installMode", "passive"}});
    UpdaterSetup setup{json_compact(settings), {}, installer};
    setup.http.ca_file = server.ca_file();
    auto placed = shell->state().get<UpdaterSetup>();
    if (placed) {
      *placed = setup;
    } else {
      shell->state().manage(std::make_shared<UpdaterSetup>(setup));
    }
  }

  // What the server answers from now on.
  void serve(std::function<HttpReply(const HttpRequest&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  // Serves a manifest offering `version` at /wordwhirl/latest.json and the
  // package at /package.
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               std::optional<std::string> notes = std::nullopt) {
    const std::string manifest =
        manifest_json(version, server.url("/package"), signature, std::move(notes));
    serve([manifest, package](const HttpRequest& request) {
      if (request.target == "/package") return HttpReply{200, {}, package};
      return HttpReply{200, {{"Content-Type", "application/json"}}, manifest};
    });
  }

  // Runs the command's task to its end; none when it gave no answer.
  std::optional<platform::headless::CommandAnswer> run(const std::string& name) {
    auto pending = shell->invoke(name, "{}");
    EXPECT_TRUE(pending.handled()) << name;
    shell->run_tasks();
    return pending.answer();
  }

  std::optional<UpdateInfo> pending_update() {
    return *shell->state().get<Pending>()->update.lock_even_if_poisoned();
  }

  // Before the server, whose thread reads them until it is gone.
  std::mutex mutex_;
  std::function<HttpReply(const HttpRequest&)> answer_;

  MinisignTestKey key;
  std::shared_ptr<platform::headless::HeadlessInstaller> installer =
      std::make_shared<platform::headless::HeadlessInstaller>();
  LoopbackServer server{LoopbackServer::Scheme::Https,
                        [this](const HttpRequest& request, std::size_t) {
                          std::lock_guard lock(mutex_);
                          return answer_ ? answer_(request) : HttpReply{404, {}, ""};
                        }};
};

inline constexpr const char* kStillInstalled = " Wordwhirl 0.3.1 is still installed.";
inline constexpr const char* kUnreachable =
    "Wordwhirl couldn't reach the update server. Check your internet connection and try again.";

}  // namespace wordwhirl::testing
