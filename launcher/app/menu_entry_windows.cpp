// The Windows form of the menu entries: a shortcut in the user's Start menu Programs folder,
// written through the shell's own link object (IShellLinkW, saved by IPersistFile), starting the
// native launcher with "--jugar=ID", with the game's icon as an .ico of PNG images.
//
// The Start menu shows a shortcut by its file name, so the file is named after the game, by the
// folder-name rule of game folders with the characters Windows refuses in names replaced too. A
// record beside the icon keeps which file that is, so a renamed game leaves no shortcut behind.
#include "base/win32.h"
// After windows.h.
#include <shlobj.h>
#include <shobjidl.h>

#include <system_error>

#include "app/com_owner.h"
#include "app/icon_image.h"
#include "app/menu_entry.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "platform/platform.h"
#include "records/ids.h"
#include "store/state.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNativeLauncher = "quorvane-launcher.exe";
// The shell keeps a link's description to this many characters (INFOTIPSIZE).
constexpr size_t kMaxDescription = 1023;

// The name a game's shortcut has in the Start menu.
std::string shortcutName(const MenuGame& game) {
  std::string name = folderName(game.name.empty() ? game.id : game.name);
  for (char& c : name) {
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // Windows drops trailing dots and spaces from names, which would make "Bruma." and "Bruma" one.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.back() = '_';
  return name + ".lnk";
}

fs::path recordFile(const MenuPlaces& places, const std::string& id) {
  return places.icons / pathFromUtf8(id + ".atajo");
}

fs::path icoFile(const MenuPlaces& places, const std::string& id) {
  return places.icons / pathFromUtf8(id + ".ico");
}

Status hresult(std::string_view what, HRESULT hr) {
  if (SUCCEEDED(hr)) return {};
  return fail(windowsError(what, static_cast<DWORD>(hr)));
}

// The .ico of every size; false when the picture cannot be read here.
bool writeIco(const MenuPlaces& places, const std::string& id, std::string_view picture) {
  auto image = decodeWebp(picture);
  if (!image) {
    logf("menú %s: %s", id.c_str(), image.error().message().c_str());
    return false;
  }
  std::vector<std::pair<int, std::string>> pngs;
  for (int size : kMenuIconSizes) {
    auto png = encodePng(fittedSquare(*image, size));
    if (!png) {
      logf("menú %s: %s", id.c_str(), png.error().message().c_str());
      return false;
    }
    pngs.emplace_back(size, std::move(*png));
  }
  return writeFileAtomic(icoFile(places, id), icoWithPngs(pngs), 0644).has_value();
}

Status saveShortcut(const fs::path& file, const fs::path& launcher, const MenuGame& game, const fs::path& icon) {
  ComApartment apartment;
  ComRef<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid());
  if (auto made = hresult("IShellLinkW", hr); !made) return made;
  const std::wstring arguments = widen("--jugar=" + game.id);
  std::wstring description = widen(game.tagline);
  if (description.size() > kMaxDescription) description.resize(kMaxDescription);
  hr = link->SetPath(launcher.c_str());
  if (SUCCEEDED(hr)) hr = link->SetArguments(arguments.c_str());
  if (SUCCEEDED(hr)) hr = link->SetWorkingDirectory(launcher.parent_path().c_str());
  if (SUCCEEDED(hr)) hr = link->SetDescription(description.c_str());
  if (SUCCEEDED(hr)) hr = link->SetIconLocation(icon.c_str(), 0);
  if (auto set = hresult("IShellLinkW", hr); !set) return set;
  ComRef<IPersistFile> persist;
  hr = link->QueryInterface(IID_IPersistFile, persist.putVoid());
  if (SUCCEEDED(hr)) hr = persist->Save(file.c_str(), TRUE);
  return hresult("IPersistFile::Save", hr);
}

}  // namespace

std::optional<MenuPlaces> menuPlaces() {
  // The default place of the user's Start menu programs (FOLDERID_Programs), taken from APPDATA as
  // every folder of the launcher is, so that a test's APPDATA keeps its shortcuts to itself.
  auto roaming = roamingAppData();
  if (!roaming) return std::nullopt;
  return MenuPlaces{*roaming / "Microsoft" / "Windows" / "Start Menu" / "Programs", configDir() / "menu"};
}

fs::path menuEntryFile(const MenuPlaces& places, const std::string& id) {
  auto recorded = readWhole(recordFile(places, id));
  if (!recorded || recorded->empty() || recorded->find_first_of("/\\") != std::string::npos) return {};
  return places.entries / pathFromUtf8(*recorded);
}

std::vector<fs::path> menuIconFiles(const MenuPlaces& places, const std::string& id) {
  return {icoFile(places, id)};
}

fs::path nativeLauncher(const fs::path& running) {
  if (running.filename() == pathFromUtf8(kNativeLauncher)) return running;
  // A shortcut needs a whole path: the launcher beside the running program, where the installer
  // puts every program of the launcher.
  return running.parent_path() / pathFromUtf8(kNativeLauncher);
}

Status writeMenuEntry(const MenuGame& game, std::string_view iconWebp, const fs::path& launcher) {
  if (!validID(game.id)) return fail(Error(ErrorKind::bad_path, "menú: id de juego no válido"));
  auto places = menuPlaces();
  if (!places) return fail(Error(ErrorKind::other, "menú: no hay carpeta de datos del usuario"));
  if (auto made = createFolders(places->entries); !made) return made;
  if (auto made = createFolders(places->icons); !made) return made;
  const fs::path icon =
      !iconWebp.empty() && writeIco(*places, game.id, iconWebp) ? icoFile(*places, game.id) : launcher;
  const std::string name = shortcutName(game);
  const fs::path previous = menuEntryFile(*places, game.id);
  const fs::path file = places->entries / pathFromUtf8(name);
  if (auto saved = saveShortcut(file, launcher, game, icon); !saved) return saved;
  std::error_code ec;
  if (!previous.empty() && previous != file) fs::remove(previous, ec);  // the game was renamed
  if (icon == launcher) fs::remove(icoFile(*places, game.id), ec);
  return writeFileAtomic(recordFile(*places, game.id), name, 0644);
}

Result<bool> removeMenuEntry(const std::string& id) {
  if (!validID(id)) return false;
  auto places = menuPlaces();
  if (!places) return false;
  bool removed = false;
  for (const fs::path& file : {menuEntryFile(*places, id), icoFile(*places, id), recordFile(*places, id)}) {
    if (file.empty()) continue;
    std::error_code ec;
    if (fs::remove(file, ec)) removed = true;
    if (ec) return fail(Error::wrapPrefix(utf8FromPath(file), systemError("borrar", ec.value())));
  }
  return removed;
}

void refreshMenuCaches(const Ctx&) {
  // The Start menu watches its folders; the notice makes Explorer redraw the icons at once.
  auto places = menuPlaces();
  if (places) SHChangeNotify(SHCNE_UPDATEDIR, SHCNF_PATHW, places->entries.c_str(), nullptr);
}

}  // namespace quorvane
