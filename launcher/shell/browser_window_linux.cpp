// The window's system part on Linux: a Chromium along PATH, the start page that keeps the bridge's
// token out of the browser's arguments, xdg-open for the default browser.
#include <cstdio>

#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8_path.h"
#include "shell/browser_window.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// The names Debian, Ubuntu and Google's own package give the browser, in the order tried.
constexpr const char* kBrowserNames[] = {"chromium", "chromium-browser", "google-chrome"};

constexpr const char* kStartPage = "quorvane-abrir.html";

// A file address for `path`: every byte outside the unreserved characters and "/" escaped.
std::string fileAddress(const fs::path& path) {
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

}  // namespace

std::optional<fs::path> installedBrowser() {
  for (const char* name : kBrowserNames) {
    if (auto found = findInPath(name)) return fs::path(*found);
  }
  return std::nullopt;
}

Result<std::string> startAddress(const std::string& address, const fs::path& profile) {
  // The profile folder is the user's alone, as the browser makes it: the page in it holds the token.
  std::error_code ec;
  fs::permissions(profile, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return fail(Error(ErrorKind::disk, "permisos de " + utf8FromPath(profile) + ": " + ec.message()));
  // The page goes on to the address without leaving it in the history, and hides it from the
  // next page as the served page does; the background is the window's own, not a white flash.
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Quorvane</title><style>html{background:#0d1220}</style><script>location.replace(" +
      dumpJson(Json(address)) + ")</script>\n";
  const fs::path file = profile / kStartPage;
  if (auto written = writeFileAtomic(file, page, 0600, LinkedFolder::refuse); !written) return fail(written.error());
  return fileAddress(file);
}

Result<std::optional<Process>> openInDefaultBrowser(const std::string& address) {
  auto opener = findInPath("xdg-open");
  if (!opener) return fail(Error(ErrorKind::other, "xdg-open no está instalado"));
  auto started = startProcess(*opener, {address}, "/");
  if (!started) return fail(started.error());
  return std::optional<Process>(std::move(*started));
}

bool raiseWindowsOf(int64_t /*pid*/) {
  return false;
}

void allowForegroundHandOver() {}

}  // namespace quorvane
