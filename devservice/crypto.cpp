/*
 * Wraps OpenSSL's random source, key derivation and constant-time compare; a failed draw or
 * derivation throws, so no caller gets a token or hash from it.
 */
#include "crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "base/digest.h"

namespace quorvane::devservice {

std::string randomHex(size_t count) {
  std::string bytes(count, '\0');
  // A service that cannot draw random bytes must not hand out guessable tokens.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  // Two digits per byte: randomHex(4) returns 8 characters.
  return toHex(bytes);
}

std::string passwordHash(std::string_view password, std::string_view saltHex, int iterations) {
  unsigned char out[32];
  // The salt goes in as its hex characters, not decoded; decoding it would change every hash.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(saltHex.data()), static_cast<int>(saltHex.size()),
                        iterations, EVP_sha256(), sizeof out, out) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return toHex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

bool sameSecret(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so unequal lengths must leave first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quorvane::devservice
