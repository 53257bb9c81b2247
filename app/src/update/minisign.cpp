/*
 * Checks an update package against a minisign signature and public key, both given as base64 of
 * whole files. The key and signature are first decoded and cut into fixed-size fields. Then the
 * key ids are compared, the package signature is verified, and last the global signature that
 * covers the trusted comment. The first step that fails ends the check with a Signature failure
 * naming the cause; an empty outcome means that all of them passed.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "update/base64.h"

namespace wordwhirl {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

struct PublicKey {
  std::string key_id;
  std::string key;
};

struct SignatureFile {
  std::string algorithm;
  std::string key_id;
  std::string signature;
  std::string trusted_comment;
  std::string global_signature;
};

UpdateFailure signature_failure(std::string description) {
  return update_failure(UpdateFailureKind::Signature, std::move(description));
}

// Splits into views of text, which must outlive the result. A final newline adds no empty line, so
// "a\nb\n" gives two lines, and a carriage return before the newline is dropped. The exact line
// counts demanded by the readers rely on this.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Decodes one base64 layer; what names the input in the error message. The readers call it for the
// outer file and again for the lines inside it.
UpdateResult<std::string> decode(std::string_view base64, std::string_view what) {
  auto bytes = base64_decode(base64);
  if (!bytes) return signature_failure(std::string(what) + " is not valid base64");
  return std::move(*bytes);
}

UpdateResult<PublicKey> read_public_key(std::string_view public_key_base64) {
  auto text = decode(public_key_base64, "the update public key");
  if (!text.ok()) return text.failure();
  // The lines point into text, so text has to stay alive until the fields are copied out.
  const auto lines = lines_of(text.value());
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return signature_failure("the update public key is not a minisign public key");
  }
  auto bytes = decode(lines[1], "the update public key's key line");
  if (!bytes.ok()) return bytes.failure();
  const std::string& raw = bytes.value();
  // The key line must hold exactly 2 + 8 + 32 = 42 bytes. With the size settled first, the slices
  // below cannot come up short.
  if (raw.size() != 2 + kKeyIdBytes + kKeyBytes || !raw.starts_with("Ed")) {
    return signature_failure("the update public key is not an Ed25519 minisign key");
  }
  return PublicKey{raw.substr(2, kKeyIdBytes), raw.substr(2 + kKeyIdBytes)};
}

UpdateResult<SignatureFile> read_signature(std::string_view signature_base64) {
  auto text = decode(signature_base64, "the package signature");
  if (!text.ok()) return text.failure();
  // Covers the whole decoded file, both comments included, before it is split.
  if (!utf8_valid(text.value()))
    return signature_failure("the package signature is not valid UTF-8 text");
  const auto lines = lines_of(text.value());
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
      !lines[2].starts_with(kTrustedPrefix)) {
    return signature_failure("the package signature is not a minisign signature");
  }
  auto signature = decode(lines[1], "the package signature's signature line");
  if (!signature.ok()) return signature.failure();
  auto global = decode(lines[3], "the package signature's global signature line");
  if (!global.ok()) return global.failure();
  const std::string& raw = signature.value();
  // The signature line holds 2 + 8 + 64 = 74 bytes, while the global signature is a bare 64 bytes
  // with no algorithm or key id in front.
  if (raw.size() != 2 + kKeyIdBytes + kSignatureBytes || global.value().size() != kSignatureBytes) {
    return signature_failure("the package signature has the wrong length");
  }
  // The algorithm is only copied here; signed_message decides whether it is known. The trusted
  // comment is kept without its prefix, because the global signature covers only the text after
  // it.
  return SignatureFile{raw.substr(0, 2), raw.substr(2, kKeyIdBytes), raw.substr(2 + kKeyIdBytes),
                       std::string(lines[2].substr(kTrustedPrefix.size())), global.value()};
}

// Returns false for a bad key or a failed setup as well as for a mismatch, so callers cannot tell
// these apart.
bool ed25519_verifies(const std::string& key, std::string_view message,
                      const std::string& signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so OpenSSL requires the digest argument to be null and the
  // message to be passed in one call.
  if (!pkey || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only 1 means verified; OpenSSL uses 0 and negative values for mismatches and errors, so a
  // plain truth test would accept some errors.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) !=
      1) {
    return std::nullopt;
  }
  // The buffer has room for OpenSSL's largest digest; length gives the bytes actually written, 64
  // for BLAKE2b-512.
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

// What the package signature signs: the package, or its digest.
UpdateResult<std::string> signed_message(std::string_view package, const std::string& algorithm) {
  if (algorithm == "Ed") return std::string(package);
  if (algorithm != "ED")
    return signature_failure("the package signature uses an unknown algorithm");
  auto digest = blake2b512(package);
  if (!digest) return signature_failure("the package digest could not be computed");
  return std::move(*digest);
}

}  // namespace

UpdateOutcome verify_minisign(std::string_view package, std::string_view signature_base64,
                              std::string_view public_key_base64) {
  auto key = read_public_key(public_key_base64);
  if (!key.ok()) return key.failure();
  auto signature = read_signature(signature_base64);
  if (!signature.ok()) return signature.failure();
  const SignatureFile& file = signature.value();
  // Comparing ids first gives a clearer message than a failed verification would. The id is not
  // part of either signed message, so a match alone settles nothing.
  if (file.key_id != key.value().key_id) {
    return signature_failure("the package was signed with another key than the update public key");
  }
  auto message = signed_message(package, file.algorithm);
  if (!message.ok()) return message.failure();
  if (!ed25519_verifies(key.value().key, message.value(), file.signature)) {
    return signature_failure("the package signature does not match the package");
  }
  // The signed bytes are the raw 64-byte signature followed directly by the comment, with no
  // separator. This ties the comment to this one signature.
  if (!ed25519_verifies(key.value().key, file.signature + file.trusted_comment,
                        file.global_signature)) {
    return signature_failure(
        "the package signature's trusted comment does not match its global signature");
  }
  return std::nullopt;
}

}  // namespace wordwhirl
