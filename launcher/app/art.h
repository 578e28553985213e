// The art route: the games' pictures, served to the page under "/art/<id>/<file>" from a local
// cache of the service's "/shared/games/<id>/<file>".
//
// A cached picture is fresh for 24 hours after its last write; a stale one is fetched again and,
// when the service cannot be reached, still served. Only the four file names of the content-type
// table and valid game ids are ever fetched, so a page request can neither reach another address
// of the service nor a path outside the cache.
//
// Used by both shells' page servers, several requests at a time; the route holds no state of its
// own and takes no lock of the application object.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace quorvane {

class Server;

// One answer of a page request that the embedded page files do not serve.
struct PageAnswer {
  int status = 404;
  std::string contentType;
  std::string body;
};

// The content type of a picture the route serves; none for any other file name.
[[nodiscard]] std::optional<std::string_view> artContentType(std::string_view fileName);

// A rooted path with "." and ".." resolved and repeated "/" folded; ".." never climbs above "/".
[[nodiscard]] std::string cleanUrlPath(std::string_view path);

struct ArtTarget {
  std::string id;
  std::string file;
};
// The picture a request path asks for, or none when the route answers "not found" without
// looking further: the path must begin with "/art/" before and after cleaning and then hold
// exactly an id that passes validID and a file name of the table.
[[nodiscard]] std::optional<ArtTarget> artTarget(std::string_view requestPath);

// configDir()/"arte", worked out at each call.
[[nodiscard]] std::filesystem::path defaultArtCache();

inline constexpr std::chrono::seconds kArtFresh{24 * 60 * 60};

class ArtRoute {
 public:
  // `cacheDir` is asked at every request (the configuration folder follows the environment).
  explicit ArtRoute(Server& server, std::function<std::filesystem::path()> cacheDir = defaultArtCache);

  // Answers one request path; `ctx` is the request's own cancellation. Never fails: a picture that
  // cannot be fetched or cached is served from the cache when possible, else "not found".
  [[nodiscard]] PageAnswer serve(const Ctx& ctx, std::string_view requestPath) const;

 private:
  Server& server_;
  std::function<std::filesystem::path()> cacheDir_;
};

}  // namespace quorvane
