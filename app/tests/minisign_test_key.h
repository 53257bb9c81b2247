/*
 * Generates a key and an eight-byte id with OpenSSL and builds minisign text files from them in
 * memory, so tests need no stored secret key. The public-key file and the signature file carry the
 * same id unless a SignatureChanges asks for another. Both are text whose data lines are base64,
 * and the whole text is base64-encoded once more. A failure to make the key or to sign throws,
 * which ends the test that asked for it.
 */
#pragma once
// A throw-away Ed25519 key pair made for one test, and minisign signature
// files made with it, as the update tests need them.

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace wordwhirl::testing {

inline std::string base64_of(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters for every started group of three bytes and then a zero
  // byte, hence the extra place. For 5 bytes the buffer is 4 * 2 + 1 = 9 long and the returned
  // length is 8, so the resize drops the zero.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// With the defaults sign makes a signature that verifies, and each member changed bends one part
// of it. The string views own nothing, so their text must live until sign has returned.
struct SignatureChanges {
  bool prehashed = true;    // "ED" over the BLAKE2b-512 digest; else legacy "Ed"
  std::string_view key_id;  // written in place of the key's own id when not empty
  std::string_view trusted_comment = "timestamp:1790000000\tfile:wordwhirl-installer";
  // Written in place of the comment the global signature was made over.
  std::string_view shown_trusted_comment;
};

class MinisignTestKey {
 public:
  MinisignTestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    // Members are initialised before this body runs, so key_id_ already has its eight bytes for
    // RAND_bytes to overwrite. RAND_bytes reports success with 1.
    if (!key_ || RAND_bytes(reinterpret_cast<unsigned char*>(key_id_.data()), 8) != 1) {
      throw std::runtime_error("test key: not made");
    }
  }

  const std::string& key_id() const { return key_id_; }

  // The base64 of a minisign public-key file.
  std::string public_key_base64() const {
    std::array<unsigned char, 32> raw{};
    // Goes in as the room available and comes back as the bytes written, 32 for Ed25519.
    std::size_t length = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length);
    // Two letters, eight id bytes and 32 key bytes make 42 bytes, which encode to 56 characters
    // without padding.
    const std::string line =
        base64_of("Ed" + key_id_ + std::string(reinterpret_cast<char*>(raw.data()), length));
    return base64_of("untrusted comment: minisign public key of a test\n" + line + "\n");
  }

  // The base64 of a minisign signature file for `package`.
  std::string sign(std::string_view package, const SignatureChanges& changes = {}) const {
    // Prehashed signing covers the 64-byte digest, legacy signing the package bytes themselves.
    const std::string message = changes.prehashed ? blake2b512(package) : std::string(package);
    const std::string signature = ed25519(message);
    // Covers the raw signature followed by the comment, which ties the two together. It uses
    // trusted_comment even when another text is shown, and that is how a tampered comment arises.
    const std::string global = ed25519(signature + std::string(changes.trusted_comment));
    // Neither signature covers the id, so replacing it leaves both of them mathematically valid.
    const std::string id = changes.key_id.empty() ? key_id_ : std::string(changes.key_id);
    const std::string shown =
        std::string(changes.shown_trusted_comment.empty() ? changes.trusted_comment
                                                          : changes.shown_trusted_comment);
    // The signature line holds 2 + 8 + 64 = 74 bytes, or 100 characters of base64. The order of
    // the four lines belongs to the format: comment, signature, trusted comment, global signature.
    return base64_of("untrusted comment: signature from a test key\n" +
                     base64_of((changes.prehashed ? "ED" : "Ed") + id + signature) +
                     "\ntrusted comment: " + shown + "\n" + base64_of(global) + "\n");
  }

 private:
  std::string ed25519(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    EVP_MD_CTX_free);
    std::array<unsigned char, 64> signature{};
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so the digest argument stays null and the message is signed in
    // one call instead of in pieces.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
      throw std::runtime_error("test key: signing failed");
    }
    return std::string(reinterpret_cast<char*>(signature.data()), length);
  }

  static std::string blake2b512(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr);
    return std::string(reinterpret_cast<char*>(digest.data()), length);
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  // Eight raw bytes, not text. The string must have this length from the start because the
  // constructor writes straight into its buffer.
  std::string key_id_ = std::string(8, '\0');
};

}  // namespace wordwhirl::testing
