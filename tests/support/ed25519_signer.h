// Ed25519 signing as the service signs, for the tests of the launcher's check: OpenSSL on Linux,
// libgcrypt on Windows, so that the same tests run against each build's verification.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::testing {

// The 32-byte public key of a 32-byte secret seed (RFC 8032, section 5.1.5).
[[nodiscard]] std::string ed25519PublicKey(std::string_view seed);
// The 64-byte pure Ed25519 signature (no prehash, no context) of `message`.
[[nodiscard]] std::string ed25519Sign(std::string_view seed, std::string_view message);
// The seed inside a PEM PKCS#8 Ed25519 private key (RFC 8410), as the release tool writes it;
// empty when the text is not one.
[[nodiscard]] std::string ed25519SeedFromPem(std::string_view pem);

}  // namespace quorvane::testing
