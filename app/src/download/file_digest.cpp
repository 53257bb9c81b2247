/*
 * Hashes a file through OpenSSL's EVP interface, passing it through one fixed buffer so that
 * memory use does not grow with the file. Scope objects own the descriptor and the digest context,
 * so the early error returns release them too.
 */
#include "download/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace wordwhirl {
namespace {

constexpr std::size_t kDigestReadBuffer = 1024 * 1024;

struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The high half of a byte comes first: 0xa7 becomes "a7".
std::string to_hex(const unsigned char* bytes, unsigned int count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(count * 2);
  for (unsigned int i = 0; i < count; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0f];
  }
  return hex;
}

}  // namespace

Result<std::string> file_sha256_hex(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path.string() + ": " + std::strerror(errno));
  FileCloser closer{fd};

  DigestContext context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return fail("read " + path.string() + ": the SHA-256 digest could not be started");
  }
  std::vector<unsigned char> buffer(kDigestReadBuffer);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      // A signal that arrives before any byte was read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      return fail("read " + path.string() + ": " + std::strerror(errno));
    }
    if (got == 0) break;
    EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), digest, &length);
  // The final step sets `length`, 32 bytes for SHA-256, which gives the 64 digits.
  return to_hex(digest, length);
}

}  // namespace wordwhirl
