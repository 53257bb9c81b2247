// What a release manifest offers, and the manifests that fail the check.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/release_manifest.h"

namespace wordwhirl {
namespace {

// Gives release manifests to read_release_manifest, along with the running version 0.3.1 and this
// list of platform keys. The answer is one of three: a failure with kind and description, success
// with no offer, or success with the package to fetch. The first test goes through offers and
// their absence, the second through failures. The expectations also pin the order of the checks,
// since some manifests are wrong in a way that matters only if a check comes early.
const std::vector<std::string> kKeys = {"linux-x86_64"};

SemanticVersion running() { return parse_semantic_version("0.3.1").value(); }

TEST(ReleaseManifest, OffersOnlyANewerVersion) {
  struct Case {
    const char* name;
    const char* body;
    std::optional<UpdateInfo> offer;
  };
  // A pre-release ranks below its release, so 0.3.1-rc.1 is older than the running 0.3.1 and not
  // offered. A url of just u goes through unchanged, so its form is not checked at this stage. In
  // the platform case the windows entry comes first but is passed over, because its key is not in
  // the list. With platforms and an equal version, the empty list is no fault: the versions are
  // compared before a package is looked for.
  const std::vector<Case> cases = {
      {"newer, top level",
       R"({"version":"0.4.0","notes":"Faster.","url":"https://h/p","signature":"c2ln"})",
       UpdateInfo{"0.4.0", "Faster.", "https://h/p", "c2ln"}},
      {"no notes", R"({"version":"0.4.0","url":"https://h/p","signature":"c2ln"})",
       UpdateInfo{"0.4.0", std::nullopt, "https://h/p", "c2ln"}},
      {"equal version", R"({"version":"0.3.1","url":"https://h/p","signature":"c2ln"})",
       std::nullopt},
      {"older version", R"({"version":"0.3.0","url":"https://h/p","signature":"c2ln"})",
       std::nullopt},
      {"pre-release of the running one", R"({"version":"0.3.1-rc.1","url":"u","signature":"s"})",
       std::nullopt},
      {"pub_date with offset",
       R"({"version":"1.0.0","pub_date":"2026-11-02T09:30:00.25+01:00","url":"u","signature":"s"})",
       UpdateInfo{"1.0.0", std::nullopt, "u", "s"}},
      {"platforms: first entry with both members",
       R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},)"
       R"("linux-x86_64":{"url":"l","signature":"ls"}}})",
       UpdateInfo{"0.4.0", std::nullopt, "l", "ls"}},
      {"platforms: equal version needs no package", R"({"version":"0.3.1","platforms":{}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto read = read_release_manifest(c.body, running(), kKeys);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read.failure().description;
    // Compares whether there is an offer before its content, so an unexpected or a missing one is
    // reported under the case's name.
    ASSERT_EQ(read.value().has_value(), c.offer.has_value()) << c.name;
    // Without an offer there are no fields to compare, and the lines below would read an empty
    // optional.
    if (!c.offer) continue;
    EXPECT_EQ(read.value()->version, c.offer->version) << c.name;
    // Both sides are optional, so notes that were left out must stay absent and not become empty
    // text.
    EXPECT_EQ(read.value()->notes, c.offer->notes) << c.name;
    EXPECT_EQ(read.value()->package_url, c.offer->package_url) << c.name;
    EXPECT_EQ(read.value()->signature, c.offer->signature) << c.name;
  }
}

TEST(ReleaseManifest, FailuresHaveTheirKindAndDescription) {
  struct Case {
    const char* name;
    const char* body;
    UpdateFailureKind kind;
    const char* description;  // empty: only its start is fixed by the parser
  };
  // A missing url fails even at the running version, unlike an empty platform list, so the
  // top-level package fields are checked before the versions are compared. A date has to exist in
  // the calendar and carry an offset: 30 February fails, and so does a time without Z or +01:00. A
  // platform entry that lacks its signature counts as no entry. Text that is not JSON is a Network
  // failure, as when a gateway answers with its own page, while JSON of the wrong shape is Other.
  const std::vector<Case> cases = {
      {"missing url", R"({"version":"0.4.0","signature":"s"})", UpdateFailureKind::Other,
       "the `url` field was not set on the updater response"},
      {"missing url at equal version", R"({"version":"0.3.1","signature":"s"})",
       UpdateFailureKind::Other, "the `url` field was not set on the updater response"},
      {"missing signature", R"({"version":"0.4.0","url":"u"})", UpdateFailureKind::Other,
       "the `signature` field was not set on the updater response"},
      {"bad pub_date", R"({"version":"0.4.0","pub_date":"yesterday","url":"u","signature":"s"})",
       UpdateFailureKind::Other, "invalid value for `pub_date`: yesterday"},
      {"pub_date on 30 February",
       R"({"version":"0.4.0","pub_date":"2026-02-30T10:00:00Z","url":"u","signature":"s"})",
       UpdateFailureKind::Other, "invalid value for `pub_date`: 2026-02-30T10:00:00Z"},
      {"pub_date without offset",
       R"({"version":"0.4.0","pub_date":"2026-02-03T10:00:00","url":"u","signature":"s"})",
       UpdateFailureKind::Other, "invalid value for `pub_date`: 2026-02-03T10:00:00"},
      {"no platform entry",
       R"({"version":"0.4.0","platforms":{"windows-x86_64":{"url":"w","signature":"s"}}})",
       UpdateFailureKind::NoPackageForPlatform,
       "the update manifest has no package for this platform (looked for `linux-x86_64`)"},
      {"platform entry without signature",
       R"({"version":"0.4.0","platforms":{"linux-x86_64":{"url":"l"}}})",
       UpdateFailureKind::NoPackageForPlatform,
       "the update manifest has no package for this platform (looked for `linux-x86_64`)"},
      {"missing version", R"({"url":"u","signature":"s"})", UpdateFailureKind::Other,
       "the `version` field was not set on the updater response"},
      {"version not semantic", R"({"version":"4","url":"u","signature":"s"})",
       UpdateFailureKind::Other,
       "invalid `version` in the update manifest: \"4\" is not a semantic version "
       "(major.minor.patch)"},
      {"notes not text", R"({"version":"0.4.0","notes":3,"url":"u","signature":"s"})",
       UpdateFailureKind::Other, "invalid type for `notes` in the update manifest: expected text"},
      {"JSON but not an object", "[1,2]", UpdateFailureKind::Other,
       "the update manifest is not a JSON object"},
      {"not JSON at all", "<html>gateway</html>", UpdateFailureKind::Network, ""},
  };
  for (const auto& c : cases) {
    auto read = read_release_manifest(c.body, running(), kKeys);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.failure().kind, c.kind) << c.name;
    // An empty description in the table marks the case whose ending is the JSON parser's wording.
    // Only the beginning is compared there, so another wording from the parser does not break the
    // test.
    if (*c.description != '\0') {
      EXPECT_EQ(read.failure().description, c.description) << c.name;
    } else {
      EXPECT_TRUE(
          read.failure().description.starts_with("the update server's answer is not JSON: "))
          << c.name << ": " << read.failure().description;
    }
  }
}

}  // namespace
}  // namespace wordwhirl
