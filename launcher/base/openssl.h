// Owners of OpenSSL handles, for the files that talk to libcrypto (digests, signatures, keys).
// Included by .cpp files only, so that no OpenSSL type reaches a header of the launcher.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>

#include <memory>

namespace quorvane::openssl {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};

using Pkey = std::unique_ptr<EVP_PKEY, Free>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free>;
using Md = std::unique_ptr<EVP_MD, Free>;
using Bio = std::unique_ptr<BIO, Free>;

}  // namespace quorvane::openssl
