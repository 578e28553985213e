// The few cryptographic pieces the service needs, over OpenSSL's EVP API.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::devservice {

// `count` bytes from the system's secure random source, as lower-case hex.
[[nodiscard]] std::string randomHex(size_t count);

[[nodiscard]] std::string toHex(std::string_view bytes);

// SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// An incremental SHA-256 (move-only; owns its EVP context).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t size);
  // The digest as lower-case hex; the object is finished afterwards.
  [[nodiscard]] std::string hex();

 private:
  void* ctx_;  // EVP_MD_CTX*, kept out of the header
};

// PBKDF2-HMAC-SHA256 of the password with the salt, 32 bytes, as lower-case hex.
[[nodiscard]] std::string passwordHash(std::string_view password, std::string_view saltHex, int iterations);

// Compares two texts in time that does not depend on where they differ.
[[nodiscard]] bool sameSecret(std::string_view a, std::string_view b);

}  // namespace quorvane::devservice
