// The games in the system's applications menu: the entry follows the game's install (written when
// an install, update or repair ends well, removed with the game) and the player's setting.
#include <algorithm>

#include "app/app.h"
#include "app/art.h"
#include "app/menu_entry.h"
#include "base/file_io.h"
#include "base/log.h"
#include "platform/platform.h"

namespace quorvane {

namespace {

// How long the icon's download and the menu cache's update may take: an entry without its icon,
// or a menu that shows it a little later, is better than an install that hangs at its end.
constexpr auto kMenuWork = std::chrono::seconds(10);

}  // namespace

MenuSettings App::MenuEntries() {
  std::lock_guard lock(mu_);
  takeNewerSettings();
  return MenuSettings{settings_.MenuEntries != false, settings_.MenuEntriesOff};
}

Status App::SetMenuEntry(const std::string& id, bool on) {
  std::vector<Game> affected;
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    if (id.empty()) {
      // On again for all is the default, which the file leaves out; so is each game's own choice.
      settings_.MenuEntries = on ? std::nullopt : std::optional<bool>(false);
      settings_.MenuEntriesOff.clear();
      affected = settings_.Games;
    } else {
      auto g = std::ranges::find(settings_.Games, id, &Game::ID);
      if (g == settings_.Games.end()) return fail(Error::coded(PageCode::not_found));
      std::erase(settings_.MenuEntriesOff, id);
      if (!on) settings_.MenuEntriesOff.push_back(id);
      // Turning one game on while all are off turns the others off one by one.
      if (on && settings_.MenuEntries == false) {
        settings_.MenuEntries.reset();
        for (const Game& other : settings_.Games) {
          if (other.ID != id) settings_.MenuEntriesOff.push_back(other.ID);
        }
      }
      affected.push_back(*g);
    }
    copy = settingsChanged();
  }
  save(copy);
  for (const Game& g : affected) syncMenuEntry(g);
  return {};
}

void App::syncMenuEntry(const std::string& id) {
  if (auto g = game(id)) syncMenuEntry(*g);
}

void App::syncMenuEntry(const Game& g) {
  bool wanted = false;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    wanted = menuEntryWanted(settings_, g.ID);
  }
  const bool installed = !installedVersion(dirFor(g.ID, g.Name)).empty();
  Ctx ctx = ctx_->withTimeout(kMenuWork);
  if (wanted && installed) {
    // Asked afresh, not from the page's picture cache: an update may bring a new icon.
    auto icon = server_->fetch(ctx, server_->base() + "/shared/games/" + g.ID + "/icon.webp");
    if (!icon) {
      // Offline: the picture the page last showed, when there is one.
      logf("menú %s: icono: %s", g.ID.c_str(), icon.error().message().c_str());
      icon = readWhole(defaultArtCache() / g.ID / "icon.webp").value_or(std::string());
    }
    auto written = writeMenuEntry(MenuGame{g.ID, g.Name, g.Tagline}, *icon, menuLauncher());
    if (!written) logf("menú %s: %s", g.ID.c_str(), written.error().message().c_str());
  } else {
    auto removed = removeMenuEntry(g.ID);
    if (!removed) logf("menú %s: %s", g.ID.c_str(), removed.error().message().c_str());
    if (!removed || !*removed) return;
  }
  refreshMenuCaches(ctx);
}

std::filesystem::path App::menuLauncher() const {
  // The system's word for the running program, not options_.program: the command line names its
  // folder there, so that it never takes itself for a launcher to update.
  auto self = selfPath();
  return nativeLauncher(self ? *self : std::filesystem::path());
}

}  // namespace quorvane
