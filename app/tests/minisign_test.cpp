// Package signatures: what verifies and every way a signature, a key or the
// package can be wrong.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "minisign_test_key.h"
#include "update/minisign.h"

namespace wordwhirl {
namespace {

using testing::base64_of;
using testing::MinisignTestKey;
using testing::SignatureChanges;

// Signs this small package with keys made on the spot and hands package, signature and public key
// to verify_minisign, which returns nothing when all is well and a failure otherwise. Each bad
// case spoils one thing and leaves the rest intact, so the description it expects points at a
// single check. A key with a fixed text is used once, to show that a real public key can be read.
const std::string kPackage = "#!/bin/sh\necho installing\n";

TEST(Minisign, GoodSignaturesVerifyInBothAlgorithms) {
  MinisignTestKey key;
  // The verifier is not told which algorithm was used. It has to learn that from the signature
  // file, so both kinds go through the same call.
  for (bool prehashed : {true, false}) {
    SignatureChanges changes;
    changes.prehashed = prehashed;
    EXPECT_FALSE(
        verify_minisign(kPackage, key.sign(kPackage, changes), key.public_key_base64()).has_value())
        << "prehashed " << prehashed;
  }
}

TEST(Minisign, TheProjectsOwnKeyIsReadable) {
  // The public key of the application manifest; a signature of another key
  // is refused for its key id, so the key itself was read.
  const std::string manifest_key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjZEREQxOTIxQzFFMTVDNApSV1RFRlI0Y2t0SGRK"
      "bVl6a1hyRFZMbmR2RytnQ2tyUm51M1ZFZWk0VkcwUmVEb3U4UVZ4N2dLTwo=";
  // The id of this key is eight random bytes, so it differs from the manifest key's id except by a
  // negligible chance.
  MinisignTestKey other;
  auto refused = verify_minisign(kPackage, other.sign(kPackage), manifest_key);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->description,
            "the package was signed with another key than the update public key");
}

struct BadCase {
  const char* name;
  std::string package;
  std::string signature;
  std::string public_key;
  std::string description;
};

TEST(Minisign, EveryMismatchIsASignatureFailure) {
  MinisignTestKey key;
  MinisignTestKey other;
  const std::string good = key.sign(kPackage);
  // Eight characters, as long as a real key id, so the file keeps its layout and only the id
  // comparison can fail.
  SignatureChanges wrong_id;
  wrong_id.key_id = "12345678";
  // Made by one key but labelled with the other's id. Checked against the other public key, the
  // ids agree and the refusal has to come from the signature itself.
  SignatureChanges other_id;
  other_id.key_id = other.key_id();
  // The global signature is still made over the default comment while the file shows this one. The
  // package signature stays good, so only the check of the comment fails.
  SignatureChanges tampered_comment;
  tampered_comment.shown_trusted_comment = "timestamp:1790000000\tfile:something-else";
  std::string tampered_package = kPackage;
  // Index 3 is the b of /bin, so the package starts with #!/xin/sh and keeps its length.
  tampered_package[3] = 'x';

  // The malformed signatures fail layer by layer: the outer base64, the text encoding, the base64
  // of the signature line, then the shape of the file. In QR== two characters carry 12 bits for
  // one byte, and R leaves a set bit among the four spare ones, which a strict decoder refuses.
  // The last case passes a well-formed signature file where a key belongs.
  const std::vector<BadCase> cases = {
      {"wrong key id", kPackage, key.sign(kPackage, wrong_id), key.public_key_base64(),
       "the package was signed with another key than the update public key"},
      {"other key under its id", kPackage, key.sign(kPackage, other_id), other.public_key_base64(),
       "the package signature does not match the package"},
      {"tampered package", tampered_package, good, key.public_key_base64(),
       "the package signature does not match the package"},
      {"tampered trusted comment", kPackage, key.sign(kPackage, tampered_comment),
       key.public_key_base64(),
       "the package signature's trusted comment does not match its global signature"},
      {"signature not base64", kPackage, "not*base64", key.public_key_base64(),
       "the package signature is not valid base64"},
      {"signature with stray bits", kPackage, "QR==", key.public_key_base64(),
       "the package signature is not valid base64"},
      {"key not base64", kPackage, good, "%%%%", "the update public key is not valid base64"},
      {"signature not UTF-8", kPackage, base64_of("untrusted comment: \xff\n"),
       key.public_key_base64(), "the package signature is not valid UTF-8 text"},
      {"signature line not base64", kPackage,
       base64_of("untrusted comment: x\n!!!!\ntrusted comment: t\nAAAA\n"), key.public_key_base64(),
       "the package signature's signature line is not valid base64"},
      {"not a signature file", kPackage, base64_of("hello\n"), key.public_key_base64(),
       "the package signature is not a minisign signature"},
      {"key is a signature", kPackage, good, good,
       "the update public key is not a minisign public key"},
  };
  for (const auto& bad : cases) {
    auto refused = verify_minisign(bad.package, bad.signature, bad.public_key);
    ASSERT_TRUE(refused.has_value()) << bad.name;
    // The kind is the same even when the public key is at fault, so callers tell these cases apart
    // only by the description.
    EXPECT_EQ(refused->kind, UpdateFailureKind::Signature) << bad.name;
    EXPECT_EQ(refused->description, bad.description) << bad.name;
  }
}

}  // namespace
}  // namespace wordwhirl
