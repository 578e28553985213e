/*
 * Reads the traces a game's activity leaves on disk and in its locks, and merges them with this
 * program's own record. sharedActivity gathers them one after another, so its result can mix
 * moments; joined then works on that snapshot alone.
 */
#include "app/shared_activity.h"

#include <system_error>

#include "engine/files.h"
#include "engine/install.h"
#include "store/game_lock.h"
#include "store/state.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

fs::path stagingFolder(const fs::path& dir) {
  return dir / kStateFolder / kStagingFolder;
}

}  // namespace

int64_t stagedBytes(const fs::path& dir) {
  int64_t bytes = 0;
  std::error_code ec;
  // The constructor and increment both report through ec: a missing folder gives 0, and an error
  // midway ends the loop with the sum so far.
  for (fs::directory_iterator it(stagingFolder(dir), ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so that one entry whose size can't be read is skipped without ending the
    // loop.
    std::error_code sizeEc;
    const uintmax_t size = it->file_size(sizeEc);
    if (!sizeEc && it->path().extension() == kStagingSuffix) bytes += static_cast<int64_t>(size);
  }
  return bytes;
}

Result<int64_t> discardStaged(const fs::path& dir) {
  // Measured before the removal, which leaves nothing to count.
  const int64_t bytes = stagedBytes(dir);
  std::error_code ec;
  fs::remove_all(stagingFolder(dir), ec);
  if (ec) return fail(diskError());
  // With a version installed, only the staging folder goes.
  if (installedVersion(dir).empty()) {
    // An install that never finished leaves only its state folder: the folder goes as uninstall's.
    if (auto removed = uninstall(dir); !removed) return fail(removed.error());
  }
  return bytes;
}

SharedActivity sharedActivity(const std::string& id, const fs::path& dir) {
  SharedActivity shared;
  shared.held = GameLock::taken(id);
  shared.running = runningGame(id);
  std::error_code ec;
  shared.staging = fs::is_directory(stagingFolder(dir), ec);
  if (shared.staging) shared.staged = stagedBytes(dir);
  return shared;
}

GameActivity joined(const GameActivity& own, const SharedActivity& shared) {
  GameActivity game = own;
  game.task = own.task || shared.held;
  // This program's own pid wins over the one in the running lock.
  if (!game.pid && shared.running) game.pid = shared.running->pid;
  // A held lock overrides both signs of a pause: with 500 bytes staged the game is paused while
  // the lock is free, and a task once it is taken.
  game.paused = !shared.held && (own.paused || shared.staged > 0);
  return game;
}

std::optional<PublishedProgress> othersProgress(const std::string& id) {
  auto progress = publishedProgress(id);
  // A record that no holder vouches for is what a crash or a power cut left.
  if (!progress || !GameLock::taken(id)) return std::nullopt;
  return progress;
}

}  // namespace quorvane

namespace quorvane {

Progress progressOf(const std::string& id, const PublishedProgress& theirs) {
  return {.Game = id,
          .Phase = theirs.Phase,
          .Done = theirs.Done,
          .Total = theirs.Total,
          .Speed = static_cast<double>(theirs.Speed),
          .ETA = theirs.ETA,
          .Paused = false};
}

// The record holds whole bytes per second: a speed of 1536.7 is published as 1536.
PublishedProgress publishedOf(const Progress& progress, const std::string& program) {
  return {.Phase = progress.Phase,
          .Done = progress.Done,
          .Total = progress.Total,
          .Speed = static_cast<int64_t>(progress.Speed),
          .ETA = progress.ETA,
          .Program = program};
}

}  // namespace quorvane
