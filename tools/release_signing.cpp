// Building, signing and key handling for release manifests, on the service's side.
#include "release_signing.h"

#include <algorithm>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "base/utf8_path.h"
#include "records/ids.h"
#include "records/signature.h"
#include "release_system.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Turns a release folder into a manifest, signs manifests and manages the key, leaving file
// reading and cryptography to the functions in quorvane::release. buildManifest checks the texts,
// walks the folder, makes an entry per file or link and sorts the entries. signManifest then signs
// the text that signedText derives from the manifest as it stands, so whatever that text covers
// must be final by then. Failures come back as errors, and a partly built manifest is never
// returned.
constexpr size_t kReadSize = 1 << 20;  // hashing reads 1 MiB at a time

Error fileError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return Error(ErrorKind::other, what + " " + utf8FromPath(path) + ": " + ec.message());
}

// validUtf8 replaces what is malformed, so a text that comes back unchanged was valid.
bool isUtf8(const std::string& text) {
  return validUtf8(text) == text;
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
  if (!fs::is_directory(folder, ec)) return fail(Error(ErrorKind::other, "not a folder: " + utf8FromPath(folder)));

  // Trailing slashes are dropped so that joining with "/" and a digest gives exactly one slash.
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
  if (ec) return fail(fileError("cannot read folder", folder, ec));
  // A failed increment turns the iterator into the end iterator, so the loop simply stops. The
  // test of ec after the loop is what tells that from a complete walk; without it a partial
  // listing would pass as a whole release.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    // Works on the path's text alone: "rel/bin/app" against "rel" gives "bin/app", and no link is
    // resolved.
    std::string rel = utf8GenericPath(path.lexically_relative(folder));
    if (!isUtf8(rel)) {
      return fail(Error(ErrorKind::other, "a path is not valid UTF-8: " + validUtf8(rel)));
    }
    // Examines the link itself, not its target, so a link to a folder becomes a link entry. The
    // iterator does not descend into such links by default either.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(fileError("cannot examine", path, ec));
    // Folders get no entry of their own, so an empty one leaves no trace in the manifest.
    if (fs::is_directory(status)) continue;
    File file;
    file.Path = rel;
    if (fs::is_symlink(status)) {
      // The launcher creates the link with exactly this target; nothing is downloaded for it.
      file.Link = utf8FromPath(fs::read_symlink(path, ec));
      if (ec) return fail(fileError("cannot read link", path, ec));
      if (!isUtf8(file.Link)) {
        return fail(Error(ErrorKind::other, "the target of a link is not valid UTF-8: " + validUtf8(rel)));
      }
    } else if (fs::is_regular_file(status)) {
      auto content = release::readContent(path, buffer);
      if (!content) return fail(content.error());
      file.Size = content->size;
      file.SHA256 = content->sha256;
      file.Mode = content->mode;
      file.URL = base + "/" + file.SHA256;
      // Counts each file, even when contents are shared: two identical files of 100 bytes add 200.
      // Links add nothing.
      manifest.Size += file.Size;
    } else {
      return fail(Error(ErrorKind::other, "neither a file, a folder nor a link: " + rel));
    }
    manifest.Files.push_back(std::move(file));
  }
  if (ec) return fail(fileError("cannot read folder", folder, ec));

  // The order of a directory walk is unspecified; sorting makes it depend on the paths alone. The
  // comparison is by bytes, so "B" comes before "a".
  std::sort(manifest.Files.begin(), manifest.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });
  return manifest;
}

Status signManifest(Manifest& manifest, const fs::path& privateKeyFile) {
  auto signature = release::sign(privateKeyFile, signedText(manifest));
  if (!signature) return fail(signature.error());
  // The signature is raw bytes, which JSON text cannot hold, hence base64. On failure the manifest
  // keeps the signature it had.
  manifest.Signature = encodeBase64(*signature);
  return {};
}

Status generateKey(const fs::path& privateKeyFile, std::string& publicHex) {
  auto key = release::newKey();
  if (!key) return fail(key.error());
  if (auto written = release::writeNewPrivateFile(privateKeyFile, key->pem); !written) return written;
  // Set only once the file is written, so a caller never receives the public half of a key that
  // was not kept.
  publicHex = key->publicHex;
  return {};
}

Result<std::string> publicKeyHex(const fs::path& privateKeyFile) {
  return release::publicHex(privateKeyFile);
}

}  // namespace quorvane
