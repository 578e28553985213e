// The service's own secrets: random tokens, password hashes and their comparison, over OpenSSL.
// Digests and hex are the launcher's (base/digest.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane::devservice {

// `count` bytes from the system's secure random source, as lower-case hex.
[[nodiscard]] std::string randomHex(size_t count);

// PBKDF2-HMAC-SHA256 of the password with the salt, 32 bytes, as lower-case hex.
[[nodiscard]] std::string passwordHash(std::string_view password, std::string_view saltHex, int iterations);

// Compares two texts in time that does not depend on where they differ.
[[nodiscard]] bool sameSecret(std::string_view a, std::string_view b);

}  // namespace quorvane::devservice
