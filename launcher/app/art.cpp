/*
 * Answers a page's picture request from files on disk, refilled from the server when they have
 * gone stale. ArtRoute::serve has artTarget reduce the path to an id and a file name, fetches when
 * fresh says no, and then reads the file back in either case, so fetched bytes reach the page only
 * by way of the cache. The kArtTypes table decides both which file names are accepted and which
 * content type goes out with them.
 */
#include "app/art.h"

#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/slash_path.h"
#include "base/utf8_path.h"
#include "engine/install.h"
#include "net/server.h"
#include "records/ids.h"
#include "store/state.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

struct ArtType {
  std::string_view file;
  std::string_view type;
};
constexpr ArtType kArtTypes[] = {
    {"cover.webp", "image/webp"},
    {"icon.webp", "image/webp"},
    {"logo.svg", "image/svg+xml"},
    {"mark.svg", "image/svg+xml"},
};

constexpr std::string_view kArtPrefix = "/art/";

bool fresh(const fs::path& file) {
  std::error_code ec;
  auto written = fs::last_write_time(file, ec);
  // A file that is not there yet has no write time, so it counts as stale and gets fetched.
  if (ec) return false;
  return fs::file_time_type::clock::now() - written <= kArtFresh;
}

}  // namespace

std::optional<std::string_view> artContentType(std::string_view fileName) {
  for (const auto& t : kArtTypes) {
    if (t.file == fileName) return t.type;
  }
  return std::nullopt;
}

std::string cleanUrlPath(std::string_view path) {
  // Kept in a local: a range-for over a part of a temporary would read it after its end.
  const auto parts = resolveSlashPath(path, AboveStart::stay);
  std::string out;
  for (auto part : *parts) out.append("/").append(part);
  // Nothing is left of "/" or "/a/..", and the root stands for both.
  return out.empty() ? "/" : out;
}

std::optional<ArtTarget> artTarget(std::string_view requestPath) {
  if (!requestPath.starts_with(kArtPrefix)) return std::nullopt;
  std::string clean = cleanUrlPath(requestPath);
  // "/art/../x/icon.webp" cleans to a path outside the route: it is not a picture.
  if (!std::string_view(clean).starts_with(kArtPrefix)) return std::nullopt;
  std::string_view rest = std::string_view(clean).substr(kArtPrefix.size());
  size_t slash = rest.find('/');
  // Exactly one slash may remain: "g1/icon.webp" passes, while "g1" and "g1/a/icon.webp" are
  // refused.
  if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, slash);
  std::string_view file = rest.substr(slash + 1);
  if (!artContentType(file) || !validID(id)) return std::nullopt;
  // Both views point into the local `clean`, so the target needs its own copies.
  return ArtTarget{std::string(id), std::string(file)};
}

fs::path defaultArtCache() {
  return configDir() / "arte";
}

ArtRoute::ArtRoute(Server& server, std::function<fs::path()> cacheDir)
    : server_(server), cacheDir_(std::move(cacheDir)) {}

PageAnswer ArtRoute::serve(const Ctx& ctx, std::string_view requestPath) const {
  auto target = artTarget(requestPath);
  if (!target) return {};
  fs::path file = cacheDir_() / pathFromUtf8(target->id) / pathFromUtf8(target->file);

  if (!fresh(file)) {
    auto bytes = server_.fetch(ctx, server_.base() + "/shared/games/" + target->id + "/" + target->file);
    // A failed fetch is the normal offline case: the cached copy, if any, is served below.
    if (bytes) {
      // A failed write is only logged; the answer then depends on what readWhole finds.
      if (auto written = writeFileAtomic(file, *bytes, 0644); !written) {
        logf("arte: %s", written.error().message().c_str());
      }
    }
  }

  auto body = readWhole(file);
  if (!body) return {};
  // The lookup cannot come back empty here, since artTarget refuses names outside the table.
  return {200, std::string(*artContentType(target->file)), std::move(*body)};
}

}  // namespace quorvane
