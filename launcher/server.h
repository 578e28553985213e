// The client of the service's web API and the records the service sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "build_config.h"

namespace quorvane {

// The platform word of catalogue queries, manifest paths and sessions.
inline constexpr const char* kPlatform = "windows";

struct Account {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  int64_t Role = 0;
  bool operator==(const Account&) const = default;
};
template <class V>
void describe(V& v, Account& a) {
  v("id", a.ID);
  v("name", a.Name);
  v("email", a.Email);
  v("role", a.Role);
}

struct Release {
  std::string Version;
  int64_t Size = 0;
  std::string Notes;
  int64_t Published = 0;
  bool operator==(const Release&) const = default;
};
template <class V>
void describe(V& v, Release& r) {
  v("version", r.Version);
  v("size", r.Size);
  v("notes", r.Notes);
  v("published", r.Published);
}

struct Game {
  std::string ID;
  std::string Name;
  std::string Tagline;
  std::string Site;
  std::map<std::string, std::string> Art;
  bool Owned = false;
  std::string Price;
  std::string Store;
  std::string Notes;
  std::string Server;
  std::optional<Release> Rel;  // "release"; none when the game has no release for this platform
  bool operator==(const Game&) const = default;
};
template <class V>
void describe(V& v, Game& g) {
  v("id", g.ID);
  v("name", g.Name);
  v("tagline", g.Tagline);
  v("site", g.Site);
  v("art", g.Art);
  v("owned", g.Owned);
  v("price", g.Price);
  v("store", g.Store);
  v("notes", g.Notes);
  v("server", g.Server);
  v("release", g.Rel);
}

struct SelfRelease {
  std::string Version;
  int64_t Size = 0;
  std::string Notes;
  std::string Required;
  bool operator==(const SelfRelease&) const = default;
};
template <class V>
void describe(V& v, SelfRelease& r) {
  v("version", r.Version);
  v("size", r.Size);
  v("notes", r.Notes);
  v("required", r.Required);
}

struct File {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  uint32_t Mode = 0;
  std::string Link;
  std::string URL;
  bool operator==(const File&) const = default;
};
template <class V>
void describe(V& v, File& f) {
  v("path", f.Path);
  v("size", f.Size);
  v("sha256", f.SHA256);
  v("mode", f.Mode);
  v("link", f.Link);
  v("url", f.URL);
}

struct Manifest {
  std::string GameID;  // "game"
  std::string Platform;
  std::string Version;
  std::string Launch;
  std::string Notes;
  int64_t Size = 0;
  std::vector<File> Files;
  std::string Signature;
  bool operator==(const Manifest&) const = default;
};
template <class V>
void describe(V& v, Manifest& m) {
  v("game", m.GameID);
  v("platform", m.Platform);
  v("version", m.Version);
  v("launch", m.Launch);
  v("notes", m.Notes);
  v("size", m.Size);
  v("files", m.Files);
  v("signature", m.Signature);
}

// Settings of the HTTP client that tests shorten; defaults are the product's values.
struct ServerTimeouts {
  std::chrono::milliseconds call{30'000};       // one API call
  std::chrono::milliseconds fetch{20'000};      // one whole-file fetch
  std::chrono::milliseconds servers{10'000};    // the game-server states
  std::chrono::milliseconds connect{15'000};    // opening a connection (TCP and TLS)
  std::chrono::milliseconds header{30'000};     // from sending a request to its answer's headers
};

// An open answer of `Download`: status and headers are known, the body is read by the caller.
class Download {
 public:
  virtual ~Download() = default;
  [[nodiscard]] virtual long status() const = 0;
  // Code and reason of the answer, such as "404 Not Found" (the reason added when the server sent none).
  [[nodiscard]] virtual std::string statusLine() const = 0;
  // A header of the answer by name (case-insensitive), empty when absent.
  [[nodiscard]] virtual std::string header(const std::string& name) const = 0;
  // Reads up to `size` bytes of the body into `buf`. Returns the count, 0 at the end of the body,
  // or the transport error (the context's error when it ended, else "offline").
  [[nodiscard]] virtual Result<size_t> read(char* buf, size_t size) = 0;
};

class Server {
 public:
  explicit Server(std::string base, ServerTimeouts timeouts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] const std::string& base() const { return base_; }

  void setToken(std::string token);
  [[nodiscard]] std::string token() const;
  // Same scheme and same host (with port) as the base address.
  [[nodiscard]] bool ours(const std::string& url) const;

  struct SignIn {
    Account account;
    std::string token;
  };
  [[nodiscard]] Result<SignIn> login(const Ctx& ctx, const std::string& email, const std::string& password);
  [[nodiscard]] Result<std::optional<Account>> me(const Ctx& ctx);
  [[nodiscard]] Status logout(const Ctx& ctx);
  struct Catalogue {
    std::vector<Game> games;
    std::optional<SelfRelease> launcher;
  };
  [[nodiscard]] Result<Catalogue> games(const Ctx& ctx);
  [[nodiscard]] Result<std::map<std::string, std::string>> servers(const Ctx& ctx);
  [[nodiscard]] Result<Manifest> manifest(const Ctx& ctx, const std::string& gameID);
  [[nodiscard]] Result<std::string> ticket(const Ctx& ctx);

  // GET of an absolute address, with "Range: bytes=OFFSET-" when offset > 0; any status is returned.
  [[nodiscard]] Result<std::unique_ptr<Download>> download(const Ctx& ctx, const std::string& url, int64_t offset);
  // GET of an absolute address under its own time limit; only status 200 succeeds; 16 MiB at most.
  [[nodiscard]] Result<std::string> fetch(const Ctx& ctx, const std::string& url);

  // One API call: `path` is appended to the base address; `body` (when given) is sent as JSON and
  // a 2xx answer is decoded into `result` (when given).
  [[nodiscard]] Status call(const Ctx& ctx, const std::string& method, const std::string& path,
                            const Json* body, const std::function<Status(const Json&)>& result);

 private:
  struct Impl;
  std::string base_;
  ServerTimeouts timeouts_;
  mutable std::mutex mu_;  // guards token_ only
  std::string token_;
  std::unique_ptr<Impl> impl_;
};

// The default address of the service when QUORVANE_SERVER is not set.
inline constexpr const char* kDefaultServer = "https://quorvane.com";

}  // namespace quorvane
