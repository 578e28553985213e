// The hand-off from a game started by hand: the file that tells games where this launcher is,
// the request on the command line or from a second start, and acting on it.
#include "app/handoff.h"

#include <algorithm>
#include <string_view>

#include "app/app.h"
#include "app/update.h"
#include "app/vocabulary.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "records/ids.h"
#include "store/handoff.h"

namespace quorvane {

namespace {

constexpr std::string_view kRequestPrefix = "--jugar=";

// Automatic updates for one request that may fail in a row before no further one is started: a
// release that cannot be installed (no space, a broken manifest) would otherwise be downloaded
// again at every library load for as long as the launcher runs.
constexpr int kWantedUpdateTries = 3;

// What a standing request leads to, by the status of its game.
enum class WantedStep { play, update, drop, wait };

WantedStep stepFor(std::string_view text) {
  const std::optional<GameStatus> status = gameStatusOf(text);
  if (!status) return WantedStep::wait;  // a status this code does not know: keep the request
  switch (*status) {
    case GameStatus::play:
      return WantedStep::play;
    case GameStatus::update:
    case GameStatus::paused:
      return WantedStep::update;
    case GameStatus::buy:
    case GameStatus::install:
    case GameStatus::unavailable:
      return WantedStep::drop;
    case GameStatus::busy:
    case GameStatus::running:
    case GameStatus::closed:
      return WantedStep::wait;
  }
  return WantedStep::wait;
}

}  // namespace

std::string wantedIn(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    if (!arg.starts_with(kRequestPrefix)) continue;
    std::string id = arg.substr(kRequestPrefix.size());
    if (validID(id)) return id;
  }
  return {};
}

void App::writeLauncherFile() const {
  auto self = selfLocation(options_.program);
  // A development build must not send the games of an installed launcher to itself.
  if (!self || options_.version == "dev") return;
  const std::string program = utf8FromPath(self->folder / self->name);
  if (auto saved = saveLauncherFile(program, options_.version); !saved) {
    logf("launcher.json: %s", saved.error().message().c_str());
  }
}

void App::secondInstance(const std::vector<std::string>& args, const std::string&) {
  focus();
  std::string id = wantedIn(args);
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    want_ = id;
    wantUpdateFailures_ = 0;
  }
  // The page reloads the library, and the reload reaches openWanted.
  emit("library");
}

void App::openWanted(const std::vector<GameView>& views) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = want_;
  }
  if (id.empty()) return;
  auto view = std::find_if(views.begin(), views.end(), [&](const GameView& v) { return v.ID == id; });
  if (view == views.end()) return;  // not in the catalogue: the request stands
  switch (stepFor(view->Status)) {
    case WantedStep::play:
      // Cleared first: an overlapping reload that sees "play" too starts nothing.
      if (dropWanted(id)) startBackground([this, id] { playWanted(id); });
      break;
    case WantedStep::update:
      updateWanted(id);
      break;
    case WantedStep::drop:
      // The page shows the game; what to do with it is the player's choice.
      (void)dropWanted(id);
      break;
    case WantedStep::wait:
      break;
  }
}

bool App::dropWanted(const std::string& id) {
  std::lock_guard lock(mu_);
  if (want_ != id) return false;
  want_.clear();
  wantUpdateFailures_ = 0;
  return true;
}

void App::playWanted(const std::string& id) {
  auto played = Play(id);
  if (played) return;
  logf("abrir %s pedido por el juego: %s", id.c_str(), played.error().message().c_str());
  emit("failed", failedPayload(id, errorCode(played.error())));
}

void App::updateWanted(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    // One in flight at a time: a reload built from views older than its start would otherwise
    // start another, and its failure would count twice.
    if (want_ != id || wantUpdate_ == id || wantUpdateFailures_ >= kWantedUpdateTries) return;
    wantUpdate_ = id;
  }
  startBackground([this, id] {
    // The request stands whatever the start answers; the next reload decides again.
    if (startTask(id, Verify::byRecord)) return;
    std::lock_guard lock(mu_);
    if (wantUpdate_ == id) wantUpdate_.clear();
  });
}

void App::wantedTaskEnded(const std::string& id, const Status& result) {
  bool failed = !result && !isCancellation(result.error());
  int failures = 0;
  {
    std::lock_guard lock(mu_);
    if (wantUpdate_ != id) return;
    wantUpdate_.clear();
    if (failed && want_ == id) failures = ++wantUpdateFailures_;
  }
  if (failures == kWantedUpdateTries) {
    logf("abrir %s pedido por el juego: la actualización falló %d veces; no se reintenta", id.c_str(),
         kWantedUpdateTries);
  }
}

}  // namespace quorvane
