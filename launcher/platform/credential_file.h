// A credential store in one plain file, readable and writable by its owner only (0600 where the
// system has permission bits). Never a default: only where the player asked for it, knowing that
// whoever can read the user's files can use the secret.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/platform.h"

namespace quorvane {

// The file holds one entry: a write replaces whatever entry it held, a removal of another
// (service, account) than the one it holds leaves it alone.
[[nodiscard]] std::unique_ptr<CredentialStore> credentialFileStore(std::filesystem::path file);

}  // namespace quorvane
