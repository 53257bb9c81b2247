// The real installer hand-over: the package runs as a detached program from
// a private file with the install mode's argument, and this process ends
// with exit code 0. The installers write a marker file that the test waits
// for (bounded polling).

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/json.h"
#include "loopback_http_server.h"
#include "main/commands_update.h"
#include "minisign_test_key.h"
#include "platform/headless/headless_shell.h"
#include "update/detached_installer.h"
#include "update/update_tasks.h"
#include "update/updater_setup.h"

namespace wordwhirl {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::LoopbackServer;

constexpr const char* kMarkerFolderVariable = "WORDWHIRL_TEST_INSTALLER_MARKERS";

// One folder for the test and for the death test's child, which runs the
// test again from its start and inherits the environment.
std::filesystem::path marker_folder() {
  if (const char* folder = std::getenv(kMarkerFolderVariable)) return folder;
  std::string pattern =
      (std::filesystem::temp_directory_path() / "wordwhirl-installer-test-XXXXXX").string();
  const std::filesystem::path folder = ::mkdtemp(pattern.data());
  ::setenv(kMarkerFolderVariable, folder.c_str(), 1);
  return folder;
}

// A script that writes its arguments and its own file mode to `marker`
// (renamed into place when whole) and removes itself.
std::string marker_script(const std::filesystem::path& marker) {
  const std::string path = marker.string();
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + path + ".part'\nstat -c %a \"$0\" >> '" + path +
         ".part'\nrm -f \"$0\"\nmv '" + path + ".part' '" + path + "'\n";
}

// The marker's text once it is there; none after 10 s.
std::optional<std::string> wait_for_marker(const std::filesystem::path& marker) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream in(marker);
    if (in) return std::string(std::istreambuf_iterator<char>(in), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

class DetachedInstallerTest : public ::testing::Test {
 protected:
  ~DetachedInstallerTest() override {
    if (!::testing::internal::InDeathTestChild()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
      ::unsetenv(kMarkerFolderVariable);
    }
  }

  const std::filesystem::path folder = marker_folder();
};

TEST_F(DetachedInstallerTest, StartsTheProgramFromAPrivateFileThenEndsTheProcess) {
  bool ended = false;
  DetachedInstaller installer([&ended] { ended = true; });
  const auto marker = folder / "started";
  ASSERT_TRUE(installer.start_and_exit(marker_script(marker), {"--passive"}).ok());
  EXPECT_TRUE(ended);
  EXPECT_EQ(wait_for_marker(marker), "--passive\n700\n");
}

TEST_F(DetachedInstallerTest, AProgramThatCannotStartIsReturnedAndTheProcessLives) {
  bool ended = false;
  DetachedInstaller installer([&ended] { ended = true; });
  auto started = installer.start_and_exit("#!/nonexistent/wordwhirl-interpreter\n", {"--passive"});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "the installer could not be started: No such file or directory");
  EXPECT_FALSE(ended);
}

// The whole install of the program: download, verification, hand-over.
void install_signed_script(const std::string& script) {
  testing::MinisignTestKey key;
  LoopbackServer server(LoopbackServer::Scheme::Https, [&script](const HttpRequest&, std::size_t) {
    return HttpReply{200, {}, script};
  });
  auto shell = platform::headless::HeadlessShell::create();
  Json settings = {{"endpoints", Json::array({server.url("/latest.json")})},
                   {"pubkey", key.public_key_base64()}};
  UpdaterSetup setup{json_compact(settings), {}, std::make_shared<DetachedInstaller>()};
  setup.http.ca_file = server.ca_file();
  shell->state().manage(std::make_shared<UpdaterSetup>(setup));
  auto pending = std::make_shared<Pending>();
  **pending->update.lock() =
      UpdateInfo{"0.4.0", std::nullopt, server.url("/package"), key.sign(script)};
  update_install_task(shell, pending, update_ports(shell),
                      platform::CommandReply([](bool, std::string) {}));
  std::_Exit(3);  // the install returned instead of ending the process
}

TEST_F(DetachedInstallerTest, TheInstallEndsTheProgramWithExitCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto marker = folder / "installed";
  EXPECT_EXIT(install_signed_script(marker_script(marker)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(wait_for_marker(marker), "--passive\n700\n");
}

}  // namespace
}  // namespace wordwhirl
