#pragma once
// The SHA-256 digest that tests expect of bytes they serve or write, computed
// apart from the code under test.

#include <openssl/evp.h>

#include <string>

namespace wordwhirl::testing {

// 64 lower-case hexadecimal digits.
inline std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace wordwhirl::testing
