// The per-game lock shared by every program that installs, repairs or uninstalls games: the
// window and the command line run the same tasks on the same folders, and two of them writing one
// game folder at once would leave it as neither release.
//
// A lock on a file of the launcher's configuration folder, held for the task's life: an open file
// description lock (F_OFD_SETLK) on Linux, LockFileEx on Windows. The system drops it when its
// holder closes the file or ends, so a crash never leaves a stale lock behind. Two opens of one
// lock file conflict even inside one process.
//
// Other programs ask whether a game is being worked on (to draw it busy) without taking the lock:
// a probe that took it, even for a moment, would make a holder's take fail in that moment. On
// Linux F_OFD_GETLK asks without taking; on Windows, which has no such question, a holder locks a
// second byte after the first and a probe takes that byte shared for an instant: a holder waits
// that instant out, and only the first byte ever answers a taker "busy".
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/error.h"

namespace quorvane {

struct LockFile;  // an open lock file, in each system's form (game_lock.cpp)

// The folder of the game locks and of what their holders publish beside them, inside the
// configuration folder: the one folder that the window and the command line of one user share.
[[nodiscard]] std::filesystem::path lockFolder();

class GameLock {
 public:
  GameLock();  // holds nothing
  ~GameLock();
  GameLock(GameLock&&) noexcept;
  GameLock& operator=(GameLock&&) noexcept;
  GameLock(const GameLock&) = delete;
  GameLock& operator=(const GameLock&) = delete;

  // Takes the lock of game `id` without waiting: the page's code "busy" when another holder has
  // it or the lock file cannot be opened and locked (a folder or a link in its place), "disk"
  // when the lock's folder cannot be made or written, "not_found" for an id that cannot be a
  // game's. Never a lock that holds nothing: a task without the lock could run beside another.
  [[nodiscard]] static Result<GameLock> take(const std::string& id);

  [[nodiscard]] bool held() const { return held_ != nullptr; }

  // Whether any holder, in this program or another, has the lock of game `id` now.
  [[nodiscard]] static bool taken(const std::string& id);

 private:
  explicit GameLock(std::unique_ptr<LockFile> held);
  std::unique_ptr<LockFile> held_;
};

}  // namespace quorvane
