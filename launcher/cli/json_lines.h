// What --json writes while a task runs, for scripts that follow an install, update or repair: one
// JSON object per line for each step of the progress, then one line with how the game's task
// ended. The shape is in the help of those commands and in the README; scripts depend on it.
#pragma once

#include <string>

#include "cli/exit_codes.h"
#include "engine/task.h"

namespace quorvane::cli {

// {"game","phase","done","total","speed","eta"}: speed in whole bytes per second, 0 while not
// known; eta in seconds, null while not known (the page shows no time left then either).
[[nodiscard]] std::string progressLine(const Progress& p);

// How one game's task ended.
struct Outcome {
  std::string game;  // empty for a failure that is no game's (no session, no connection)
  Exit status = Exit::ok;
  std::string code;     // failed: the page's error code
  std::string message;  // failed: the message standard error shows
  std::string version;  // done: the version now installed
  std::string dir;      // done: the game's folder
};

// {"game","outcome","status",...}: "done" with version and dir, "paused" (Ctrl-C), or "failed"
// with code and message.
[[nodiscard]] std::string outcomeLine(const Outcome& outcome);

}  // namespace quorvane::cli
