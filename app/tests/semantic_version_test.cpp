// Version precedence and the texts that are not semantic versions.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "update/semantic_version.h"

namespace wordwhirl {
namespace {

// Checks the parser and the comparison operators of semantic versions against fixed lists of
// texts. This helper turns a text into a value for the ordering and equality tests; one that does
// not parse is recorded as a failure with the parser's error and yields a default version, so the
// test goes on without reading a missing value. The refusal test calls the parser directly, since
// a failed parse is what it wants.
SemanticVersion version(const std::string& text) {
  auto parsed = parse_semantic_version(text);
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error());
  return parsed.ok() ? parsed.value() : SemanticVersion{};
}

TEST(SemanticVersion, PrecedenceFollowsTheOrderOfReleases) {
  // Each lower than the next: the order of the semantic-versioning rules,
  // with numbers compared as numbers.
  const std::vector<std::string> ascending = {
      "0.3.1",
      "0.3.2",
      "0.9.0",
      "0.10.0",
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",
      "1.0.0-alpha",
      "1.0.0-alpha.1",
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0",
      "1.0.1",
      "1.1.0",
      "2.0.0",
      "18446744073709551615.0.0",
  };
  // Comparing neighbours in both directions is enough for a total order if the operators are
  // transitive; the 19 entries make 18 pairs.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(version(ascending[i]), version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(version(ascending[i + 1]), version(ascending[i]))
        << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(SemanticVersion, BuildMetadataDoesNotCount) {
  EXPECT_EQ(version("1.2.3+build.7"), version("1.2.3"));
  EXPECT_EQ(version("1.2.3-rc.1+001"), version("1.2.3-rc.1+exp.sha.5114f85"));
  EXPECT_EQ(version("1.2.3-rc.1+001").pre_release, (std::vector<std::string>{"rc", "1"}));
}

TEST(SemanticVersion, TextsThatAreNotVersionsAreRefused) {
  // The last text is 2^64, one more than the largest number in the ordering test, so overflow must
  // be refused and not wrap to 0.
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.03",
                           "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+", "1.2.3+a..b",
                           " 1.2.3", "1.2.x", "-1.2.3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(text).ok()) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace wordwhirl
