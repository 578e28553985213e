// The parts of the release tool that differ from one system to another: reading a release file,
// the Ed25519 release key (OpenSSL on Linux, libgcrypt on Windows) and writing a new key file.
// release_system_posix.cpp and release_system_windows.cpp hold the two forms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::release {

// Size, SHA-256 and permission bits of one regular file, all taken from the same open file; the
// size is what was hashed, so the two agree even if the file grows meanwhile.
struct Content {
  int64_t size = 0;
  std::string sha256;
  uint32_t mode = 0;
};
[[nodiscard]] Result<Content> readContent(const std::filesystem::path& path, std::vector<char>& buffer);

// The pure Ed25519 signature (64 bytes) of `text` with the private key in `keyFile` (PEM, PKCS#8).
[[nodiscard]] Result<std::string> sign(const std::filesystem::path& keyFile, std::string_view text);
// The public half of the key in `keyFile`, as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> publicHex(const std::filesystem::path& keyFile);

// A fresh Ed25519 key: its PEM text (PKCS#8) and its public half in hex.
struct NewKey {
  std::string pem;
  std::string publicHex;
};
[[nodiscard]] Result<NewKey> newKey();
// Writes `bytes` to a file that did not exist, readable by its owner only; never replaces one.
[[nodiscard]] Status writeNewPrivateFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace quorvane::release
