// Values fixed when the launcher is built (see CMakeLists.txt).
#pragma once

namespace quorvane {
// The launcher's version text ("dev" marks a development build).
extern const char* const kVersion;
// Comma-separated 64-digit hex Ed25519 public keys trusted for release manifests.
extern const char* const kReleaseKeys;
}  // namespace quorvane
