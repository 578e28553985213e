// Whether a game runs, for every program of the player: the window, the web shell and the command
// line each start games, and each must refuse to replace or remove the files of a game that
// another one started, also once that other program has closed.
//
// On Linux a started game keeps a lock of its own: an open file description lock on a file of the
// lock folder, whose descriptor the game inherits. The kernel holds it for as long as the game, or
// anything it started that kept the descriptor, runs, and drops it when they end, crash or not, so
// nothing stale outlives them; a power cut leaves no lock at all. On Windows a lock dies with the
// process that took it, whatever handles the game inherits, so there the record alone answers: the
// process id with the process's creation time, which a later process reusing the id cannot match.
//
// Beside the lock, a small record (process id, starting program) written once the game runs, for
// `status` and `stop`; on Linux it is believed only while the lock is held.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// A game that runs, as its record tells.
struct RunningGame {
  int64_t pid = 0;      // 0 while the starter has not written the record yet
  std::string program;  // the file name of the program that started it
  int64_t started = 0;  // Windows: the process's creation time (FILETIME); 0 elsewhere
};
template <class V>
void describe(V& v, RunningGame& r) {
  v("pid", r.pid);
  v("program", r.program);
  v("started", r.started);
}

struct RunningFile;  // the open lock file (Linux); nothing on Windows

class RunningLock {
 public:
  RunningLock();  // holds nothing
  ~RunningLock();
  RunningLock(RunningLock&&) noexcept;
  RunningLock& operator=(RunningLock&&) noexcept;
  RunningLock(const RunningLock&) = delete;
  RunningLock& operator=(const RunningLock&) = delete;

  // Taken with the game's lock held, before the game starts: "busy" while the game runs. A lock
  // folder that cannot be written is logged and answered with a lock that holds nothing, as the
  // game's lock does.
  [[nodiscard]] static Result<RunningLock> take(const std::string& id);

  // The descriptor the game must inherit to keep the lock (Linux); -1 when there is none.
  [[nodiscard]] int descriptor() const;
  // Records the started game; a failure is logged (the lock alone still refuses what it must).
  void record(int64_t pid, std::string_view program) const;

 private:
  RunningLock(std::string id, std::unique_ptr<RunningFile> file);
  std::string id_;
  std::unique_ptr<RunningFile> file_;
};

// The game `id` runs: its record (pid 0 when the record is missing or not yet written); none
// when it does not run.
[[nodiscard]] std::optional<RunningGame> runningGame(const std::string& id);

}  // namespace quorvane
