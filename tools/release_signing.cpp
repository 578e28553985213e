// Building, signing and key handling for release manifests, on the service's side.
#include "release_signing.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/digest.h"
#include "base/fd.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/openssl.h"
#include "records/ids.h"
#include "records/signature.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

constexpr size_t kReadSize = 1 << 20;  // hashing reads 1 MiB at a time

// The one place where OpenSSL's error queue becomes our error.
Error cryptoError(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char reason[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  return Error(ErrorKind::other, what + ": " + reason);
}

Error fileError(const std::string& what, const fs::path& path, int err) {
  return Error(ErrorKind::other, what + " " + path.string() + ": " + std::strerror(err));
}

bool isUtf8(const std::string& text) {
  return validUtf8(text) == text;
}

struct Content {
  int64_t size = 0;
  std::string sha256;
  uint32_t mode = 0;
};

// Size, digest and permission bits of one regular file, all taken from the same open file; the
// size is what was hashed, so the two agree even if the file grows meanwhile.
Result<Content> readContent(const fs::path& path, std::vector<char>& buffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return fail(fileError("cannot open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("cannot examine", path, errno));
  Sha256 digest;
  Content content;
  content.mode = static_cast<uint32_t>(st.st_mode & 0777);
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

Result<openssl::Pkey> loadPrivateKey(const fs::path& file) {
  std::error_code ec;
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
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return fail(Error(ErrorKind::other, "not an Ed25519 key: " + file.string()));
  }
  return key;
}

Result<std::string> rawPublicHex(EVP_PKEY* key) {
  unsigned char raw[32];
  size_t size = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != sizeof raw) {
    return fail(cryptoError("cannot read the public key"));
  }
  return toHex(std::string_view(reinterpret_cast<const char*>(raw), size));
}

}  // namespace

Result<Manifest> buildManifest(const fs::path& folder, const BuildOptions& options) {
  if (!validID(options.game)) {
    return fail(Error(ErrorKind::other,
                      "invalid game id \"" + validUtf8(options.game) + "\": 1 to 40 characters from a-z, 0-9 and -"));
  }
  // A text that is not UTF-8 would be signed as it is but written to JSON with replacement
  // characters, so the published manifest would never verify.
  const std::pair<const char*, const std::string*> texts[] = {{"version", &options.version},
                                                              {"launch", &options.launch},
                                                              {"notes", &options.notes},
                                                              {"base address", &options.baseUrl}};
  for (const auto& [name, value] : texts) {
    if (!isUtf8(*value)) return fail(Error(ErrorKind::other, std::string("the ") + name + " is not valid UTF-8"));
  }
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(Error(ErrorKind::other, "not a folder: " + folder.string()));

  std::string base = options.baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();

  Manifest manifest;
  manifest.GameID = options.game;
  manifest.Platform = kPlatform;
  manifest.Version = options.version;
  manifest.Launch = options.launch;
  manifest.Notes = options.notes;

  std::vector<char> buffer(kReadSize);
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return fail(fileError("cannot read folder", folder, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    std::string rel = path.lexically_relative(folder).generic_string();
    if (!isUtf8(rel)) {
      return fail(Error(ErrorKind::other, "a path is not valid UTF-8: " + validUtf8(rel)));
    }
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(fileError("cannot examine", path, ec.value()));
    if (fs::is_directory(status)) continue;
    File file;
    file.Path = rel;
    if (fs::is_symlink(status)) {
      // The launcher creates the link with exactly this target; nothing is downloaded for it.
      file.Link = fs::read_symlink(path, ec).string();
      if (ec) return fail(fileError("cannot read link", path, ec.value()));
      if (!isUtf8(file.Link)) {
        return fail(Error(ErrorKind::other, "the target of a link is not valid UTF-8: " + validUtf8(rel)));
      }
    } else if (fs::is_regular_file(status)) {
      auto content = readContent(path, buffer);
      if (!content) return fail(content.error());
      file.Size = content->size;
      file.SHA256 = content->sha256;
      file.Mode = content->mode;
      file.URL = base + "/" + file.SHA256;
      manifest.Size += file.Size;
    } else {
      return fail(Error(ErrorKind::other, "neither a file, a folder nor a link: " + rel));
    }
    manifest.Files.push_back(std::move(file));
  }
  if (ec) return fail(fileError("cannot read folder", folder, ec.value()));

  std::sort(manifest.Files.begin(), manifest.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return manifest;
}

Status signManifest(Manifest& manifest, const fs::path& privateKeyFile) {
  auto key = loadPrivateKey(privateKeyFile);
  if (!key) return fail(key.error());
  const std::string text = signedText(manifest);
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
  char encoded[4 * ((sizeof signature + 2) / 3) + 1];
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded), signature, sizeof signature);
  manifest.Signature = encoded;
  return {};
}

Status generateKey(const fs::path& privateKeyFile, std::string& publicHex) {
  openssl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return fail(cryptoError("cannot generate a key"));
  auto hex = rawPublicHex(key.get());
  if (!hex) return fail(hex.error());

  openssl::Bio mem(BIO_new(BIO_s_mem()));
  if (!mem || PEM_write_bio_PrivateKey(mem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail(cryptoError("cannot encode the key"));
  }
  char* pem = nullptr;
  long pemSize = BIO_get_mem_data(mem.get(), &pem);

  // O_EXCL: an existing key is never replaced, since the releases it signed would then be
  // unverifiable. The file is private to its owner from the moment it exists.
  UniqueFd fd(::open(privateKeyFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) {
    if (errno == EEXIST) return fail(Error(ErrorKind::other, "will not overwrite " + privateKeyFile.string()));
    return fail(fileError("cannot create", privateKeyFile, errno));
  }
  int err = 0;
  if (::fchmod(fd.get(), 0600) != 0) err = errno;
  if (err == 0 && !writeAll(fd.get(), pem, static_cast<size_t>(pemSize))) err = errno;
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  if (fd.close() != 0 && err == 0) err = errno;
  if (err != 0) {
    // A half-written key is useless and would block the next attempt.
    ::unlink(privateKeyFile.c_str());
    return fail(fileError("cannot write", privateKeyFile, err));
  }
  publicHex = *hex;
  return {};
}

Result<std::string> publicKeyHex(const fs::path& privateKeyFile) {
  auto key = loadPrivateKey(privateKeyFile);
  if (!key) return fail(key.error());
  return rawPublicHex(key->get());
}

}  // namespace quorvane
