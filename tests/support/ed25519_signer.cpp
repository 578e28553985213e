#include "support/ed25519_signer.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/digest.h"

#ifdef _WIN32
#include "records/signature_gcrypt.h"
#else
#include "base/openssl.h"
#endif

namespace quorvane::testing {

#ifdef _WIN32

namespace {
// A private key for libgcrypt with its public half, which signing needs beside the seed.
gcrypt::Sexp privateKey(std::string_view seed) {
  gcry_sexp_t key = nullptr;
  const std::string pub = ed25519PublicKey(seed);
  EXPECT_EQ(gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                            static_cast<int>(pub.size()), pub.data(), static_cast<int>(seed.size()), seed.data()),
            0u);
  return gcrypt::Sexp(key);
}

std::string mpiBytes(gcry_mpi_t mpi) {
  unsigned int bits = 0;
  const void* raw = mpi != nullptr ? gcry_mpi_get_opaque(mpi, &bits) : nullptr;
  return raw != nullptr ? std::string(static_cast<const char*>(raw), (bits + 7) / 8) : std::string();
}
}  // namespace

std::string ed25519PublicKey(std::string_view seed) {
  EXPECT_TRUE(gcrypt::ready());
  gcry_sexp_t param = nullptr;
  EXPECT_EQ(gcry_sexp_build(&param, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                            static_cast<int>(seed.size()), seed.data()),
            0u);
  gcrypt::Sexp paramOwner(param);
  gcry_ctx_t ctx = nullptr;
  EXPECT_EQ(gcry_mpi_ec_new(&ctx, param, nullptr), 0u);
  gcrypt::Ctx ctxOwner(ctx);
  // "q@eddsa": the public point in the 32-byte encoding of RFC 8032, computed from d.
  gcrypt::Mpi q(ctx != nullptr ? gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1) : nullptr);
  return mpiBytes(q.get());
}

std::string ed25519Sign(std::string_view seed, std::string_view message) {
  EXPECT_TRUE(gcrypt::ready());
  gcrypt::Sexp key = privateKey(seed);
  gcry_sexp_t data = nullptr, sig = nullptr;
  EXPECT_EQ(gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                            static_cast<int>(message.size()), message.data()),
            0u);
  gcrypt::Sexp dataOwner(data);
  EXPECT_EQ(gcry_pk_sign(&sig, data, key.get()), 0u);
  gcrypt::Sexp sigOwner(sig);
  std::string out;
  for (const char* part : {"r", "s"}) {
    gcrypt::Sexp token(gcry_sexp_find_token(sig, part, 0));
    size_t size = 0;
    const char* bytes = token ? gcry_sexp_nth_data(token.get(), 1, &size) : nullptr;
    // Both halves are 32 bytes; libgcrypt may leave out leading zero bytes.
    std::string half = bytes != nullptr ? std::string(bytes, size) : std::string();
    out += std::string(32 - std::min<size_t>(half.size(), 32), '\0') + half;
  }
  EXPECT_EQ(out.size(), 64u);
  return out;
}

#else

std::string ed25519PublicKey(std::string_view seed) {
  openssl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  unsigned char raw[32];
  size_t size = sizeof raw;
  EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key.get(), raw, &size) == 1);
  return std::string(reinterpret_cast<const char*>(raw), key ? size : 0);
}

std::string ed25519Sign(std::string_view seed, std::string_view message) {
  openssl::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  openssl::MdCtx ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t size = sizeof sig;
  EXPECT_TRUE(key && ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1);
  EXPECT_EQ(
      EVP_DigestSign(ctx.get(), sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()), 1);
  return std::string(reinterpret_cast<const char*>(sig), size);
}

#endif

std::string ed25519SeedFromPem(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN PRIVATE KEY-----", kEnd = "-----END PRIVATE KEY-----";
  const size_t begin = pem.find(kBegin), end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return {};
  std::string text;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ') text += c;
  }
  // PKCS#8 of an Ed25519 key is one fixed DER prefix (version 0, OID 1.3.101.112, an octet
  // string inside an octet string) and the 32-byte seed.
  const std::optional<std::string> der = decodeBase64(text);
  const std::optional<std::string> prefix = decodeHex("302e020100300506032b657004220420");
  if (!der || der->size() != 48 || der->substr(0, 16) != *prefix) return {};
  return der->substr(16);
}

}  // namespace quorvane::testing
