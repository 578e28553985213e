// Each installed game in the system's applications menu: on Linux a desktop entry in the user's
// applications folder with the game's icon in the user's hicolor icon theme, both under the XDG
// data folder; on Windows a shortcut in the user's Start menu Programs folder with an .ico beside
// the launcher's configuration. Starting the entry starts the native launcher with "--jugar=ID",
// which hands the request to the launcher already running or becomes it.
//
// Nothing is written outside the user's own folders. The file names come from the game's id (the
// id rule allows only a-z, 0-9 and "-"), never from the name the service gives, so a name can
// neither reach another folder nor leave a second entry behind when it changes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quorvane {

// What a game's entry shows.
struct MenuGame {
  std::string id;
  std::string name;
  std::string tagline;
};

// The icon sizes written into the theme, in pixels.
inline constexpr int kMenuIconSizes[] = {32, 48, 64, 128, 256};

// Where the entries live, worked out from the environment at each call; none when no folder can
// be found (no XDG_DATA_HOME and no home).
struct MenuPlaces {
  std::filesystem::path entries;  // the applications folder (Windows: the Programs folder)
  std::filesystem::path icons;    // the hicolor theme (Windows: the launcher's icon folder)
};
[[nodiscard]] std::optional<MenuPlaces> menuPlaces();

// The entry file of a game, and its icon files, under `places`.
[[nodiscard]] std::filesystem::path menuEntryFile(const MenuPlaces& places, const std::string& id);
[[nodiscard]] std::vector<std::filesystem::path> menuIconFiles(const MenuPlaces& places, const std::string& id);

// The native launcher that an entry starts, for the running program `running`: that program when
// it is the native launcher, else the native launcher beside it (the same bin folder), else the
// packaged one by name, which the desktop finds along its PATH.
[[nodiscard]] std::filesystem::path nativeLauncher(const std::filesystem::path& running);

// Writes or replaces the game's entry and icons; `iconWebp` is the service's icon.webp (empty or
// unreadable: the entry shows the launcher's own icon). Refuses an id the id rule refuses.
[[nodiscard]] Status writeMenuEntry(const MenuGame& game, std::string_view iconWebp,
                                    const std::filesystem::path& launcher);
// Removes the game's entry and icons; true when there was something to remove.
[[nodiscard]] Result<bool> removeMenuEntry(const std::string& id);

// Tells the desktop's menu caches that the entries changed: update-desktop-database where it is
// installed (bounded by `ctx`, never a failure when it is missing), and the icon theme's time.
void refreshMenuCaches(const Ctx& ctx);

}  // namespace quorvane
