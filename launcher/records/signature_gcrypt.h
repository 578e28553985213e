// libgcrypt for the Windows build's Ed25519: the library started once, and owners of its
// S-expressions. Included by .cpp files only (the signature check, the release tool's signing,
// the tests), so that no libgcrypt type reaches a header of the launcher.
#pragma once

#include <gcrypt.h>

#include <memory>

namespace quorvane::gcrypt {

// Starts the library on first use, from any thread; false when the linked library is older than
// the headers. Secure memory stays off: it needs locked pages, and verification holds no secret.
[[nodiscard]] inline bool ready() {
  static const bool started = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return started;
}

struct Free {
  void operator()(gcry_sexp_t sexp) const { gcry_sexp_release(sexp); }
  void operator()(gcry_mpi_t mpi) const { gcry_mpi_release(mpi); }
  void operator()(gcry_ctx_t ctx) const { gcry_ctx_release(ctx); }
};

using Sexp = std::unique_ptr<std::remove_pointer_t<gcry_sexp_t>, Free>;
using Mpi = std::unique_ptr<std::remove_pointer_t<gcry_mpi_t>, Free>;
using Ctx = std::unique_ptr<std::remove_pointer_t<gcry_ctx_t>, Free>;

}  // namespace quorvane::gcrypt
