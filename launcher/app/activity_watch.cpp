// The window's look at what other programs do to the games: a game the command line started or
// ended, its download and the pause of it. A poll on the period's grid rather than a watch on the
// lock folder: a lock taken or dropped (the kernel drops a game's when it ends) changes no file,
// so no file watch would see it.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/shared_activity.h"
#include "app/ticker.h"

namespace quorvane {

namespace {

// What the page draws of a game from the shared files, less what this program's own activity
// explains: its own task holds the lock and fills the staging folder, its own start holds the
// lock for a moment, and it hears of its own ends itself.
struct Seen {
  bool held = false;
  bool running = false;
  bool staging = false;
  bool staged = false;
  bool operator==(const Seen&) const = default;
};

Seen seen(const GameActivity& own, const SharedActivity& shared) {
  Seen s;
  const bool ownWork = own.task || own.removing;
  if (!ownWork && !own.pid) s.held = shared.held;
  if (!own.pid) s.running = shared.running.has_value();
  if (!ownWork) {
    s.staging = shared.staging;
    s.staged = shared.staged > 0;
  }
  return s;
}

struct Look {
  GameActivity own;
  Seen seen;
};

}  // namespace

void App::forgetPause(const std::string& id) {
  std::lock_guard lock(mu_);
  activity_.clearPause(id);
}

void App::watchOthers(const Ctx& stop) {
  std::map<std::string, Look> last;
  bool first = true;
  Ticker ticker(Ticker::Clock::now(), options_.activityWatch);
  for (;;) {
    std::vector<std::pair<std::string, std::string>> games;  // id, name
    {
      std::lock_guard lock(mu_);
      for (const Game& g : settings_.Games) games.emplace_back(g.ID, g.Name);
    }
    bool changed = false;
    std::map<std::string, Look> now;
    for (const auto& [id, name] : games) {
      const SharedActivity shared = sharedActivity(id, dirFor(id, name));
      GameActivity own;
      {
        std::lock_guard lock(mu_);
        own = activity_.of(id);
      }
      Look look{own, seen(own, shared)};
      auto before = last.find(id);
      // A change that this program's own record explains is news it sent itself.
      if (!first && before != last.end() && before->second.own == own && !(before->second.seen == look.seen)) {
        changed = true;
        // Another program discarded what this one paused: nothing is left to go on from.
        if (own.paused && before->second.seen.staging && !look.seen.staging) forgetPause(id);
      }
      if (look.seen.held) {
        if (auto theirs = othersProgress(id)) emit("progress", toJson(progressOf(id, *theirs)));
      }
      now.emplace(id, look);
    }
    last = std::move(now);
    first = false;
    if (changed && signedIn()) emit("library");
    auto at = Ticker::Clock::now();
    if (!stop->sleepFor(ticker.next(at) - at)) return;
  }
}

}  // namespace quorvane
