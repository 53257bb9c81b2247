#pragma once
// Minisign signatures (Ed25519) over update packages.
//
// The public key is the base64 of a minisign public-key file: an untrusted
// comment line, then the base64 of "Ed", the 8-byte key id and the 32-byte
// key. The signature is the base64 of a minisign signature file: an
// untrusted comment line; the base64 of the algorithm ("Ed" signs the
// package itself, "ED" its BLAKE2b-512 digest), the key id and the 64-byte
// signature; a "trusted comment: " line; and the base64 of the global
// signature over the signature bytes followed by the trusted comment.

#include <string_view>

#include "update/update_failure.h"

namespace wordwhirl {

// None when `package` verifies; otherwise a Signature failure saying why.
UpdateOutcome verify_minisign(std::string_view package, std::string_view signature_base64,
                              std::string_view public_key_base64);

}  // namespace wordwhirl
