// Folders and web links: where a game installs, showing its folder, and opening the service's pages.
#include "app/app.h"
#include "app/language.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "engine/install.h"
#include "net/web_address.h"
#include "platform/platform.h"
#include "store/state.h"

namespace quorvane {

namespace {

// The service's own sites: its host, with or without "www.", and every name under it. Hosts come
// from the browser's reading of both addresses, in lower case, so the comparison is exact.
bool ourSite(const WebAddress& target, const WebAddress& base) {
  std::string baseHost = base.host;
  if (baseHost.starts_with("www.")) baseHost.erase(0, 4);
  const std::string& host = target.host;
  return !baseHost.empty() && (host == baseHost || host.ends_with("." + baseHost));
}

}  // namespace

Result<std::string> App::ChooseFolder(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(Error::coded(PageCode::not_found));
  std::filesystem::path current = dirFor(id, g->Name);
  if (!loadInstalled(current).Version.empty()) return fail(Error::coded(PageCode::installed));

  std::string title = (nativeSpanish() ? "Elige dónde instalar " : "Choose where to install ") + g->Name;
  std::optional<std::string> chosen;
  if (shell_ != nullptr) chosen = shell_->chooseFolder(title, utf8FromPath(existingParent(current)));
  if (!chosen || chosen->empty()) return utf8FromPath(current);

  // A game always gets a folder of its own, named after it, by the rule of its default folder: the
  // name comes from the service, and joined raw "/etc" would make the game folder /etc, ".." the
  // chosen folder's parent and "" the chosen folder itself, which uninstalling empties.
  // A typed answer may end in a separator ("…/Bruma/", as the web shell's prompt takes it), whose
  // empty last name would never match and nest the game one folder too deep; the engine installs
  // into the same cleaned folder.
  std::filesystem::path picked = cleanFolder(pathFromUtf8(*chosen));
  std::filesystem::path name = pathFromUtf8(folderName(g->Name));
  std::filesystem::path folder = picked.filename() == name ? picked : picked / name;
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    settings_.Dirs[id] = utf8FromPath(folder);
    activity_.clearPause(id);
    copy = settingsChanged();
  }
  save(copy);
  emit("library");
  return utf8FromPath(folder);
}

Status App::ShowFolder(const std::string& id) {
  auto g = game(id);
  if (!g) return {};
  const std::filesystem::path folder = existingParent(dirFor(id, g->Name));
  if (auto shown = openFolder(folder); !shown) {
    // Without a file manager (a machine without a desktop, a browser on another one) the player
    // is told where the folder is; what failed goes to the log.
    logf("mostrar la carpeta %s: %s", utf8FromPath(folder).c_str(), shown.error().message().c_str());
    return fail(Error::coded(PageCode::folder));
  }
  return {};
}

void App::OpenWeb(const std::string& address) {
  // Judged the way the browser that opens it reads it, and handed over as judged: an address that
  // another reader would send elsewhere ("http://evil.test\\@quorvane.com/") never reaches it.
  auto target = parseWebAddress(address);
  auto base = parseWebAddress(server_->base());
  if (!target || !base) return;
  if (!ourSite(*target, *base) || shell_ == nullptr) return;
  shell_->openUrl(target->href());
}

}  // namespace quorvane
