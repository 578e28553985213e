// Runs one move of an installed game in a process of its own, for the crash tests: the test kills
// this process at a chosen moment and then lets the next start settle what it left.
//
//   move_driver --game ID --from DIR --to DIR [--die-at MOMENT]
//   move_driver --settle
//
// The game's folder is kept in the settings file of the configuration folder the environment
// names (APPDATA), as the launcher keeps it. MOMENT is a step of the move (journal, renamed,
// copied, recorded, switched, removing), at which the process kills itself (SIGKILL, no clean-up
// of any kind), or copying:BYTES, once that many bytes are copied. A copy that ends before the
// watching thread looks dies at "copied", a moment later, which the next start must take just as
// well. --settle settles every move a kill left, as the launcher's next start does, and prints
// "settled N".
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/utf8_path.h"
#include "engine/move.h"
#include "store/state.h"

using namespace quorvane;

namespace {

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

const char* stepName(MoveStep step) {
  switch (step) {
    case MoveStep::journal:
      return "journal";
    case MoveStep::renamed:
      return "renamed";
    case MoveStep::copied:
      return "copied";
    case MoveStep::recorded:
      return "recorded";
    case MoveStep::switched:
      return "switched";
    case MoveStep::removing:
      return "removing";
  }
  return "";
}

Status keepFolder(const std::string& game, const std::filesystem::path& folder) {
  Settings settings = loadSettings();
  settings.Dirs[game] = utf8FromPath(folder);
  return saveSettings(settings);
}

int settle() {
  int settled = 0;
  for (const MoveJournal& journal : unfinishedMoves()) {
    auto done =
        settleMove(journal, [&](const std::filesystem::path& folder) { return keepFolder(journal.Game, folder); });
    if (!done) {
      std::fprintf(stderr, "asentar %s: %s\n", journal.Game.c_str(), done.error().message().c_str());
      return 1;
    }
    ++settled;
  }
  std::printf("settled %d\n", settled);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--settle") return settle();
  std::string game, from, to, dieAt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--game")
      game = value;
    else if (key == "--from")
      from = value;
    else if (key == "--to")
      to = value;
    else if (key == "--die-at")
      dieAt = value;
  }
  if (game.empty() || from.empty() || to.empty()) {
    std::fprintf(stderr, "uso: move_driver --game ID --from DIR --to DIR [--die-at MOMENT] | --settle\n");
    return 2;
  }

  Task task(game);
  const bool copying = dieAt.starts_with("copying:");
  const int64_t bytes = copying ? std::atoll(dieAt.c_str() + 8) : -1;
  std::atomic<bool> finished{false};
  std::jthread monitor;
  if (copying) {
    monitor = std::jthread([&] {
      while (!finished.load()) {
        if (task.phase.load() == Phase::moving && task.done.load() >= bytes) die();
        std::this_thread::yield();
      }
    });
  }
  // One file at a time, so that a copy lasts long enough for the watching thread to see its bytes.
  MoveOptions options{.workers = 1, .watch = [&](MoveStep step) {
                        if (dieAt == stepName(step) || (copying && step == MoveStep::copied)) die();
                      }};
  auto moved = moveGame(
      Context::background(), task, game, from, to, [&] { return keepFolder(game, to); }, options);
  finished = true;
  if (!moved) {
    std::fprintf(stderr, "mover %s: %s\n", game.c_str(), moved.error().message().c_str());
    return 1;
  }
  std::printf("moved %lld\n", static_cast<long long>(task.done.load()));
  return 0;
}
