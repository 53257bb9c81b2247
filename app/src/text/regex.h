// A small wrapper over PCRE2 in UTF mode with Unicode properties, so that
// \b, \w and \s follow Unicode. Patterns that fail to compile are reported
// as an empty optional; matching failures (such as invalid UTF-8) leave the
// subject unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace wordwhirl {

class Regex {
 public:
  static std::optional<Regex> compile(std::string_view pattern, bool case_insensitive);

  // Every match replaced by `replacement`, inserted literally.
  std::string replace_all_literal(const std::string& subject, std::string_view replacement) const;
  // Every match replaced by `replacement`, in which $1 and the like name groups.
  std::string replace_all_expanding(const std::string& subject, std::string_view replacement) const;

 private:
  struct Code;
  explicit Regex(std::shared_ptr<Code> code) : code_(std::move(code)) {}
  std::string substitute(const std::string& subject, std::string_view replacement,
                         bool literal) const;

  std::shared_ptr<Code> code_;
};

// `text` with every character that has a meaning in a pattern escaped, so
// the result matches `text` literally.
std::string regex_escape(std::string_view text);

}  // namespace wordwhirl
