/*
 * Draws a random key once per process, on first use, and compares offered keys with it; a failing
 * random source aborts the process, so no weaker key is substituted.
 */
#include "platform/linux/invocation_key.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace wordwhirl::platform::gtk {
namespace {

std::string draw_key() {
  std::uint8_t bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t got = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      std::fprintf(stderr, "[wordwhirl] the system's random source failed; cannot start safely\n");
      std::abort();
    }
    filled += static_cast<std::size_t>(got);
  }
  static const char digits[] = "0123456789abcdef";
  std::string key;
  for (std::uint8_t b : bytes) {
    // High half first: the byte 0xa7 becomes "a7".
    key += digits[b >> 4];
    key += digits[b & 15];
  }
  return key;
}

}  // namespace

const std::string& invocation_key() {
  static const std::string key = draw_key();
  return key;
}

bool same_key(std::string_view offered, std::string_view expected) {
  if (offered.size() != expected.size()) return false;
  unsigned difference = 0;
  for (std::size_t i = 0; i < offered.size(); ++i) {
    // Differences accumulate without an early exit, keeping the time independent of their
    // position.
    difference |= static_cast<unsigned char>(offered[i]) ^ static_cast<unsigned char>(expected[i]);
  }
  return difference == 0;
}

}  // namespace wordwhirl::platform::gtk
