// Release manifests: the canonical text their signature covers and the rules of its check. The
// Ed25519 verification itself is each system's: signature_openssl.cpp (Linux) and
// signature_gcrypt.cpp (Windows).
#include "records/signature.h"

#include <array>
#include <charconv>
#include <optional>

#include "base/build_config.h"

namespace quorvane {
namespace {

// Backslash first, so that an escaped tab or line feed can never be read back as a field break
// and a field holding a backslash and an "n" stays distinct from one holding a real line feed.
// The runs between escapes go in whole: a manifest's text holds a hundred thousand paths.
void appendEscaped(std::string& out, std::string_view field) {
  size_t run = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c != '\\' && c != '\t' && c != '\n') continue;
    out.append(field.substr(run, i - run));
    out += c == '\\' ? "\\\\" : c == '\t' ? "\\t" : "\\n";
    run = i + 1;
  }
  out.append(field.substr(run));
}

void appendLine(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (std::string_view field : fields) {
    if (!first) out += '\t';
    first = false;
    appendEscaped(out, field);
  }
  out += '\n';
}

// A number's digits in a buffer of the caller's, in the given base.
template <class T>
std::string_view digits(std::array<char, 24>& buf, T value, int base) {
  auto end = std::to_chars(buf.data(), buf.data() + buf.size(), value, base).ptr;
  return std::string_view(buf.data(), static_cast<size_t>(end - buf.data()));
}

std::vector<std::string> splitKeys(std::string_view list) {
  std::vector<std::string> keys;
  while (!list.empty()) {
    size_t comma = list.find(',');
    keys.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return keys;
}

}  // namespace

std::string signedText(const Manifest& manifest) {
  // Sized before it is written: grown by doubling, the text of a hundred thousand files (11 MB)
  // would peak at twice that while the last growth copies it. Escapes may still grow it.
  size_t size = 64 + manifest.GameID.size() + manifest.Platform.size() + manifest.Version.size() +
                manifest.Launch.size() + manifest.Notes.size();
  for (const File& file : manifest.Files) size += file.Path.size() + file.SHA256.size() + file.Link.size() + 36;
  std::string out;
  out.reserve(size);
  appendLine(out, {"quorvane-release-v1"});
  appendLine(out, {manifest.GameID, manifest.Platform, manifest.Version, manifest.Launch});
  appendLine(out, {manifest.Notes});
  std::array<char, 24> sizeDigits, modeDigits;
  for (const File& file : manifest.Files) {
    appendLine(
        out, {file.Path, digits(sizeDigits, file.Size, 10), file.SHA256, digits(modeDigits, file.Mode, 8), file.Link});
  }
  return out;
}

std::vector<std::string> releaseKeys() {
  return splitKeys(kReleaseKeys);
}

Status checkSigned(const Manifest& manifest, const std::string& gameID) {
  return checkSignedWith(manifest, gameID, releaseKeys());
}

Status checkSignedWith(const Manifest& manifest, const std::string& gameID,
                       const std::vector<std::string>& publicKeys) {
  if (manifest.GameID != gameID || manifest.Platform != kPlatform) return fail(unsignedError());
  std::optional<std::string> signature = decodeBase64(manifest.Signature);
  if (!signature || signature->size() != 64) return fail(unsignedError());
  const std::string text = signedText(manifest);
  for (const std::string& hex : publicKeys) {
    std::optional<std::string> key = decodeHex(hex);
    if (!key || key->size() != 32) continue;  // not a key: as if absent
    if (verifyEd25519(*key, text, *signature)) return {};
  }
  return fail(unsignedError());
}

}  // namespace quorvane
