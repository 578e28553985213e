// The service side of release signing: building a manifest from a release folder, signing it
// with the release key, and managing that key. Used by quorvane-release and the devservice.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "records/records.h"

namespace quorvane {

// What a manifest says besides its files; the platform is always "windows".
struct BuildOptions {
  std::string game, version, launch, notes, baseUrl;
};

// A manifest for every regular file under `folder`: "/"-separated relative paths, size, SHA-256
// and permission bits; symbolic links become link entries with their target; two files may share
// one content. Each file's "url" is baseUrl + "/" + its digest. Files are sorted by path; the
// manifest's "size" is the sum of the file sizes. The result is unsigned.
// Fails when the folder cannot be read, a name is not valid UTF-8, or the game id fails validID.
[[nodiscard]] Result<Manifest> buildManifest(const std::filesystem::path& folder, const BuildOptions& options);

// Sets the manifest's "signature" with the Ed25519 key in `privateKeyFile` (PEM, PKCS#8).
[[nodiscard]] Status signManifest(Manifest& manifest, const std::filesystem::path& privateKeyFile);

// Writes a fresh Ed25519 private key to `privateKeyFile` (PEM, PKCS#8, permission bits 0600) and
// returns its public half as 64 lower-case hex digits. Never overwrites an existing file.
[[nodiscard]] Status generateKey(const std::filesystem::path& privateKeyFile, std::string& publicHex);

// The public half of the private key in `privateKeyFile`, as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> publicKeyHex(const std::filesystem::path& privateKeyFile);

}  // namespace quorvane
