// The commands themselves, over one application object with the launcher's settings, session
// (the system's credential store) and game folders, so that what one does the other sees.
#pragma once

#include <signal.h>

#include <optional>

#include "cli/arguments.h"
#include "cli/exit_codes.h"
#include "cli/password.h"

namespace quorvane::cli {

// Runs the command read from the command line (`signIn` for "login"), with `signals` blocked in
// every thread; answers its exit status.
[[nodiscard]] Exit runCommand(const Arguments& args, const std::optional<SignIn>& signIn, const sigset_t& signals,
                              Language language);

}  // namespace quorvane::cli
