// The library view: the page's list of games with each game's status, and the look-ups that
// every per-game operation shares (a game of the stored catalogue, a game's folder).
#include <algorithm>

#include "app/app.h"
#include "app/shared_activity.h"
#include "app/vocabulary.h"
#include "base/utf8_path.h"

namespace quorvane {

namespace {

// What a game's status depends on besides the catalogue and its folder, copied under the lock.
struct Standing {
  bool running = false;
  std::shared_ptr<Task> task;
  // Another program's task or removal holds the game's lock; its progress when it publishes one.
  bool elsewhere = false;
  std::optional<PublishedProgress> theirs;
  bool paused = false;
  int64_t staged = 0;
  std::optional<std::string> server;  // the game-server's state; none while it is not known
  bool launcherTooOld = false;
};

// The status of an installed game the player may start, after the game-server and launcher rules.
void closeIfUnplayable(GameView& v, const Game& game, const Standing& s) {
  if (!game.Server.empty()) {
    if (!s.server) {
      v.Status = textOf(GameStatus::closed);
      v.Closed = textOf(ClosedReason::quorvane);
    } else if (*s.server != "online") {
      v.Status = textOf(GameStatus::closed);
      v.Closed = textOf(ClosedReason::server);
    }
  }
  if (s.launcherTooOld) {
    v.Status = textOf(GameStatus::closed);
    v.Closed = textOf(ClosedReason::launcher);
  }
}

// A paused download as the page draws its bar: what is staged of the release's size.
Progress stagedProgress(const Game& game, int64_t staged) {
  Progress p;
  p.Game = game.ID;
  p.Phase = phaseName(Phase::downloading);
  p.Done = staged;
  p.Total = game.Rel ? std::max(game.Rel->Size, staged) : staged;
  p.Paused = true;
  return p;
}

// Status, closing reason and progress, the first rule that holds deciding.
void setStatus(GameView& v, const Game& game, const Standing& s) {
  bool installedHere = !v.Have.empty();
  if (s.running) {
    v.Status = textOf(GameStatus::running);
  } else if (s.task) {
    v.Status = textOf(GameStatus::busy);
    v.Prog = snapshot(*s.task, 0);
  } else if (s.elsewhere) {
    v.Status = textOf(GameStatus::busy);
    if (s.theirs) v.Prog = progressOf(game.ID, *s.theirs);
  } else if (s.paused) {
    v.Status = textOf(GameStatus::paused);
    v.Prog = stagedProgress(game, s.staged);
  } else if (!installedHere && !game.Owned) {
    v.Status = textOf(GameStatus::buy);
  } else if (!installedHere && !game.Rel) {
    v.Status = textOf(GameStatus::unavailable);
  } else if (!installedHere) {
    v.Status = textOf(GameStatus::install);
  } else if (game.Rel && game.Rel->Version != v.Have) {
    v.Status = textOf(GameStatus::update);
  } else {
    v.Status = textOf(GameStatus::play);
    closeIfUnplayable(v, game, s);
  }
}

// The view's fields that come from the catalogue and the game's folder.
GameView describeGame(const Game& game, const std::filesystem::path& dir) {
  GameView v;
  v.ID = game.ID;
  v.Name = game.Name;
  v.Tagline = game.Tagline;
  v.Site = game.Site;
  v.Price = game.Price;
  v.Store = game.Store;
  v.Art = "/art/" + game.ID + "/";
  v.Dir = utf8FromPath(dir);
  // Only the version: a record may list a hundred thousand files, and the page asks for the
  // library after every task start and end.
  v.Have = installedVersion(dir);
  if (game.Rel) {
    v.Version = game.Rel->Version;
    v.Size = game.Rel->Size;
    v.Notes = game.Rel->Notes;
  } else {
    v.Notes = game.Notes;
  }
  return v;
}

std::map<std::string, std::string> catalogueStates(const std::vector<Game>& games) {
  std::map<std::string, std::string> states;
  for (const Game& g : games) {
    if (!g.Server.empty()) states[g.ID] = g.Server;
  }
  return states;
}

}  // namespace

Result<std::vector<GameView>> App::Library() {
  auto games = catalogue();
  if (!games) return fail(games.error());
  // Only an answer of the service says anything about the launcher's own release.
  if (games->answered) checkSelf(games->launcher);
  std::vector<GameView> views;
  views.reserve(games->games.size());
  for (const Game& g : games->games) views.push_back(view(g));
  openWanted(views);
  return views;
}

Result<App::Catalogue> App::catalogue() {
  auto fetched = server_->games(ctx_);
  if (!fetched) {
    if (is(fetched.error(), PageCode::login)) {
      sessionEnded();
      return fail(fetched.error());
    }
    std::lock_guard lock(mu_);
    takeNewerSettings();
    servers_.reset();
    if (settings_.Games.empty()) return fail(fetched.error());
    return Catalogue{settings_.Games, std::nullopt, false};
  }
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    settings_.Games = fetched->games;
    servers_ = catalogueStates(fetched->games);
    copy = settingsChanged();
  }
  save(copy);
  return Catalogue{std::move(fetched->games), std::move(fetched->launcher), true};
}

GameView App::view(const Game& game) {
  const std::filesystem::path dir = dirFor(game.ID, game.Name);
  GameView v = describeGame(game, dir);
  // Read before mu_: a look at the disk, and nothing of this program's record.
  const SharedActivity shared = sharedActivity(game.ID, dir);
  const std::optional<PublishedProgress> theirs = shared.held ? othersProgress(game.ID) : std::nullopt;
  Standing s;
  {
    std::lock_guard lock(mu_);
    v.Wanted = want_ == game.ID;
    const GameActivity own = activity_.of(game.ID);
    const GameActivity doing = joined(own, shared);
    s.running = doing.pid.has_value();
    s.task = activity_.task(game.ID);
    s.elsewhere = shared.held && !own.task && !own.removing;
    s.theirs = theirs;
    s.paused = doing.paused;
    s.staged = shared.staged;
    if (servers_) {
      if (auto state = servers_->find(game.ID); state != servers_->end()) s.server = state->second;
    }
    s.launcherTooOld = self_.Required;
  }
  setStatus(v, game, s);
  return v;
}

std::filesystem::path App::dirFor(const std::string& id, const std::string& name) {
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    auto chosen = settings_.Dirs.find(id);
    if (chosen != settings_.Dirs.end() && !chosen->second.empty()) return pathFromUtf8(chosen->second);
  }
  return defaultDir(name);
}

std::optional<Game> App::game(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Game& g : settings_.Games) {
    if (g.ID == id) return g;
  }
  return std::nullopt;
}

}  // namespace quorvane
