// Compiles patterns with PCRE2 and replaces every match in a subject, with the replacement taken
// either literally or with group references. Both public replace methods go through substitute and
// differ in one option flag. Copies of a Regex share one compiled pattern, which is freed with the
// last of them. The code unit width must be defined before pcre2.h is included, because it selects
// the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "text/regex.h"

#include <pcre2.h>

#include <cctype>
#include <vector>

namespace wordwhirl {

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

std::optional<Regex> Regex::compile(std::string_view pattern, bool case_insensitive) {
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (case_insensitive) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (code == nullptr) return std::nullopt;
  auto owner = std::make_shared<Code>();
  owner->code = code;
  return Regex(std::move(owner));
}

std::string Regex::replace_all_literal(const std::string& subject,
                                       std::string_view replacement) const {
  return substitute(subject, replacement, true);
}

std::string Regex::replace_all_expanding(const std::string& subject,
                                         std::string_view replacement) const {
  return substitute(subject, replacement, false);
}

std::string Regex::substitute(const std::string& subject, std::string_view replacement,
                              bool literal) const {
  uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  if (literal) options |= PCRE2_SUBSTITUTE_LITERAL;
  // The first guess is enough for many subjects; when it is not, PCRE2 reports the size it needs
  // and the second attempt uses that.
  std::vector<PCRE2_UCHAR> out(subject.size() + replacement.size() + 64);
  for (int attempt = 0; attempt < 2; ++attempt) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                    subject.size(), 0, options, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                    replacement.size(), out.data(), &length);
    if (rc >= 0) return std::string(reinterpret_cast<const char*>(out.data()), length);
    // Other errors, such as a malformed group reference in an expanding replacement, give the
    // subject back unchanged.
    if (rc != PCRE2_ERROR_NOMEMORY) return subject;
    out.resize(length);  // the length needed, with overflow-length reporting
  }
  return subject;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Letters and digits stay bare because a backslash would give some of them a meaning, as in
    // \b. Bytes from 0x80 up belong to multi-byte characters and pass through whole. For example,
    // "a.b_c" becomes "a\.b_c".
    if (u < 0x80 && !std::isalnum(u) && c != '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace wordwhirl
