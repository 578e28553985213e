// Ed25519 verification on libgcrypt: the Windows form. Debian ships no mingw OpenSSL, and
// Windows' CNG has no Ed25519.
#include "records/signature_gcrypt.h"

#include <climits>

#include "records/signature.h"

namespace quorvane {
namespace {

// The order L of the Ed25519 base point, 2^252 + 27742317777372353535851937790883648493, in the
// little-endian byte order of an encoded scalar.
constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032, section 5.1.7, step 1: S must lie in [0, L). libgcrypt 1.10 reduces S modulo L
// instead, so S + L, S + 2L, ... would verify too: one release, several valid signatures. The
// check is a comparison of the encoding, before any arithmetic.
bool scalarBelowOrder(std::string_view s) {
  for (size_t i = 32; i-- > 0;) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte != kOrder[i]) return byte < kOrder[i];
  }
  return false;  // S == L
}

}  // namespace

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  if (!scalarBelowOrder(signature.substr(32))) return false;
  // gcry_sexp_build takes int lengths; no manifest text comes near this.
  if (message.size() > static_cast<size_t>(INT_MAX) || !gcrypt::ready()) return false;
  gcry_sexp_t key = nullptr, sig = nullptr, data = nullptr;
  // Pure Ed25519 (RFC 8032): the "eddsa" flag with SHA-512 over the whole message, no prehash.
  gcry_error_t built =
      gcry_sexp_build(&key, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, publicKey.data());
  gcrypt::Sexp keyOwner(key);
  if (built == 0) {
    built =
        gcry_sexp_build(&sig, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32, signature.data() + 32);
  }
  gcrypt::Sexp sigOwner(sig);
  if (built == 0) {
    built = gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                            static_cast<int>(message.size()), message.data());
  }
  gcrypt::Sexp dataOwner(data);
  return built == 0 && gcry_pk_verify(sig, data, key) == 0;
}

}  // namespace quorvane
