#pragma once
// Semantic versions (major.minor.patch, an optional pre-release after "-"
// and build metadata after "+") and their precedence. Build metadata is
// kept out of the comparison.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace wordwhirl {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release

  // Precedence: numbers first, then a pre-release below its release, then
  // identifier by identifier (numeric ones by value and below alphanumeric
  // ones, which compare as ASCII), a shorter list below a longer one.
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const { return (*this <=> other) == 0; }
};

// The version in `text`, or why the text is not one.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

}  // namespace wordwhirl
