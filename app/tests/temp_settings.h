/*
 * Gives a test a private settings folder: construction creates it and sets the environment
 * variable, the helpers read and write whole files in it, and destruction undoes both. The
 * variable belongs to the whole process, so keep one object alive at a time; destroying a second
 * would unset it for the first.
 */
#pragma once
// A fresh folder per test, with BRINDLE_CONFIG pointing at config.json in it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace wordwhirl::testing {

class TempSettings {
 public:
  TempSettings() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "wordwhirl-test-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable buffer.
    folder_ = mkdtemp(pattern.data());
    ::setenv("BRINDLE_CONFIG", config().c_str(), 1);
  }
  ~TempSettings() {
    ::unsetenv("BRINDLE_CONFIG");
    std::error_code ignored;
    // A test may have taken away rights on the folder, which would block its removal. Errors are
    // ignored because a destructor must not throw.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(folder_, ignored);
  }
  // A copy would delete the folder while the other object still used it.
  TempSettings(const TempSettings&) = delete;
  TempSettings& operator=(const TempSettings&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path config() const { return folder_ / "config.json"; }

  void write_config(const std::string& bytes) const { write_file(config(), bytes); }
  std::string read_config() const { return read_file(config()); }

  // The names in the folder, to show that no temporary file was left.
  std::set<std::string> file_names() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_))
      names.insert(entry.path().filename());
    return names;
  }

  static void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  static std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace wordwhirl::testing
