// The engine version check and the opening of engine libraries: matching,
// mismatching and incomplete engines, and the once-per-process verdict.

#include <gtest/gtest.h>

#include "bindings/process_engine.h"
#include "bindings/version_check.h"
#include "stub_engine.h"

namespace wordwhirl::bindings {
namespace {

// Checks which engine versions the bindings accept, from the text rule up to the process-wide
// engine. version_base cuts a version down to its numeric part, version_mismatch compares that
// part with the expected one, and check_native_version does the same for a loaded library.
// process_engine keeps its first verdict, and the engine path it uses is global, so the order of
// the last two tests matters.
TEST(VersionBase, KeepsLeadingDigitsAndDotsWithoutTrailingDots) {
  struct Case {
    const char* version;
    const char* base;
  };
  // Reading stops at the first character that is neither a digit nor a dot, and the dots at the
  // end are then removed: "0.4.1..-x" gives "0.4.1.." and then "0.4.1". A leading "v" stops it at
  // once and leaves an empty base.
  const Case cases[] = {
      {"0.4.1", "0.4.1"},
      {"0.4.1-rc1", "0.4.1"},
      {"0.4.1+build.7", "0.4.1"},
      {"0.4.1.", "0.4.1"},
      {"0.4.1..-x", "0.4.1"},
      {"0.4.1.1", "0.4.1.1"},
      {"v0.4.1", ""},
      {"", ""},
      {"...", ""},
      {"10", "10"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_base(c.version), c.base) << c.version;
}

TEST(VersionMismatch, OnlyTheExactBasePasses) {
  struct Case {
    const char* native;
    bool passes;
  };
  // The bases must be equal, not merely share a beginning: "0.4.10" starts with "0.4.1" and is
  // still refused, and so is the shorter "0.4".
  const Case cases[] = {
      {"0.4.1", true},    {"0.4.1-beta", true}, {"0.4.1+local", true}, {"0.4.1.", true},
      {"0.4.1.1", false}, {"0.4.2", false},     {"0.4", false},        {"0.4.10", false},
      {"", false},        {"v0.4.1", false},
  };
  for (const auto& c : cases) {
    const auto mismatch = version_mismatch(c.native);
    EXPECT_EQ(!mismatch.has_value(), c.passes) << c.native;
    // The message quotes the version as the engine gave it, not the shortened base.
    if (mismatch) {
      EXPECT_EQ(
          *mismatch,
          "loaded auralis library is " + std::string(c.native) +
              ", but these bindings were generated for 0.4.1 (base versions must match pre-1.0)");
    }
  }
}

TEST(EngineLibrary, ChecksTheVersionTheLoadedEngineReports) {
  auto stub = stub::open_stub_engine();
  const std::pair<const char*, bool> cases[] = {
      {"0.4.1", true}, {"0.4.1-rc2", true}, {"0.4.2", false}, {"0.4.1.1", false}, {"", false}};
  // The same loaded library is asked again for each case, so check_native_version itself must not
  // remember an earlier answer.
  for (const auto& [version, passes] : cases) {
    {
      std::lock_guard lock(stub.control->mutex);
      stub.control->version = version;
    }
    const auto mismatch = check_native_version(stub.library->api());
    EXPECT_EQ(!mismatch.has_value(), passes) << version;
    if (mismatch) {
      // The comma after the version makes the match exact. For the empty version the text looked
      // for is "library is ,".
      EXPECT_NE(mismatch->find(std::string("library is ") + version + ","), std::string::npos);
    }
  }
}

TEST(EngineLibrary, RefusesAnEngineWithoutEveryEntryPoint) {
  // This build of the stub lacks auralis_run. The gap is found when the library is opened, before
  // any call could reach the absent function.
  auto library = EngineLibrary::open(STUB_ENGINE_INCOMPLETE_PATH);
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().kind, ErrorKind::VersionMismatch);
  EXPECT_NE(library.error().message.find("has no entry point auralis_run"), std::string::npos)
      << library.error().message;
}

TEST(EngineLibrary, ReportsAFileThatCannotBeOpened) {
  auto library = EngineLibrary::open("/nonexistent/libauralis.so");
  ASSERT_FALSE(library);
  EXPECT_EQ(library.error().kind, ErrorKind::LoadFailed);
  // Only the beginning is compared, since rfind from position 0 can match nowhere else. What
  // follows the colon is the reason and may differ between systems.
  EXPECT_EQ(library.error().display_text().rfind("model load failed: could not open the speech "
                                                 "engine library /nonexistent/libauralis.so: ",
                                                 0),
            0u)
      << library.error().display_text();
}

TEST(EngineLibrary, TheRealEngineIsTheVersionTheBindingsExpect) {
  auto library = EngineLibrary::open(REAL_ENGINE_PATH);
  ASSERT_TRUE(library) << library.error().display_text();
  EXPECT_EQ(check_native_version((*library)->api()), std::nullopt);
}

// Reads /proc/self/exe, so it depends on Linux. It holds only as long as no path has been set in
// this process.
TEST(EngineLibraryPath, DefaultsToTheLibraryBesideTheExecutable) {
  EXPECT_EQ(engine_library_path().parent_path(),
            std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

// Sets the process's engine path: keep it after the test above.
TEST(ProcessEngine, TheFirstVerdictHoldsForTheLifeOfTheProcess) {
  auto stub = stub::open_stub_engine();
  {
    // The version must be in place before the first process_engine call below, as that call
    // settles the verdict.
    std::lock_guard lock(stub.control->mutex);
    stub.control->version = "0.4.2";
  }
  set_engine_library_path(STUB_ENGINE_PATH);
  auto first = process_engine();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ErrorKind::VersionMismatch);
  EXPECT_EQ(first.error().display_text(),
            "native library version mismatch: loaded auralis library is 0.4.2, but these bindings "
            "were generated for 0.4.1 (base versions must match pre-1.0)");

  // A matching engine later changes nothing: the check ran once.
  {
    std::lock_guard lock(stub.control->mutex);
    stub.control->version = "0.4.1";
  }
  // The version would pass now, so an error here can only be the one that was kept.
  auto later = process_engine();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, first.error().message);
}

}  // namespace
}  // namespace wordwhirl::bindings
