// What every program of the player can see of a game's activity, whichever program is behind it:
// the game's lock (a task or a removal under way), its running lock (the game runs) and the
// downloads staged in its folder (a paused install), read from the configuration folder and the
// game's folder. Together with this program's own record (activity.h) it makes the game's
// activity that the claim rules answer from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/activity.h"
#include "engine/task.h"
#include "store/progress_record.h"
#include "store/running_lock.h"

namespace quorvane {

struct SharedActivity {
  bool held = false;                   // some program holds the game's lock
  std::optional<RunningGame> running;  // the game runs
  bool staging = false;                // the game's folder has a staging folder
  int64_t staged = 0;                  // the bytes downloaded into it
  bool operator==(const SharedActivity& other) const {
    return held == other.held && running.has_value() == other.running.has_value() && staging == other.staging &&
           staged == other.staged;
  }
};

// Reads the locks of game `id` and the staging folder of its folder `dir`.
[[nodiscard]] SharedActivity sharedActivity(const std::string& id, const std::filesystem::path& dir);

// This program's record of a game joined with what every program sees. A held lock is a task
// under way (this program's own task holds it too); a running lock is a running game; a paused
// download is what is staged while nothing holds the lock (another program's pause), or this
// program's own pause mark.
[[nodiscard]] GameActivity joined(const GameActivity& own, const SharedActivity& shared);

// The staged bytes of the folder `dir`; 0 when it has none.
[[nodiscard]] int64_t stagedBytes(const std::filesystem::path& dir);

// Removes the staging folder of `dir`, and the game's folder with it when nothing was installed
// there: the bytes freed. Called with the game's lock held.
[[nodiscard]] Result<int64_t> discardStaged(const std::filesystem::path& dir);

// What a program that does not hold the game's lock may show of the holder's task: its published
// progress, while the lock is held.
[[nodiscard]] std::optional<PublishedProgress> othersProgress(const std::string& id);

// The published progress as the page's progress report, and the other way round.
[[nodiscard]] Progress progressOf(const std::string& id, const PublishedProgress& theirs);
[[nodiscard]] PublishedProgress publishedOf(const Progress& progress, const std::string& program);

}  // namespace quorvane
