// Replacing a file whole through a temporary file beside it.

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/atomic_write.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::TempSettings;

TEST(AtomicWrite, TemporaryNameReplacesTheExtension) {
  const struct {
    const char* target;
    const char* temp;
  } cases[] = {
      {"/d/config.json", "/d/config.json.tmp"},    {"/d/stats.json", "/d/stats.json.tmp"},
      {"/d/history.jsonl", "/d/history.json.tmp"}, {"/d/settings", "/d/settings.json.tmp"},
      {"relative.json", "relative.json.tmp"},      {"/d.x/name", "/d.x/name.json.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(atomic_temp_path(c.target).string(), c.temp) << c.target;
}

TEST(AtomicWrite, ReplacesTheTargetWhole) {
  TempSettings folder;
  const auto target = folder.folder() / "stats.json";
  TempSettings::write_file(target, "old and longer content");
  ASSERT_TRUE(write_json_atomic(target, "{}").ok());
  EXPECT_EQ(TempSettings::read_file(target), "{}");
  EXPECT_EQ(folder.file_names(), std::set<std::string>{"stats.json"});
}

TEST(AtomicWrite, FailureNamesTheTargetAndLeavesNoTemporaryFile) {
  TempSettings folder;
  // A folder in the target's place cannot be replaced by a file.
  const auto target = folder.folder() / "config.json";
  std::filesystem::create_directories(target / "inside");
  auto written = write_json_atomic(target, "{}");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "could not save " + target.string() + ": Is a directory");
  EXPECT_EQ(folder.file_names(), std::set<std::string>{"config.json"});
  EXPECT_TRUE(std::filesystem::is_directory(target / "inside"));
}

TEST(AtomicWrite, ConcurrentWritersOfOneTargetNeverMixTheirBytes) {
  TempSettings folder;
  const auto target = folder.folder() / "stats.json";
  std::vector<std::string> contents;
  for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(1 << 16, c));
  std::vector<std::thread> writers;
  for (const auto& content : contents) {
    writers.emplace_back([&target, &content] {
      for (int round = 0; round < 20; ++round) ASSERT_TRUE(write_json_atomic(target, content).ok());
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string final_bytes = TempSettings::read_file(target);
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end());
  EXPECT_EQ(folder.file_names(), std::set<std::string>{"stats.json"});
}

}  // namespace
}  // namespace wordwhirl
