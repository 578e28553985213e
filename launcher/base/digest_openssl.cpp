// SHA-256 on OpenSSL's EVP interface: the Linux form (SHA-NI through libcrypto).
#include <cstdlib>

#include "base/digest.h"
#include "base/openssl.h"

namespace quorvane {

struct Sha256::State {
  openssl::MdCtx ctx{EVP_MD_CTX_new()};
  // Fetched once: the implicit lookup behind EVP_sha256() costs a lock per digest started.
  static EVP_MD* algorithm() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  reset();
}
Sha256::~Sha256() = default;

void Sha256::reset() {
  // Only an allocation failure can make these fail, and then nothing else would work either.
  if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx.get(), State::algorithm(), nullptr) != 1) std::abort();
}

void Sha256::update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(state_->ctx.get(), data, size);
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), md, &len);
  std::string out = toHex(std::string_view(reinterpret_cast<const char*>(md), len));
  reset();
  return out;
}

}  // namespace quorvane
