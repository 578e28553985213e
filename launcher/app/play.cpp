// Playing a game: the checks before the start, the one-time ticket, the game's command line and
// the wait for its exit.
#include "app/play.h"

#include <algorithm>
#include <memory>

#include "app/app.h"
#include "base/log.h"
#include "engine/files.h"
#include "platform/platform.h"
#include "store/game_lock.h"
#include "store/running_lock.h"

namespace quorvane {
namespace fs = std::filesystem;

GameCommand gameCommand(const fs::path& folder, const std::string& launch, const std::vector<std::string>& args) {
  // Read as UTF-8 on every system, never through Windows' ANSI code page.
  std::u8string relative(launch.begin(), launch.end());
#ifdef _WIN32
  std::replace(relative.begin(), relative.end(), u8'/', u8'\\');
#endif
  // Joined as text: a launch path that begins with a separator still names a file in the folder.
  GameCommand command{folder / fs::path(relative).relative_path(), {}, folder};
  if (!args.empty()) {
    command.args.push_back("--");
    command.args.insert(command.args.end(), args.begin(), args.end());
  }
  return command;
}

Status App::Play(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(Error::coded(PageCode::not_found));
  const fs::path dir = dirFor(g->ID, g->Name);
  const Installed installed = loadInstalled(dir);
  if (installed.Version.empty() || installed.Launch.empty()) return fail(Error::coded(PageCode::not_installed));
  // The record's path passes the checks of every path of a release before anything is started:
  // outside the folder or through a link it would start whatever lies there.
  auto launch = launchPath(dir, installed.Launch);
  if (!launch) {
    logf("jugar %s: %s", id.c_str(), launch.error().message().c_str());
    return fail(Error::coded(PageCode::launch));
  }
  if (auto up = serverUp(*g); !up) return fail(up.error());
  const std::vector<std::string> args = launcherArgs();

  // Another program (the command line) installing or removing the game holds its lock: the game
  // must not start from files being replaced. Held through the start, so none begins meanwhile.
  ++plays_;
  ++playing_;
  struct Ended {
    std::atomic<int>& playing;
    ~Ended() { --playing; }
  } leaving{playing_};
  auto held = GameLock::take(id);
  if (!held) return fail(held.error());
  // The game keeps its own lock for as long as it runs, so that every program, this one closed or
  // not, refuses a second start and any task on its files meanwhile.
  auto running = RunningLock::take(id);
  if (!running) return fail(running.error());
  // The checks, the start and its record in one hold of mu_: two Play calls for one game start it
  // once, and no task starts for it in between.
  Result<Process> started;
  {
    std::lock_guard lock(mu_);
    if (Answer claim = activity_.mayPlay(id); claim != Answer::go) return fail(refusal(claim));
    if (self_.Required) return fail(Error::coded(PageCode::launcher_old));
    const GameCommand command = gameCommand(dir, *launch, args);
    started = startProcess(command.program, command.args, command.workingDir, running->descriptor());
    if (started) activity_.started(id, started->pid());
  }
  if (!started) {
    logf("jugar %s: %s", id.c_str(), started.error().message().c_str());
    return fail(Error::coded(PageCode::launch));
  }
  running->record(started->pid(), program_);
  emit("library");

  startBackground([this, id, process = std::move(*started)]() mutable {
    // The launcher is closing: the game goes on running, and nobody is left to tell.
    if (auto ended = process.wait(ctx_); !ended && isCancellation(ended.error())) return;
    gameExited(id);
  });
  return {};
}

Result<bool> App::Stop(const std::string& id) {
  if (!game(id)) return fail(Error::coded(PageCode::not_found));
  auto running = runningGame(id);
  if (!running) return false;
  // Its lock is taken, its process id not written yet: a moment later it can be stopped.
  if (running->pid <= 0) return fail(Error::coded(PageCode::busy));
  if (auto ended = endGame(running->pid); !ended) {
    logf("detener %s: %s", id.c_str(), ended.error().message().c_str());
    return fail(Error::coded(PageCode::launch));
  }
  return true;
}

std::vector<std::string> App::launcherArgs() {
  std::vector<std::string> args{"--desde-launcher"};
  // Without a ticket the game asks the player to sign in: better than not starting it at all.
  auto ticket = server_->ticket(ctx_);
  if (ticket && !ticket->empty()) args.push_back("--quorvane-ticket=" + *ticket);
  return args;
}

void App::gameExited(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    activity_.exited(id);
  }
  emit("library");
}

}  // namespace quorvane
