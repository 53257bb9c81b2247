// The model table, the folders searched for model files and their order,
// and the labels of loaded files.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download/model_files.h"

namespace wordwhirl {
namespace {

namespace fs = std::filesystem;

// Looks up model files in three scratch folders and checks which path is chosen, what a failed
// search reports and which ids are known. The fixture builds a new folder tree for each test and
// removes it afterwards, together with the environment variable some tests set. Tests fill the
// folders with place and pass folders() as the search order. The search folders taken from the
// environment and the labels of loaded files are checked without any model file.
class ModelFolders : public ::testing::Test {
 protected:
  ModelFolders() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and it
    // creates the folder under that unique name.
    std::string pattern = (fs::temp_directory_path() / "wordwhirl-models-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* name : {"env", "user", "exe"}) fs::create_directories(root_ / name);
  }
  ~ModelFolders() override {
    ::unsetenv("BRINDLE_MODEL_DIR");
    // Links made by a test are removed as links; what they point to is not followed.
    fs::remove_all(root_);
  }

  // The order is the precedence: environment, user, then the executable's folder.
  std::vector<fs::path> folders() const { return {root_ / "env", root_ / "user", root_ / "exe"}; }
  void place(const char* folder, std::string_view name) const {
    // Four bytes are enough of a model, since these tests never load one.
    std::ofstream(root_ / folder / std::string(name)) << "gguf";
  }

  fs::path root_;
};

TEST_F(ModelFolders, TheFirstFolderHoldingTheFileWins) {
  const std::string standard(kDefaultModelFile);
  struct Case {
    const char* name;
    std::vector<const char*> holders;
    const char* winner;
  } cases[] = {
      {"the model folder of the environment before the per-user one", {"env", "user"}, "env"},
      {"a folder without the file is passed over", {"user", "exe"}, "user"},
      {"the folder beside the executable comes last", {"exe"}, "exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case placed. Removing a file that is not there is no error, so the
    // first case can run this too.
    for (const char* folder : {"env", "user", "exe"}) fs::remove(root_ / folder / standard);
    for (const char* holder : c.holders) place(holder, standard);
    auto found = model_path_in("parakeet", folders());
    ASSERT_TRUE(found.ok()) << found.error();
    // In the first case both env and user hold the file, and the path must be the one in env.
    EXPECT_EQ(*found, root_ / c.winner / standard);
  }
}

TEST_F(ModelFolders, OnlyFilesCountAndTheFailureListsEveryPathTried) {
  fs::create_directories(root_ / "env" / std::string(kDefaultModelFile));  // a folder, not a file
  fs::create_symlink(root_ / "nowhere",
                     root_ / "user" / std::string(kDefaultModelFile));  // a dangling link
  // Each folder misses in its own way: env has a folder of that name, user a link to nothing, and
  // exe has nothing at all.
  auto missing = model_path_in("parakeet", folders());
  ASSERT_FALSE(missing.ok());
  const std::string name(kDefaultModelFile);
  // The paths stand in search order, joined by a semicolon and a space, with none after the last.
  EXPECT_EQ(missing.error(), "model not found: " + (root_ / "env" / name).string() + "; " +
                                 (root_ / "user" / name).string() + "; " +
                                 (root_ / "exe" / name).string());

  std::ofstream(root_ / "target") << "gguf";
  fs::create_symlink(root_ / "target", root_ / "exe" / name);  // a link to a file counts
  // The two misses before it are still in place, so the search goes past them. The answer is the
  // path of the link, not of its target.
  EXPECT_EQ(model_path_in("parakeet", folders()).value(), root_ / "exe" / name);

  // With no folders to search the message is the bare prefix, not an error of its own.
  EXPECT_EQ(model_path_in("parakeet", {}).error(), "model not found: ");
}

TEST_F(ModelFolders, IdsAreTheTableEntriesByteForByte) {
  place("exe", "parakeet-tdt-0.6b-v3-Q8_0.gguf");
  place("exe", "ggml-large-v3-q5_0.bin");
  EXPECT_EQ(model_path_in("parakeet-q8", folders()).value(),
            root_ / "exe" / "parakeet-tdt-0.6b-v3-Q8_0.gguf");
  EXPECT_EQ(model_path_in("large-v3", folders()).value(), root_ / "exe" / "ggml-large-v3-q5_0.bin");
  // A capital letter, a trailing space or an empty id is enough to miss the table. The error then
  // names the id and lists no paths, because no search takes place for an unknown id.
  for (const char* id : {"Parakeet", "small", "", "parakeet "}) {
    EXPECT_EQ(model_path_in(id, folders()).error(), std::string("unknown model id: ") + id);
  }
}

TEST_F(ModelFolders, TheEnvironmentFolderIsSearchedFirstWhenItIsValidText) {
  ::setenv("BRINDLE_MODEL_DIR", (root_ / "env").c_str(), 1);
  auto with_folder = model_search_folders();
  ASSERT_FALSE(with_folder.empty());
  EXPECT_EQ(with_folder.front(), root_ / "env");
  EXPECT_EQ(with_folder.back().filename(), "models");  // beside the executable

  ::setenv("BRINDLE_MODEL_DIR", "", 1);  // the current folder: the bare file name is tried
  auto with_empty = model_search_folders();
  ASSERT_FALSE(with_empty.empty());
  // An empty value still counts as a folder. Joining an empty path and a file name gives the name
  // alone, which is relative to the current folder.
  EXPECT_EQ(with_empty.front(), fs::path());
  EXPECT_EQ(with_empty.size(), with_folder.size());

  ::setenv("BRINDLE_MODEL_DIR", "/tmp/\xff\xfe", 1);
  // These bytes are not valid UTF-8, so the folder is left out, with the same count as when the
  // variable is unset.
  EXPECT_EQ(model_search_folders().size(), with_folder.size() - 1);
  ::unsetenv("BRINDLE_MODEL_DIR");
  EXPECT_EQ(model_search_folders().size(), with_folder.size() - 1);
}

TEST(ModelLabel, NamesTheKnownFilesAndShowsOthersAsTheyAre) {
  // The names are matched with their case: GGML-large.bin and the PARAKEET file are shown as plain
  // file names. A path that ends in a slash has no file name, and one that is not valid UTF-8
  // cannot be shown, so both give unknown.
  struct Case {
    const char* path;
    const char* label;
  } cases[] = {
      {"/m/parakeet-tdt-0.6b-v3-Q4_K_M.gguf", "Parakeet v3, standard size (485 MB)"},
      {"/m/parakeet-tdt-0.6b-v3-Q8_0.gguf", "Parakeet v3, large size (740 MB)"},
      {"/m/ggml-large-v3-q5_0.bin", "Whisper (ggml-large-v3-q5_0.bin)"},
      {"ggml-tiny.bin", "Whisper (ggml-tiny.bin)"},
      {"/m/GGML-large.bin", "GGML-large.bin"},
      {"/m/PARAKEET-tdt-0.6b-v3-Q8_0.gguf", "PARAKEET-tdt-0.6b-v3-Q8_0.gguf"},
      {"/m/custom.gguf", "custom.gguf"},
      {"/m/", "unknown"},
      {"", "unknown"},
      {"/m/\xff.gguf", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_label(c.path), c.label) << c.path;
}

}  // namespace
}  // namespace wordwhirl
