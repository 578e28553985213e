// Release manifests: the canonical text their signature covers and the rules of its check. The
// Ed25519 verification itself is each system's: signature_openssl.cpp (Linux) and
// signature_gcrypt.cpp (Windows).
#include "records/signature.h"

#include <cstdio>
#include <optional>

#include "base/build_config.h"

namespace quorvane {
namespace {

// Backslash first, so that an escaped tab or line feed can never be read back as a field break
// and a field holding a backslash and an "n" stays distinct from one holding a real line feed.
void appendEscaped(std::string& out, std::string_view field) {
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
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

std::string octal(uint32_t value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", value);
  return buf;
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
  for (const File& file : manifest.Files) {
    appendLine(out, {file.Path, std::to_string(file.Size), file.SHA256, octal(file.Mode), file.Link});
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
