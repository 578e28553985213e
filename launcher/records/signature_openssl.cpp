// Ed25519 verification on OpenSSL's EVP interface: the Linux form.
#include <openssl/err.h>

#include "base/openssl.h"
#include "records/signature.h"

namespace quorvane {

bool verifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature) {
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  openssl::Pkey key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  openssl::MdCtx ctx(EVP_MD_CTX_new());
  // Pure Ed25519 takes no digest: the message goes to EVP_DigestVerify in one piece.
  bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A refused signature or an invalid point leaves entries on this thread's error queue; they
  // are an answer here, not a fault, and must not surface in a later, unrelated OpenSSL call.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace quorvane
