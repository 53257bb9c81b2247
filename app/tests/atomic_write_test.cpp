// Replacing a file whole through a temporary file beside it, and the
// removal of the temporary files that killed writers left.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/atomic_write.h"
#include "temp_settings.h"

namespace wordwhirl {
namespace {

using testing::TempSettings;

// Except for the first test, which only computes a path, these tests give the writer or the
// cleaner a fresh folder and then compare the folder's complete list of names, so a leftover
// temporary file fails them just as wrong bytes do. The writer puts its bytes in a temporary file
// beside the target and then replaces the target with it. The cleaner removes such files when
// nobody holds a lock on them. The last test runs both at once, because they share the folder.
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
  // The inner folder makes the target non-empty, so the last check can tell that the failed save
  // left its contents alone.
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
  // Eight contents of 65536 bytes, each made of one letter from a to h. A file with bytes of two
  // writers in it equals none of them.
  for (char c = 'a'; c < 'a' + 8; ++c) contents.push_back(std::string(1 << 16, c));
  std::vector<std::thread> writers;
  for (const auto& content : contents) {
    // The threads keep references into the vector, so it has to be complete before the first of
    // them starts.
    writers.emplace_back([&target, &content] {
      for (int round = 0; round < 20; ++round) ASSERT_TRUE(write_json_atomic(target, content).ok());
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string final_bytes = TempSettings::read_file(target);
  // Which writer comes last is open; only a whole content counts.
  EXPECT_NE(std::find(contents.begin(), contents.end(), final_bytes), contents.end());
  EXPECT_EQ(folder.file_names(), std::set<std::string>{"stats.json"});
}

TEST(StaleTempFiles, OnlyTheTargetsTemporaryFilesThatNoWriterHoldsAreRemoved) {
  TempSettings folder;
  const auto target = folder.folder() / "config.json";
  const std::vector<std::string> stale = {"config.json.tmp.AAAAAA", "config.json.tmp.k3Xq90"};
  // A stale name is the temporary name, a dot and exactly six letters or digits. These have no
  // suffix, three characters, seven, a hyphen among six, another target, or a lock.
  const std::vector<std::string> kept = {
      "config.json",
      "config.json.tmp",
      "config.json.tmp.abc",
      "config.json.tmp.abcdefg",
      "config.json.tmp.ab-cde",
      "stats.json.tmp.AAAAAA",
      "config.json.tmp.held00",
  };
  for (const auto& name : stale) TempSettings::write_file(folder.folder() / name, "{}");
  for (const auto& name : kept) TempSettings::write_file(folder.folder() / name, "{}");
  // A live writer's file: it holds the lock.
  const int held = ::open((folder.folder() / "config.json.tmp.held00").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  // A flock lock belongs to this opening of the file, so it also conflicts with an opening made by
  // the cleaner in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  EXPECT_EQ(remove_stale_temp_files(target), stale.size());
  EXPECT_EQ(folder.file_names(), std::set<std::string>(kept.begin(), kept.end()));
  ::close(held);
  EXPECT_EQ(remove_stale_temp_files(target), 1u);  // the writer is gone now
  // A folder that doesn't exist counts as nothing to remove.
  EXPECT_EQ(remove_stale_temp_files(folder.folder() / "missing" / "config.json"), 0u);
}

TEST(StaleTempFiles, ACleanerAtWorkNeverCostsAWriterItsSave) {
  TempSettings folder;
  const auto target = folder.folder() / "config.json";
  std::atomic<bool> writing{true};
  std::thread cleaner([&] {
    while (writing) remove_stale_temp_files(target);
  });
  // Failures are counted, not asserted, because an early return would destroy the cleaner's thread
  // before its join and end the process.
  int failures = 0;
  for (int round = 0; round < 300; ++round) {
    if (!write_json_atomic(target, "{\"round\": " + std::to_string(round) + "}").ok()) ++failures;
  }
  // The cleaner loops until this flag falls, so the join has to come after it.
  writing = false;
  cleaner.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(TempSettings::read_file(target), "{\"round\": 299}");
  EXPECT_EQ(folder.file_names(), std::set<std::string>{"config.json"});
}

}  // namespace
}  // namespace wordwhirl
