// The window's look at what other programs do to the games: a game the command line started or
// ended, its download and the pause of it. A poll on the period's grid rather than a watch on the
// lock folder: a lock taken or dropped (the kernel drops a game's when it ends) changes no file,
// so no file watch would see it.
#include <map>
#include <optional>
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
using Looks = std::map<std::string, Look>;

// The games whose shared files changed since the look before while this program's own record of
// them stayed as it was: what another program did.
std::vector<std::string> othersNews(const Looks& before, const Looks& now) {
  std::vector<std::string> news;
  for (const auto& [id, look] : now) {
    auto was = before.find(id);
    if (was != before.end() && was->second.own == look.own && !(was->second.seen == look.seen)) news.push_back(id);
  }
  return news;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> App::gameNames() const {
  std::vector<std::pair<std::string, std::string>> names;
  std::lock_guard lock(mu_);
  for (const Game& g : settings_.Games) names.emplace_back(g.ID, g.Name);
  return names;
}

GameActivity App::activityOf(const std::string& id) const {
  std::lock_guard lock(mu_);
  return activity_.of(id);
}

void App::forgetPause(const std::string& id) {
  std::lock_guard lock(mu_);
  activity_.clearPause(id);
}

void App::watchOthers(const Ctx& stop) {
  std::optional<Looks> last;
  Ticker ticker(Ticker::Clock::now(), options_.activityWatch);
  for (;;) {
    const bool playingBefore = playing_ > 0;
    const uint64_t playsBefore = plays_;
    Looks now;
    bool gameRuns = false;
    for (const auto& [id, name] : gameNames()) {
      const SharedActivity shared = sharedActivity(id, dirFor(id, name));
      gameRuns = gameRuns || shared.running.has_value();
      const GameActivity own = activityOf(id);
      const Look& look = now.emplace(id, Look{own, seen(own, shared)}).first->second;
      // Another program's task: the page draws its progress as it draws this program's.
      if (look.seen.held) {
        if (auto theirs = othersProgress(id)) emit("progress", toJson(progressOf(id, *theirs)));
      }
    }
    // A start of this program's own during the look: what it held for a moment is its own doing,
    // and the next look compares with the one before this.
    if (!playingBefore && playing_ == 0 && plays_ == playsBefore) {
      const std::vector<std::string> news = last ? othersNews(*last, now) : std::vector<std::string>{};
      for (const std::string& id : news) {
        // Another program discarded what this one paused: nothing is left to go on from.
        const Look& was = last->at(id);
        if (was.own.paused && was.seen.staging && !now.at(id).seen.staging) forgetPause(id);
      }
      last = std::move(now);
      if (!news.empty() && signedIn()) emit("library");
    }
    followGames(gameRuns);
    auto at = Ticker::Clock::now();
    if (!stop->sleepFor(ticker.next(at) - at)) return;
  }
}

}  // namespace quorvane
