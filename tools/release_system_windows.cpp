// The release tool on Windows: files through the system's UTF-16 calls, the key through libgcrypt
// (Debian ships no mingw OpenSSL). Keys are the same PEM (PKCS#8, RFC 8410) files as on Linux.
#include "base/win32.h"
// base/win32.h first: bcrypt.h and sddl.h use the types of windows.h.
#include <bcrypt.h>
#include <sddl.h>

#include <climits>

#include "base/digest.h"
#include "base/file_io.h"
#include "base/utf8_path.h"
#include "records/signature_gcrypt.h"
#include "release_system.h"

namespace quorvane::release {
namespace fs = std::filesystem;

namespace {

// Every PKCS#8 Ed25519 key starts with these 16 bytes (version 0, algorithm 1.3.101.112, the
// seed as an octet string inside an octet string), followed by the 32-byte seed.
constexpr std::string_view kPkcs8Prefix("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16);
constexpr std::string_view kPemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kPemEnd = "-----END PRIVATE KEY-----";

Error cryptoError(const std::string& what, gcry_error_t code) {
  return Error(ErrorKind::other, what + ": " + gcry_strerror(code));
}

// The 32-byte seed of the Ed25519 key in a PEM file.
Result<std::string> loadSeed(const fs::path& file) {
  const std::string shown = utf8FromPath(file);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail(Error(ErrorKind::other, "no private key file at " + shown));
  std::optional<std::string> text = readWhole(file);
  if (!text) return fail(Error(ErrorKind::other, "cannot read the private key file " + shown));
  const size_t begin = text->find(kPemBegin), end = text->find(kPemEnd);
  if (begin == std::string::npos || end == std::string::npos || end < begin) {
    return fail(Error(ErrorKind::other, "not a PEM private key: " + shown));
  }
  std::string body;
  for (char c : std::string_view(*text).substr(begin + kPemBegin.size(), end - begin - kPemBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  const std::optional<std::string> der = decodeBase64(body);
  if (!der) return fail(Error(ErrorKind::other, "not a PEM private key: " + shown));
  if (der->size() != kPkcs8Prefix.size() + 32 || !der->starts_with(kPkcs8Prefix)) {
    return fail(Error(ErrorKind::other, "not an Ed25519 key: " + shown));
  }
  return der->substr(kPkcs8Prefix.size());
}

// The public key of a seed: "q@eddsa" is the point in RFC 8032's 32-byte encoding, which
// libgcrypt computes from d.
Result<std::string> publicOfSeed(std::string_view seed) {
  if (!gcrypt::ready()) return fail(Error(ErrorKind::other, "libgcrypt is older than its headers"));
  gcry_sexp_t param = nullptr;
  gcry_error_t code = gcry_sexp_build(&param, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                                      static_cast<int>(seed.size()), seed.data());
  gcrypt::Sexp paramOwner(param);
  gcry_ctx_t ctx = nullptr;
  if (code == 0) code = gcry_mpi_ec_new(&ctx, param, nullptr);
  gcrypt::Ctx ctxOwner(ctx);
  if (code != 0) return fail(cryptoError("cannot read the public key", code));
  gcrypt::Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1));
  unsigned int bits = 0;
  const void* raw = q ? gcry_mpi_get_opaque(q.get(), &bits) : nullptr;
  if (raw == nullptr || bits != 256) return fail(Error(ErrorKind::other, "cannot read the public key"));
  return std::string(static_cast<const char*>(raw), 32);
}

// One half (r or s) of a signature value, 32 bytes; libgcrypt may leave out leading zeros.
std::string signatureHalf(gcry_sexp_t signature, const char* name) {
  gcrypt::Sexp token(gcry_sexp_find_token(signature, name, 0));
  size_t size = 0;
  const char* bytes = token ? gcry_sexp_nth_data(token.get(), 1, &size) : nullptr;
  if (bytes == nullptr || size > 32) return {};
  return std::string(32 - size, '\0') + std::string(bytes, size);
}

// The file's bits as a manifest carries them. Windows keeps none: a program is marked executable
// by its name, as the launcher's own rule (".exe" in any letter case) reads it.
uint32_t modeOf(const fs::path& path) {
  std::wstring name = path.filename().native();
  const bool program =
      name.size() >= 4 && CompareStringOrdinal(name.c_str() + name.size() - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL;
  return program ? 0755 : 0644;
}

}  // namespace

Result<Content> readContent(const fs::path& path, std::vector<char>& buffer) {
  const std::string shown = utf8FromPath(path);
  // The link itself, never what it points to (as O_NOFOLLOW on Linux).
  Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(windowsError("cannot open " + shown, GetLastError()));
  Sha256 digest;
  Content content;
  content.mode = modeOf(path);
  const auto chunk = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer.data(), chunk, &got, nullptr)) {
      return fail(windowsError("cannot read " + shown, GetLastError()));
    }
    if (got == 0) break;
    digest.update(buffer.data(), got);
    content.size += got;
  }
  content.sha256 = digest.hex();
  return content;
}

Result<std::string> sign(const fs::path& keyFile, std::string_view text) {
  auto seed = loadSeed(keyFile);
  if (!seed) return fail(seed.error());
  auto pub = publicOfSeed(*seed);
  if (!pub) return fail(pub.error());
  if (text.size() > static_cast<size_t>(INT_MAX)) return fail(Error(ErrorKind::other, "cannot sign: text too long"));
  gcry_sexp_t key = nullptr, data = nullptr, signature = nullptr;
  gcry_error_t code = gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))", 32,
                                      pub->data(), 32, seed->data());
  gcrypt::Sexp keyOwner(key);
  // Pure Ed25519 (RFC 8032): SHA-512 over the whole text, no prehash.
  if (code == 0) {
    code = gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                           static_cast<int>(text.size()), text.data());
  }
  gcrypt::Sexp dataOwner(data);
  if (code == 0) code = gcry_pk_sign(&signature, data, key);
  gcrypt::Sexp signatureOwner(signature);
  if (code != 0) return fail(cryptoError("cannot sign", code));
  std::string out = signatureHalf(signature, "r") + signatureHalf(signature, "s");
  if (out.size() != 64) return fail(Error(ErrorKind::other, "cannot sign: unexpected signature"));
  return out;
}

Result<std::string> publicHex(const fs::path& keyFile) {
  auto seed = loadSeed(keyFile);
  if (!seed) return fail(seed.error());
  auto pub = publicOfSeed(*seed);
  if (!pub) return fail(pub.error());
  return toHex(*pub);
}

Result<NewKey> newKey() {
  if (!gcrypt::ready()) return fail(Error(ErrorKind::other, "libgcrypt is older than its headers"));
  // The seed straight from the system's generator. libgcrypt's own gatherer polls the disks'
  // statistics besides, prints a notice when they are off, and can take seconds doing so.
  std::string seed(32, '\0');
  const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(seed.data()),
                                          static_cast<ULONG>(seed.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (!BCRYPT_SUCCESS(status)) return fail(Error(ErrorKind::other, "cannot generate a key: no random bytes"));
  auto pub = publicOfSeed(seed);
  if (!pub) return fail(pub.error());
  // 48 bytes of DER are exactly one 64-character line of Base64, as OpenSSL writes the key.
  std::string pem = std::string(kPemBegin) + "\n" + encodeBase64(std::string(kPkcs8Prefix) + seed) + "\n" +
                    std::string(kPemEnd) + "\n";
  return NewKey{std::move(pem), toHex(*pub)};
}

Status writeNewPrivateFile(const fs::path& path, std::string_view bytes) {
  const std::string shown = utf8FromPath(path);
  // The file is private to its owner from the moment it exists: a protected access list that
  // grants the owner everything and nobody else anything (none inherited from the folder).
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return fail(windowsError("cannot create " + shown, GetLastError()));
  }
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // CREATE_NEW: an existing key is never replaced, since the releases it signed would then be
  // unverifiable. It fails on a link of that name too.
  HANDLE raw = CreateFileW(path.c_str(), GENERIC_WRITE, 0, &security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD openError = GetLastError();
  LocalFree(descriptor);
  if (raw == INVALID_HANDLE_VALUE) {
    if (openError == ERROR_FILE_EXISTS || openError == ERROR_ALREADY_EXISTS) {
      return fail(Error(ErrorKind::other, "will not overwrite " + shown));
    }
    return fail(windowsError("cannot create " + shown, openError));
  }
  DWORD failure = 0;
  {
    Handle file(raw);
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size()) {
      failure = GetLastError();
    } else if (!FlushFileBuffers(file.get())) {
      failure = GetLastError();
    }
  }
  if (failure != 0) {
    // A half-written key is useless and would block the next attempt.
    DeleteFileW(path.c_str());
    return fail(windowsError("cannot write " + shown, failure));
  }
  return {};
}

}  // namespace quorvane::release
