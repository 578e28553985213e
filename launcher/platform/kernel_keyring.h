// The kernel's key retention service (keyutils) as a credential store: the session of a command
// line with no Secret Service to reach (a server, an SSH session). Entries go into the user's
// persistent keyring, which outlives the login session that made them and is forgotten by the
// kernel after a few days without use (/proc/sys/kernel/keys/persistent_keyring_expiry); only
// processes of the same user can reach it. Linux only.
#pragma once

#include <memory>
#include <string>

#include "platform/platform.h"

namespace quorvane {

// Entries are named after (service, account) and `scope`, the configuration folder they belong
// to, so that launchers run with folders of their own (a trial, the tests) never read or replace
// the player's session.
[[nodiscard]] std::unique_ptr<CredentialStore> kernelKeyringStore(std::string scope);

}  // namespace quorvane
