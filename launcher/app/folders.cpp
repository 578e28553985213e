// Folders and web links: where a game installs, showing its folder, and opening the service's pages.
#include <curl/curl.h>

#include <memory>

#include "app/app.h"
#include "engine/install.h"
#include "app/language.h"
#include "platform/platform.h"

namespace quorvane {

namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

// A parsed absolute address; none when the text is not one.
Url parseUrl(const std::string& text) {
  Url url(curl_url());
  // Any scheme is parsed here so that the scheme rule below, not the parser, refuses it.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return nullptr;
  return url;
}

std::string part(const Url& url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url.get(), which, &raw, 0) != CURLUE_OK || raw == nullptr) return {};
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw;
}

}  // namespace

Result<std::string> App::ChooseFolder(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(Error(ErrorKind::other, "not_found"));
  std::filesystem::path current = dirFor(id, g->Name);
  if (!loadInstalled(current).Version.empty()) return fail(Error(ErrorKind::other, "installed"));

  std::string title = (nativeSpanish() ? "Elige dónde instalar " : "Choose where to install ") + g->Name;
  std::optional<std::string> chosen;
  if (shell_ != nullptr) chosen = shell_->chooseFolder(title, existingParent(current).string());
  if (!chosen || chosen->empty()) return current.string();

  // A game always gets a folder of its own, named after it.
  std::filesystem::path picked(*chosen);
  std::filesystem::path folder = picked.filename() == g->Name ? picked : picked / g->Name;
  {
    std::lock_guard lock(mu_);
    settings_.Dirs[id] = folder.string();
    (void)saveSettings(settings_);
    paused_.erase(id);
  }
  emit("library");
  return folder.string();
}

void App::ShowFolder(const std::string& id) {
  auto g = game(id);
  if (!g) return;
  (void)openFolder(existingParent(dirFor(id, g->Name)));
}

void App::OpenWeb(const std::string& address) {
  Url target = parseUrl(address);
  Url base = parseUrl(server_->base());
  if (!target || !base) return;
  std::string scheme = part(target, CURLUPART_SCHEME);  // the parser lowers its case
  if (scheme != "https" && scheme != "http") return;

  std::string baseHost = part(base, CURLUPART_HOST);
  if (baseHost.size() >= 4 && baseHost.starts_with("www.")) baseHost.erase(0, 4);
  std::string host = part(target, CURLUPART_HOST);
  bool ours = !baseHost.empty() && (host == baseHost || host.ends_with("." + baseHost));
  if (!ours || shell_ == nullptr) return;
  shell_->openUrl(part(target, CURLUPART_URL));
}

}  // namespace quorvane
