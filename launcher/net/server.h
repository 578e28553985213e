// The client of the service's web API.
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

#include "base/build_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "records/records.h"

namespace quorvane {

// How much of an answer is read into memory: the limits stop a server that never ends its answer.
inline constexpr size_t kAnswerLimit = 8 * 1024 * 1024;
inline constexpr size_t kFetchLimit = 16 * 1024 * 1024;

// A release manifest is decoded as it arrives, before its signature can be checked, so what an
// unsigned one costs is bounded here: by its length, and by its files, since each one is a whole
// record however short its text. The bounds leave room over the largest release the launcher is
// measured with (a hundred thousand files, about 300 bytes each); the launcher's own release is a
// handful of files, and the self-update fetches its manifest unasked, so its bounds are smaller.
struct ManifestLimits {
  size_t bytes;
  size_t entries;  // list entries: the files, and any list the service adds
};
inline constexpr ManifestLimits kGameManifestLimits{64 * 1024 * 1024, 250'000};
inline constexpr ManifestLimits kLauncherManifestLimits{1024 * 1024, 1'000};
// The launcher's own release, published by the service as one more game.
inline constexpr const char* kLauncherReleaseID = "quorvane-launcher";

// Settings of the HTTP client that tests shorten; defaults are the product's values.
struct ServerTimeouts {
  std::chrono::milliseconds call{30'000};            // one API call
  std::chrono::milliseconds fetch{20'000};           // one whole-file fetch
  std::chrono::milliseconds servers{10'000};         // the game-server states
  std::chrono::milliseconds connect{15'000};         // opening a connection (TCP and TLS)
  std::chrono::milliseconds header{30'000};          // from sending a request to its answer's headers
  size_t manifestLimit = kGameManifestLimits.bytes;  // lowered by tests, which cannot send 64 MiB quickly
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
  // Refused, without reading on, when longer or with more entries than its ManifestLimits allow.
  [[nodiscard]] Result<Manifest> manifest(const Ctx& ctx, const std::string& gameID);
  [[nodiscard]] Result<std::string> ticket(const Ctx& ctx);

  // GET of an absolute address, with "Range: bytes=OFFSET-" when offset > 0; any status is returned.
  // `whileWaiting` is the caller's work for the time the host takes to answer (see http::Request).
  [[nodiscard]] Result<std::unique_ptr<Download>> download(const Ctx& ctx, const std::string& url, int64_t offset,
                                                           std::function<void()> whileWaiting = {});
  // GET of the bytes `first` to `last` (both included) of an absolute address, with
  // "Range: bytes=FIRST-LAST" even from 0; any status is returned, and the caller checks that the
  // answer is that part.
  [[nodiscard]] Result<std::unique_ptr<Download>> downloadRange(const Ctx& ctx, const std::string& url, int64_t first,
                                                                int64_t last);
  // GET of an absolute address under its own time limit; only status 200 succeeds; 16 MiB at most.
  [[nodiscard]] Result<std::string> fetch(const Ctx& ctx, const std::string& url);

  // One API call: `path` is appended to the base address; `body` (when given) is sent as JSON and
  // a 2xx answer is decoded into `result` (when given).
  [[nodiscard]] Status call(const Ctx& ctx, const std::string& method, const std::string& path, const Json* body,
                            const std::function<Status(const Json&)>& result);

 private:
  struct Impl;
  // A GET of a release file with the Range header line `range` (none when empty).
  [[nodiscard]] Result<std::unique_ptr<Download>> get(const Ctx& ctx, const std::string& url, const std::string& range,
                                                      std::function<void()> whileWaiting = {});
  // A GET whose 2xx answer is decoded by `decode` as it arrives, up to `limit` bytes; any other
  // answer is read and judged as `call` judges it. `decode` is told the body's length when the
  // answer gives it (0 otherwise), no more than `limit`.
  [[nodiscard]] Status callStreamed(const Ctx& ctx, const std::string& path, size_t limit,
                                    const std::function<Status(const JsonReader&, size_t)>& decode);
  std::string base_;
  ServerTimeouts timeouts_;
  mutable std::mutex mu_;  // guards token_ only
  std::string token_;
  std::unique_ptr<Impl> impl_;
};

// The default address of the service when QUORVANE_SERVER is not set.
inline constexpr const char* kDefaultServer = "https://quorvane.com";

// QUORVANE_SERVER, or the service's own address when it is empty or not set. Read once, by the
// entry point.
[[nodiscard]] std::string serverBaseFromEnv();

}  // namespace quorvane
