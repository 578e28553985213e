// SHA-256 on the system's CNG (BCrypt): the Windows form. Debian ships no mingw OpenSSL, and CNG
// uses the processor's SHA instructions where it has them.
#include "base/win32.h"
// base/win32.h first: it brings windows.h with the launcher's settings, and bcrypt.h uses its types.
#include <bcrypt.h>

#include <algorithm>
#include <cstdlib>

#include "base/digest.h"

namespace quorvane {
namespace {

constexpr ULONG kSha256Bytes = 32;

// Opened once for the whole program: opening a provider loads and probes the implementation,
// which costs far more than a digest of a small file. Never closed; the system drops it at exit.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) std::abort();
    return handle;
  }();
  return provider;
}

struct HashFree {
  void operator()(void* hash) const { BCryptDestroyHash(static_cast<BCRYPT_HASH_HANDLE>(hash)); }
};

}  // namespace

struct Sha256::State {
  std::unique_ptr<void, HashFree> hash;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  reset();
}
Sha256::~Sha256() = default;

void Sha256::reset() {
  // The system allocates the hash object itself. Only a lack of memory makes this fail, and then
  // nothing else would work either (the OpenSSL form decides the same).
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(sha256Provider(), &hash, nullptr, 0, nullptr, 0, 0))) std::abort();
  state_->hash.reset(hash);
}

void Sha256::update(const void* data, size_t size) {
  // BCryptHashData takes a ULONG length (32 bits on Windows): larger buffers go in slices.
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG slice = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash.get(), bytes, slice, 0))) std::abort();
    bytes += slice;
    size -= slice;
  }
}

std::string Sha256::hex() {
  unsigned char md[kSha256Bytes];
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash.get(), md, sizeof md, 0))) std::abort();
  std::string out = toHex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
  reset();
  return out;
}

}  // namespace quorvane
