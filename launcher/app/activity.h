// What each game is doing in this program: its install, update or repair task, its running game,
// its pause mark and its removal, and the rules that decide what a new request may do meanwhile.
//
// The record has no lock of its own: the application object keeps it under its one lock. The
// rules are pure functions of a game's `GameActivity`, a plain value, so that the same rules can
// answer for what another program records about the game.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "engine/task.h"

namespace quorvane {

// One game's activity as plain values.
struct GameActivity {
  bool task = false;           // an install, update or repair is under way
  std::optional<int64_t> pid;  // the game runs: its process id
  bool paused = false;         // its task was paused, and nothing has since cleared the mark
  bool removing = false;       // its files are being removed
  bool operator==(const GameActivity&) const = default;
};

// What a player (or the hand-off) asks of a game.
enum class Request : uint8_t {
  task,       // install, update or repair
  play,       // start the game
  uninstall,  // remove its files
  restart,    // restart the launcher to apply its own update
};

// The answer to a request, given what the game is doing.
enum class Answer : uint8_t {
  go,        // it may start
  absorbed,  // a task already under way does what was asked
  running,   // refused: the game runs
  busy,      // refused: the game is being worked on
};

// The claim rules. `restart` is asked of every game: one that is not `go` holds the restart back.
[[nodiscard]] Answer answer(const GameActivity& game, Request request);

// Whether this program has a task or a removal of the game under way.
[[nodiscard]] bool working(const GameActivity& game);

// The error of a refused request, with its page code: "running" or "busy".
[[nodiscard]] Error refusal(Answer answer);

// The "failed" event's payload: the game whose work failed and the page's code of the failure.
[[nodiscard]] Json failedPayload(std::string_view game, std::string_view code);

class Activity {
 public:
  [[nodiscard]] GameActivity of(const std::string& id) const;
  [[nodiscard]] bool working(const std::string& id) const { return quorvane::working(of(id)); }
  // The game's running task; none when it has none.
  [[nodiscard]] std::shared_ptr<Task> task(const std::string& id) const;
  [[nodiscard]] std::vector<std::shared_ptr<Task>> tasks() const;
  [[nodiscard]] size_t taskCount() const;
  [[nodiscard]] size_t runningGames() const;
  // The answer to a restart to update: `go` unless a game holds it back.
  [[nodiscard]] Answer restart() const;

  // Records `task` for its game when the rules let it start; a recorded task clears the pause mark.
  [[nodiscard]] Answer claimTask(const std::shared_ptr<Task>& task);
  // The task ended (or never ran): its entry goes, unless another task has replaced it. A task that
  // ended by a cancel leaves the pause mark.
  void endTask(const std::shared_ptr<Task>& task, bool paused);

  // The check of a start; `started` records the process once it runs.
  [[nodiscard]] Answer mayPlay(const std::string& id) const;
  void started(const std::string& id, int64_t pid);
  void exited(const std::string& id);

  // Marks the removal when the rules let it start; it clears the pause mark.
  [[nodiscard]] Answer claimRemoval(const std::string& id);
  void removed(const std::string& id);

  // The player chose another folder: what was paused is no longer there to go on from.
  void clearPause(const std::string& id);

 private:
  struct Entry {
    std::shared_ptr<Task> task;
    std::optional<int64_t> pid;
    bool paused = false;
    bool removing = false;
  };
  Entry& entry(const std::string& id);
  // Drops the game's entry once it records nothing.
  void settle(const std::string& id);

  std::map<std::string, Entry> games_;
};

}  // namespace quorvane
