// `quorvane status`: what is happening to a game in any program of the player, as text lines and
// as JSON for scripts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/json.h"
#include "cli/messages.h"
#include "store/progress_record.h"
#include "store/running_lock.h"

namespace quorvane::cli {

struct GameReport {
  GameView view;                          // the library's view, which already joins every program
  std::optional<RunningGame> running;     // the game runs
  std::optional<PublishedProgress> task;  // the task under way in another program
  int64_t installedSize = 0;              // bytes of the installed files; 0 when not installed
};

// Whether something is happening to the game: a task, a running game or a paused download.
[[nodiscard]] bool happening(const GameReport& report);

// The lines of one game: its state on the first, its installed version, folder and size after.
[[nodiscard]] std::string statusText(const GameReport& report, Language language);
// One line for the list of games that something is happening to.
[[nodiscard]] std::string statusLine(const GameReport& report, Language language);
// {"id", "name", "status", "installed", "dir", "size", "running": {"pid", "program"} or null,
//  "progress": {"phase", "done", "total", "speed", "eta", "program"} or null}
[[nodiscard]] Json statusJson(const GameReport& report);
[[nodiscard]] std::string statusJsonText(const std::vector<GameReport>& reports, bool one);

}  // namespace quorvane::cli
