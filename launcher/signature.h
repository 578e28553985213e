// Release manifests are accepted only when signed by a trusted release key.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "server.h"

namespace quorvane {

// The canonical text that a release signature covers.
[[nodiscard]] std::string signedText(const Manifest& manifest);

// Accepts a manifest for `gameID` on this platform signed by one of the build's release keys;
// fails with the "unsigned" error otherwise.
[[nodiscard]] Status checkSigned(const Manifest& manifest, const std::string& gameID);
// The same check against an explicit list of 32-byte public keys (tests, the release tool).
[[nodiscard]] Status checkSignedWith(const Manifest& manifest, const std::string& gameID,
                                     const std::vector<std::string>& publicKeys);

}  // namespace quorvane
