// Folders and web links: where a game installs, showing its folder, and opening the service's pages.
#include "app/app.h"
#include "app/language.h"
#include "engine/install.h"
#include "net/http.h"
#include "platform/platform.h"

namespace quorvane {

namespace {

// The service's own sites: its host, with or without "www.", and every name under it. Letter
// case counts, as the parser keeps the host as written.
bool ourSite(const http::Url& target, const http::Url& base) {
  std::string baseHost = base.host;
  if (baseHost.starts_with("www.")) baseHost.erase(0, 4);
  const std::string& host = target.host;
  return !baseHost.empty() && (host == baseHost || host.ends_with("." + baseHost));
}

}  // namespace

Result<std::string> App::ChooseFolder(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(codeError("not_found"));
  std::filesystem::path current = dirFor(id, g->Name);
  if (!loadInstalled(current).Version.empty()) return fail(codeError("installed"));

  std::string title = (nativeSpanish() ? "Elige dónde instalar " : "Choose where to install ") + g->Name;
  std::optional<std::string> chosen;
  if (shell_ != nullptr) chosen = shell_->chooseFolder(title, existingParent(current).string());
  if (!chosen || chosen->empty()) return current.string();

  // A game always gets a folder of its own, named after it.
  std::filesystem::path picked(*chosen);
  std::filesystem::path folder = picked.filename() == g->Name ? picked : picked / g->Name;
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    settings_.Dirs[id] = folder.string();
    paused_.erase(id);
    copy = settingsChanged();
  }
  save(copy);
  emit("library");
  return folder.string();
}

void App::ShowFolder(const std::string& id) {
  auto g = game(id);
  if (!g) return;
  (void)openFolder(existingParent(dirFor(id, g->Name)));
}

void App::OpenWeb(const std::string& address) {
  auto target = http::parseUrl(address);
  auto base = http::parseUrl(server_->base());
  if (!target || !base) return;
  if (target->scheme != "https" && target->scheme != "http") return;
  if (!ourSite(*target, *base) || shell_ == nullptr) return;
  shell_->openUrl(target->full);
}

}  // namespace quorvane
