// The game-server watch: which games' servers are up, asked for by the page and refreshed every
// tick while signed in, and the check of one game's server (serverUp).
#include "app/app.h"
#include "app/ticker.h"

namespace quorvane {

namespace {

// Old and new states are the same when both are unknown, or both known with the same entries.
bool sameStates(const ServerStates& before, const ServerStates& after) {
  if (!before || !after) return !before && !after;
  if (before->size() != after->size()) return false;
  for (const auto& [id, state] : *before) {
    auto it = after->find(id);
    if ((it == after->end() ? std::string() : it->second) != state) return false;
  }
  return true;
}

}  // namespace

Result<std::map<std::string, std::string>> App::CheckServers() {
  if (!signedIn()) return fail(Error::coded(PageCode::login));
  auto answer = server_->servers(ctx_);
  ServerStates fresh;
  std::optional<Error> failure;
  if (answer) {
    fresh = *answer;
  } else if (is(answer.error(), ErrorKind::server_answer)) {
    failure = answer.error();
  } else {
    // A lost connection, a time-out or a malformed answer all mean: the states are not known.
    failure = offlineError();
  }

  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = !sameStates(servers_, fresh);
    servers_ = fresh;
  }
  if (changed) emit("library");
  if (failure) return fail(*failure);
  return *fresh;
}

Status App::serverUp(const Game& game) {
  if (game.Server.empty()) return {};
  auto states = CheckServers();
  if (!states) return fail(states.error());
  auto it = states->find(game.ID);
  if (it == states->end() || it->second != "online") return fail(Error::coded(PageCode::server_down));
  return {};
}

void App::watchServers(const Ctx& stop) {
  // On the period's grid, not a period after each check: with slow answers a closed server still
  // shows within one period, and every 40th tick comes when it is due.
  Ticker ticker(Ticker::Clock::now(), options_.serverWatch);
  for (int64_t tick = 1;; ++tick) {
    auto now = Ticker::Clock::now();
    if (!stop->sleepFor(ticker.next(now) - now)) return;
    (void)CheckServers();
    if (signedIn() && tick % options_.libraryEvery == 0) emit("library");
  }
}

}  // namespace quorvane
