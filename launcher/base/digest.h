// Digests and the text forms of bytes: SHA-256 (OpenSSL EVP on Linux, CNG on Windows),
// hexadecimal and Base64.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// A running SHA-256 digest. Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // Ends the digest and answers its 64 lower-case hex digits; the digest starts afresh afterwards.
  [[nodiscard]] std::string hex();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The SHA-256 of bytes held whole, as 64 lower-case hex digits.
[[nodiscard]] std::string sha256Hex(std::string_view bytes);

// The bytes as lower-case hexadecimal digits, two per byte.
[[nodiscard]] std::string toHex(std::string_view bytes);
// Hexadecimal digits of either case, two per byte; none when the text is not that.
[[nodiscard]] std::optional<std::string> decodeHex(std::string_view text);
// Standard Base64 (RFC 4648 alphabet, with padding, no line breaks), as decodeBase64 reads it.
[[nodiscard]] std::string encodeBase64(std::string_view bytes);
// Standard Base64 (RFC 4648 alphabet, with padding, no whitespace); none when the text is not that.
[[nodiscard]] std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace quorvane
