// The per-game lock shared by every program that installs, repairs or uninstalls games: the
// window and the command line run the same tasks on the same folders, and two of them writing one
// game folder at once would leave it as neither release.
//
// A lock on a file of the launcher's configuration folder, held for the task's life: flock on
// Linux, LockFileEx on Windows. The system drops it when its holder closes the file or ends, so a
// crash never leaves a stale lock behind. Two opens of one lock file conflict even inside one
// process.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quorvane {

struct LockFile;  // an open lock file, in each system's form (game_lock.cpp)

class GameLock {
 public:
  GameLock();  // holds nothing
  ~GameLock();
  GameLock(GameLock&&) noexcept;
  GameLock& operator=(GameLock&&) noexcept;
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;

  // Takes the lock of game `id` without waiting: the page's code "busy" when another holder has
  // it, "not_found" for an id that cannot be a game's. A lock file that cannot be made (no
  // configuration folder, a read-only one) is logged and answered with a lock that holds nothing:
  // the launcher worked before the lock existed, and one program alone still works.
  [[nodiscard]] static Result<GameLock> take(const std::string& id);

  [[nodiscard]] bool held() const { return held_ != nullptr; }

 private:
  explicit GameLock(std::unique_ptr<LockFile> held);
  std::unique_ptr<LockFile> held_;
};

}  // namespace quorvane
