// The library view: the page's list of games with each game's status, and the look-ups that
// every per-game operation shares (a game of the stored catalogue, a game's folder).
#include "app/app.h"

namespace quorvane {

namespace {

// The status of an installed game the player may start, after the game-server and launcher rules.
void closeIfUnplayable(GameView& v, const Game& game, const ServerStates& servers, bool launcherTooOld) {
  if (!game.Server.empty()) {
    auto state = servers ? servers->find(game.ID) : std::map<std::string, std::string>::const_iterator{};
    if (!servers || state == servers->end()) {
      v.Status = "closed";
      v.Closed = "quorvane";
    } else if (state->second != "online") {
      v.Status = "closed";
      v.Closed = "server";
    }
  }
  if (launcherTooOld) {
    v.Status = "closed";
    v.Closed = "launcher";
  }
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
  auto catalogue = server_->games(ctx_);
  std::vector<Game> games;
  if (!catalogue) {
    const Error* answer = find(catalogue.error(), ErrorKind::server_answer);
    if (answer != nullptr && answer->code() == "login") {
      sessionEnded();
      return fail(catalogue.error());
    }
    std::lock_guard lock(mu_);
    servers_.reset();
    if (settings_.Games.empty()) return fail(catalogue.error());
    games = settings_.Games;
  } else {
    games = catalogue->games;
    std::lock_guard lock(mu_);
    settings_.Games = games;
    (void)saveSettings(settings_);
    servers_ = catalogueStates(games);
  }

  std::vector<GameView> views;
  views.reserve(games.size());
  for (const Game& g : games) views.push_back(view(g));
  return views;
}

GameView App::view(const Game& game) {
  GameView v;
  std::filesystem::path dir = dirFor(game.ID, game.Name);
  Installed installed = loadInstalled(dir);

  v.ID = game.ID;
  v.Name = game.Name;
  v.Tagline = game.Tagline;
  v.Site = game.Site;
  v.Price = game.Price;
  v.Store = game.Store;
  v.Art = "/art/" + game.ID + "/";
  v.Dir = dir.string();
  v.Have = installed.Version;
  if (game.Rel) {
    v.Version = game.Rel->Version;
    v.Size = game.Rel->Size;
    v.Notes = game.Rel->Notes;
  } else {
    v.Notes = game.Notes;
  }

  std::lock_guard lock(mu_);
  v.Wanted = want_ == game.ID;
  bool installedHere = !v.Have.empty();
  if (running_.contains(game.ID)) {
    v.Status = "running";
  } else if (auto task = tasks_.find(game.ID); task != tasks_.end()) {
    v.Status = "busy";
    v.Prog = snapshot(*task->second, 0);
  } else if (paused_.contains(game.ID)) {
    v.Status = "paused";
  } else if (!installedHere && !game.Owned) {
    v.Status = "buy";
  } else if (!installedHere && !game.Rel) {
    v.Status = "unavailable";
  } else if (!installedHere) {
    v.Status = "install";
  } else if (game.Rel && game.Rel->Version != v.Have) {
    v.Status = "update";
  } else {
    v.Status = "play";
    closeIfUnplayable(v, game, servers_, self_.Required);
  }
  return v;
}

std::filesystem::path App::dirFor(const std::string& id, const std::string& name) const {
  {
    std::lock_guard lock(mu_);
    auto chosen = settings_.Dirs.find(id);
    if (chosen != settings_.Dirs.end() && !chosen->second.empty()) return chosen->second;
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
