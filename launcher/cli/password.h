// What "login" reads from the person at the terminal: the e-mail when it was not given, and the
// password, never echoed; or the password alone from standard input (--password-stdin).
#pragma once

#include <expected>
#include <string>

#include "cli/messages.h"

namespace quorvane::cli {

struct SignIn {
  std::string email;
  std::string password;
};

// Reads what is missing of the sign-in. Called before any thread starts: while the password is
// read with echo off, Ctrl-C puts the terminal back before it ends the program. A failure is the
// reason, for standard error, in `language`.
[[nodiscard]] std::expected<SignIn, std::string> readSignIn(std::string email, bool passwordFromStdin,
                                                            Language language);

}  // namespace quorvane::cli
