// The foreground application, the opener, colour texts and the settings
// snapshot.

#include <gtest/gtest.h>

#include "config/settings_snapshot.h"
#include "config/settings_store.h"
#include "main/desktop_utils.h"
#include "platform/headless/headless_desktop.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

// Both slashes end a folder, blanks around the path are trimmed and accented letters are lowered
// too: "  /opt/ÉDITEUR/Éditeur  " gives "éditeur". A path that ends in a slash leaves no name, so
// the result is none rather than an empty string.
TEST(ForegroundExe, NamesTheExecutableLowerCasedWithoutItsFolder) {
  const struct {
    std::optional<std::uint32_t> foreground;
    std::optional<std::string> image;
    std::optional<std::string> expected;
  } cases[] = {
      {77, "/usr/share/code/Code", "code"},
      {77, "C:\\Program Files\\Slack\\Slack.EXE", "slack.exe"},
      {77, "C:/Tools/Obsidian.exe", "obsidian.exe"},
      {77, "  /opt/ÉDITEUR/Éditeur  ", "éditeur"},
      {77, "/usr/bin/", std::nullopt},
      {77, "   ", std::nullopt},
      {77, std::nullopt, std::nullopt},                  // cannot be queried
      {1000, "/opt/wordwhirl/wordwhirl", std::nullopt},  // the application itself
      {0, "/sbin/init", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},  // nothing in front
  };
  for (const auto& c : cases) {
    platform::headless::HeadlessDesktop desktop;
    desktop.set_foreground_process(c.foreground);
    // The row with process 77 and no image skips this call, so the desktop knows the process in
    // front but has no path to give for it.
    if (c.foreground && c.image) desktop.set_process_image(*c.foreground, *c.image);
    EXPECT_EQ(foreground_exe(desktop, desktop.own_process_id()), c.expected)
        << (c.image ? *c.image : "(no image)");
  }
}

// The target holds a space, a semicolon and a tilde. It must arrive as one element of the argument
// list, unsplit and unexpanded, which a command line put together for a shell would not ensure.
TEST(OpenInExplorer, StartsTheOpenerWithTheTargetAsOneArgument) {
  platform::headless::HeadlessDesktop desktop;
  const std::string target = "/home/me/My Files; rm -rf ~";
  ASSERT_TRUE(open_in_explorer(desktop, target).ok());
  auto started = desktop.started_programs();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].program, "xdg-open");
  EXPECT_EQ(started[0].arguments, std::vector<std::string>{target});
}

// An empty ending stands for an opener that is still running, and it counts as success just as
// status 0 does. Statuses 3 and 4 must both turn up in the error text together with the target.
TEST(OpenInExplorer, AnOpenerThatGivesUpIsAFailureAndOneStillRunningIsNot) {
  const struct {
    std::optional<int> ending;
    std::optional<std::string> error;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {0, std::nullopt},
      {3, "could not open /tmp/x: no program opened it (xdg-open ended with status 3)"},
      {4, "could not open /tmp/x: no program opened it (xdg-open ended with status 4)"},
  };
  for (const auto& c : cases) {
    platform::headless::HeadlessDesktop desktop;
    desktop.set_program_ending(c.ending);
    auto opened = open_in_explorer(desktop, "/tmp/x");
    // A row without an expected error must succeed; the error text is read only for rows that
    // expect one.
    EXPECT_EQ(opened.ok(), !c.error);
    if (c.error) EXPECT_EQ(opened.error(), *c.error);
  }
}

// Here the program never starts, so the message carries the system's reason and no exit status.
TEST(OpenInExplorer, AStartFailureNamesTheTarget) {
  platform::headless::HeadlessDesktop desktop;
  desktop.fail_starts("No such file or directory");
  auto opened = open_in_explorer(desktop, "/tmp/x");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "could not open /tmp/x: No such file or directory");
}

// Red ends up in the lowest byte and blue in the third, the reverse of the text: "#1E1E2E" becomes
// 0x2E1E1E and "#FF0000" becomes 0x0000FF. Blanks around the text are dropped but not inside it,
// so "# 1E1E2" fails although it has seven characters.
TEST(ParseHexColour, ReadsRrggbbIntoAColourReference) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> colour;
  } cases[] = {
      {"#1E1E2E", 0x2E1E1Eu},
      {"  #ffffff\t", 0xFFFFFFu},
      {"#FF0000", 0x0000FFu},
      {"#00ff00", 0x00FF00u},
      {"#0000Ff", 0xFF0000u},
      {"#000000", 0u},
      {"1E1E2E", std::nullopt},
      {"#1E1E2", std::nullopt},
      {"#1E1E2G", std::nullopt},
      {"#fff", std::nullopt},
      {"#ffffff80", std::nullopt},
      {"", std::nullopt},
      {"#", std::nullopt},
      {"# 1E1E2", std::nullopt},
      {"#１２３４５６", std::nullopt},  // full-width digits are not hexadecimal
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_colour(c.text), c.colour) << c.text;
}

// A missing file is not a failure: the snapshot still names the path where the file would be and
// says that it does not exist.
TEST(ConfigSnapshot, WithoutAFileConfigEqualsDefaults) {
  testing::TempSettings settings;
  auto snapshot = config_snapshot();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot->path, settings.config().string());
  EXPECT_FALSE(snapshot->exists);
  EXPECT_EQ(json_compact(snapshot->config), json_compact(snapshot->defaults));
  EXPECT_EQ(json_compact(snapshot->defaults), json_compact(config_defaults()));
}

// The file sets one key only. The merged config takes "light" while the defaults in the same
// snapshot keep "dark", so merging must not write into the defaults.
TEST(ConfigSnapshot, MergesTheFileAndReportsLoadFailures) {
  testing::TempSettings settings;
  settings.write_config(R"({"scheme": "light"})");
  auto snapshot = config_snapshot();
  ASSERT_TRUE(snapshot.ok());
  EXPECT_TRUE(snapshot->exists);
  EXPECT_EQ(snapshot->config["scheme"], "light");
  EXPECT_EQ(snapshot->defaults["scheme"], "dark");

  // An empty array is valid JSON but no object. The whole snapshot then fails instead of falling
  // back to the defaults.
  settings.write_config("[]");
  auto broken = config_snapshot();
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), settings.config().string() + " is not a JSON object");
}

}  // namespace
}  // namespace wordwhirl
