// The command line's exit statuses: one per class of failure, so that a script can tell what to
// do next (sign in again, wait and retry, free some disk) without reading the message.
#pragma once

#include <string>
#include <string_view>

#include "cli/messages.h"

namespace quorvane::cli {

enum class Exit : int {
  ok = 0,
  declined = 1,      // the person at the terminal answered no: nothing was done
  usage = 2,         // a wrong command line (as most programs answer)
  signedOut = 3,     // not signed in, or the session ended
  refused = 4,       // the sign-in was refused: wrong credentials, too many tries, suspended account
  unreachable = 5,   // no connection with the service, or the service failed
  notFound = 6,      // no such game for this system, not in the account, not installed
  busy = 7,          // another task (here or in the launcher) or the running game holds the game
  disk = 8,          // the game folder cannot be written, not enough space, --dir for an installed game
  verify = 9,        // a damaged file, a release without a valid signature, an invalid path in it
  cannotPlay = 10,   // the game server is down, the game did not start, the launcher is too old
  unstored = 11,     // signed in, but no credential store kept the session: the sign-in was undone
  interrupted = 130  // Ctrl-C (128 + SIGINT, as shells report it); the task paused and resumes later
};

// The class of a page error code; an unknown code is a failure of the service, as the page reads it.
[[nodiscard]] Exit exitFor(std::string_view code);

// The table for --help and the README, in `language`.
[[nodiscard]] std::string exitTable(Language language);

}  // namespace quorvane::cli
