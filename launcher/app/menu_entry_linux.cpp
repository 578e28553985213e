// The Linux form of the menu entries: a desktop entry and PNG icons under the XDG data folder.
#include <system_error>

#include "app/desktop_entry.h"
#include "app/icon_image.h"
#include "app/menu_entry.h"
#include "base/file_io.h"
#include "base/log.h"
#include "platform/platform.h"
#include "records/ids.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Serves twice in nativeLauncher: compared with the running program's file name, and returned bare
// as the last resort.
constexpr std::string_view kNativeLauncher = "quorvane-launcher";
// The launcher's own icon, which the package installs into the system's theme.
constexpr std::string_view kLauncherIcon = "com.quorvane.Launcher";

// The one stem for the entry file, the icon files and the icon name inside the entry: id "abc"
// gives quorvane-abc.desktop and quorvane-abc.png. Removal works the names out again from the id,
// so a changed stem would leave files already written behind.
std::string entryName(const std::string& id) {
  return "quorvane-" + id;
}

// Size 48 of id "abc" becomes 48x48/apps/quorvane-abc.png under the theme folder.
fs::path iconFile(const MenuPlaces& places, const std::string& id, int size) {
  const std::string folder = std::to_string(size) + "x" + std::to_string(size);
  return places.icons / folder / "apps" / (entryName(id) + ".png");
}

// The icons of every size, or none when the picture cannot be read.
Status writeIcons(const MenuPlaces& places, const std::string& id, std::string_view webp) {
  auto image = decodeWebp(webp);
  if (!image) return fail(image.error());
  for (int size : kMenuIconSizes) {
    auto png = encodePng(fittedSquare(*image, size));
    if (!png) return fail(png.error());
    // A failure here leaves the smaller sizes already written in place; writeMenuEntry clears
    // them.
    if (auto written = writeFileAtomic(iconFile(places, id, size), *png, 0644); !written) return written;
  }
  return {};
}

// Only ever sets `removed` to true, so what the caller found before stays counted.
Status removeIcons(const MenuPlaces& places, const std::string& id, bool& removed) {
  for (const fs::path& file : menuIconFiles(places, id)) {
    std::error_code ec;
    if (fs::remove(file, ec)) removed = true;
    // A file that is not there sets no error, so a partial or absent set passes and only a real
    // failure stops the loop.
    if (ec) return fail(Error::wrapPrefix(file.string(), systemError("borrar", ec.value())));
  }
  return {};
}

}  // namespace

std::optional<MenuPlaces> menuPlaces() {
  auto data = dataHome();
  if (!data) return std::nullopt;
  return MenuPlaces{*data / "applications", *data / "icons" / "hicolor"};
}

fs::path menuEntryFile(const MenuPlaces& places, const std::string& id) {
  return places.entries / (entryName(id) + ".desktop");
}

std::vector<fs::path> menuIconFiles(const MenuPlaces& places, const std::string& id) {
  std::vector<fs::path> files;
  for (int size : kMenuIconSizes) files.push_back(iconFile(places, id, size));
  return files;
}

fs::path nativeLauncher(const fs::path& running) {
  if (running.filename() == kNativeLauncher) return running;
  if (!running.empty()) {
    const fs::path beside = running.parent_path() / kNativeLauncher;
    std::error_code ec;
    // With `ec` given, a path that cannot be looked at counts as no launcher there instead of
    // throwing.
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  return fs::path(kNativeLauncher);
}

Status writeMenuEntry(const MenuGame& game, std::string_view iconWebp, const fs::path& launcher) {
  // Checked before anything else, because the id becomes part of file names.
  if (!validID(game.id)) return fail(Error(ErrorKind::bad_path, "menú: id de juego no válido"));
  auto places = menuPlaces();
  if (!places) return fail(Error(ErrorKind::other, "menú: no hay carpeta de datos del usuario"));
  DesktopEntry entry;
  entry.name = game.name.empty() ? game.id : game.name;
  entry.comment = game.tagline;
  entry.exec = {launcher.string(), "--jugar=" + game.id};
  entry.game = game.id;
  // The fallback is set first and replaced only once every size has been written.
  entry.icon = std::string(kLauncherIcon);
  if (!iconWebp.empty()) {
    if (auto icons = writeIcons(*places, game.id, iconWebp); icons) {
      entry.icon = entryName(game.id);
    } else {
      logf("menú %s: %s", game.id.c_str(), icons.error().message().c_str());
      bool removed = false;
      (void)removeIcons(*places, game.id, removed);  // no half set of an older icon
    }
  }
  // Written after the icons, so the icon it names is already in the theme when the desktop reads
  // the entry.
  return writeFileAtomic(menuEntryFile(*places, game.id), desktopEntryText(entry), 0644);
}

Result<bool> removeMenuEntry(const std::string& id) {
  // Not an error: writeMenuEntry refuses such an id too, so there is nothing of its own to remove.
  if (!validID(id)) return false;
  auto places = menuPlaces();
  if (!places) return false;
  bool removed = false;
  std::error_code ec;
  const fs::path file = menuEntryFile(*places, id);
  // The entry goes before its icons. If an icon then fails, a later call finds no entry, which is
  // no error, and carries on with the icons.
  if (fs::remove(file, ec)) removed = true;
  if (ec) return fail(Error::wrapPrefix(file.string(), systemError("borrar", ec.value())));
  if (auto icons = removeIcons(*places, id, removed); !icons) return fail(icons.error());
  // App::syncMenuEntry skips the cache refresh when this is false.
  return removed;
}

void refreshMenuCaches(const Ctx& ctx) {
  auto places = menuPlaces();
  if (!places) return;
  // Icon themes are looked at again when the theme folder's time changes.
  std::error_code ec;
  // A failure to set the time is ignored.
  if (fs::is_directory(places->icons, ec)) fs::last_write_time(places->icons, fs::file_time_type::clock::now(), ec);
  auto tool = findInPath("update-desktop-database");
  if (!tool || !fs::is_directory(places->entries, ec)) return;
  auto started = startProcess(*tool, {"-q", places->entries.string()}, places->entries);
  if (!started) {
    logf("menú: %s", started.error().message().c_str());
    return;
  }
  if (auto ended = started->wait(ctx); !ended)
    logf("menú: update-desktop-database: %s", ended.error().message().c_str());
}

}  // namespace quorvane
