// Release manifests are accepted only when signed by a trusted release key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The keys and signatures travel as hex and Base64: their decoders come with this header.
#include "base/digest.h"
#include "base/error.h"
#include "records/records.h"

namespace quorvane {

// The canonical text that a release signature covers.
[[nodiscard]] std::string signedText(const Manifest& manifest);

// Accepts a manifest for `gameID` on this platform signed by one of the build's release keys;
// fails with the "unsigned" error otherwise.
[[nodiscard]] Status checkSigned(const Manifest& manifest, const std::string& gameID);
// The same check against an explicit key list in the build's form: each entry 64 hex digits
// (either letter case); an entry that is not a 32-byte key in hex is skipped.
[[nodiscard]] Status checkSignedWith(const Manifest& manifest, const std::string& gameID,
                                     const std::vector<std::string>& publicKeys);

// The build's release keys (hex), in order.
[[nodiscard]] std::vector<std::string> releaseKeys();

// Pure Ed25519 verification (RFC 8032: no pre-hashing, no context) of a 64-byte signature with a
// 32-byte public key; false for any other size or an invalid key.
[[nodiscard]] bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace quorvane
