// The release tool on Linux: files through POSIX descriptors, the key through OpenSSL.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/openssl.h"
#include "release_system.h"

namespace quorvane::release {
namespace fs = std::filesystem;

namespace {

// The one place where OpenSSL's error queue becomes our error.
Error cryptoError(const std::string& what) {
  // Takes the oldest queued error and drops the rest, so that a later failure is not reported with
  // a leftover reason. With an empty queue the code is 0 and the text stays "unknown error".
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return Error(ErrorKind::other, what + ": " + reason);
}

// The error number is passed in, so a caller that still has to clean up can report the one it
// saved.
Error fileError(const std::string& what, const fs::path& path, int err) {
  return Error(ErrorKind::other, what + " " + path.string() + ": " + std::strerror(err));
}

Result<openssl::Pkey> loadPrivateKey(const fs::path& file) {
  std::error_code ec;
  // Also false for a folder or a missing file, which gives a plainer message than OpenSSL would.
  if (!fs::is_regular_file(file, ec)) {
    return fail(Error(ErrorKind::other, "no private key file at " + file.string()));
  }
  openssl::Bio bio(BIO_new_file(file.c_str(), "r"));
  if (!bio) return fail(cryptoError("cannot read the private key file " + file.string()));
  openssl::Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    ERR_clear_error();  // the decoder's reason ("unsupported") says less than this message
    return fail(Error(ErrorKind::other, "not a PEM private key: " + file.string()));
  }
  // A PEM file may hold another kind of key, such as RSA, and would load without trouble; it is
  // refused here because the callers rely on Ed25519's fixed sizes.
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return fail(Error(ErrorKind::other, "not an Ed25519 key: " + file.string()));
  }
  return key;
}

Result<std::string> rawPublicHex(EVP_PKEY* key) {
  unsigned char raw[32];
  // Holds the buffer's capacity on the way in and the length written on the way out. An Ed25519
  // public key is 32 bytes, which makes 64 hex digits.
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return fail(cryptoError("cannot read the public key"));
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(raw), size));
}

}  // namespace

Result<Content> readContent(const fs::path& path, std::vector<char>& buffer) {
  // With O_NOFOLLOW, a file replaced by a symbolic link since it was listed fails to open instead
  // of having the link's target hashed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail(fileError("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("cannot examine", path, errno));
  Sha256 digest;
  Content content;
  // Keeps the nine permission bits and drops the file type and the set-user-ID bits: 0100755
  // becomes 0755.
  content.mode = static_cast<uint32_t>(st.st_mode & 0777);
  // Each pass hashes at most one buffer and counts the same bytes. The size is thus the sum of
  // what was read, not the figure from fstat.
  for (;;) {
    ssize_t n = readSome(fd.get(), buffer.data(), buffer.size());
    if (n < 0) return fail(fileError("cannot read", path, errno));
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<size_t>(n));
    content.size += n;
  }
  content.sha256 = digest.hex();
  return content;
}

Result<std::string> sign(const fs::path& keyFile, std::string_view text) {
  auto key = loadPrivateKey(keyFile);
  if (!key) return fail(key.error());
  // A failed allocation is caught by the !ctx test that opens the condition below.
  openssl::MdCtx ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t size = sizeof signature;
  // Pure Ed25519: no digest, the whole text in one call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(text.data()), text.size()) !=
          1 ||
      size != sizeof signature) {
    return fail(cryptoError("cannot sign"));
  }
  // Built with an explicit length, since a raw signature may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(signature), size);
}

Result<std::string> publicHex(const fs::path& keyFile) {
  auto key = loadPrivateKey(keyFile);
  if (!key) return fail(key.error());
  return rawPublicHex(key->get());
}

Result<NewKey> newKey() {
  openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(cryptoError("cannot generate a key"));
  auto hex = rawPublicHex(key.get());
  if (!hex) return fail(hex.error());
  openssl::Bio mem(BIO_new(BIO_s_mem()));
  // No cipher is given, so the PEM text is not encrypted and loadPrivateKey needs no passphrase
  // for it.
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(cryptoError("cannot encode the key"));
  }
  char* pem = nullptr;
  // The pointer leads into memory that `mem` owns and that need not end in a zero byte, so the
  // text is copied by length before `mem` is released.
  long pemSize = BIO_get_mem_data(mem.get(), &pem);
  return NewKey{std::string(pem, static_cast<size_t>(pemSize)), *hex};
}

Status writeNewPrivateFile(const fs::path& path, std::string_view bytes) {
  // O_EXCL: an existing key is never replaced, since the releases it signed would then be
  // unverifiable. The file is private to its owner from the moment it exists.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) {
    if (errno == EEXIST) return fail(Error(ErrorKind::other, "will not overwrite " + path.string()));
    return fail(fileError("cannot create", path, errno));
  }
  // Holds the first failure. Later steps are skipped once it is set, and the final message reports
  // it whatever close or unlink do to errno.
  int err = 0;
  // The umask can take bits away from the mode given to open: 0277 would leave 0400. This sets
  // exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) err = errno;
  if (err == 0 && !writeAll(fd.get(), bytes)) err = errno;
  // Success is reported only after the key has been flushed to storage, as its public half may be
  // handed out right away.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // Closes in either case, and counts a close error only when nothing failed earlier.
  if (fd.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    // A half-written key is useless and would block the next attempt.
    ::unlink(path.c_str());
    return fail(fileError("cannot write", path, err));
  }
  return {};
}

}  // namespace quorvane::release
