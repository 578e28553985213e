// What this program's downloads do, from the player's download settings and whether a game runs
// (started by any program of the player: the shared running locks): the budget of every download
// together, the priority of the install work, and whether the tasks step out of the way until the
// last game ends.
#pragma once

#include "engine/work_priority.h"
#include "store/state.h"

namespace quorvane {

struct DownloadMode {
  double rate = 0;  // bytes per second for every download together; 0: no limit
  WorkPriority priority = WorkPriority::normal;
  bool hold = false;  // this program's tasks pause, and take up again when the last game ends
  bool operator==(const DownloadMode&) const = default;
};

// While a game runs the install work steps aside whatever the choice, so that the game keeps the
// disk; "limit" takes the lower of the two limits, as a limit while playing above the everyday one
// would be no limit while playing.
[[nodiscard]] DownloadMode downloadMode(const Settings& settings, bool gameRuns);

}  // namespace quorvane
