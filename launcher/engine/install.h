// The install engine: bringing a game folder to the state of a signed release manifest.
//
// `Installer::install` serves a first install, an update and a repair alike. It fetches the
// manifest, proves its signature, compares every listed file with the install record (or, for a
// repair, with its digest), downloads each missing content once into a staging file named by its
// digest, places the files, creates the listed links, removes what the release dropped and writes
// the install record last. Until that record is written the previous one stays in force, so a run
// that ends early (pause, failure, a killed process) leaves a folder that the next run completes.
//
// Layout inside a game folder:
//   .quorvane/estado.json              the install record (state.h)
//   .quorvane/descargas/<sha256>.part  one staging file per content, resumed across runs
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/files.h"
#include "engine/task.h"
#include "net/server.h"

namespace quorvane {

inline constexpr const char* kStagingFolder = "descargas";
inline constexpr const char* kStagingSuffix = ".part";
// Kept free beyond the bytes still to download, so that an install never fills the disk.
inline constexpr int64_t kSpaceMargin = 200LL * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Install, update and repair

// The development speed limit from the text of QUORVANE_DEV_LIMIT_MB: megabytes (10^6 bytes) per
// second as bytes per second; 0 (no limit) when empty, unparsable, not positive or not finite.
[[nodiscard]] double parseSpeedLimit(const char* text);
// QUORVANE_DEV_LIMIT_MB of this process, read once.
[[nodiscard]] double devSpeedLimit();

// How the install decides that a file on disk is current: by the install record's size and
// modification time (install, update), or by reading it and comparing its digest (repair).
enum class Verify : bool { byRecord, byDigest };

// Everything about the engine that tests shorten or replace; defaults are the product's.
struct InstallOptions {
  int workers = 4;
  // The wait before attempt k (k = 1, 2, 3) of a download is k times this.
  std::chrono::milliseconds retryStep{2000};
  // An attempt that receives no byte for this long ends as "offline" (and is retried), so a
  // connection that stays open but sends nothing cannot hold an install for ever. 0: no limit.
  std::chrono::milliseconds stallTimeout{60'000};
  // Bytes per second per download; 0 for none.
  double speedLimit = devSpeedLimit();
  // Free bytes for the folder; empty for the platform's `freeSpace`.
  std::function<Result<int64_t>(const std::filesystem::path&)> freeSpace;
};

class StallWatch;

// Fresh addresses for the contents of one run after their links expired. Addresses of one
// manifest usually expire together: the first worker to find its link expired fetches the
// manifest again and the others take their new address from that one answer, so an expiry costs
// one manifest request, not one per file. Safe to use from every worker at once.
class LinkRenewal {
 public:
  LinkRenewal(Server& server, std::string gameID) : server_(server), gameID_(std::move(gameID)) {}

  [[nodiscard]] const std::string& gameID() const { return gameID_; }
  // The address to try next for `entry`, whose address `stale` expired: a newer one that another
  // worker already fetched, else one from a manifest fetched now, else `stale` itself when the
  // manifest cannot be had (the next attempt then fails and asks again).
  [[nodiscard]] std::string renew(const Ctx& ctx, const File& entry, const std::string& stale);

 private:
  Server& server_;
  const std::string gameID_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> latest_;  // digest -> newest address known
};

// Runs installs and downloads against one API client. Safe to use from several threads at once,
// for different game folders.
class Installer {
 public:
  explicit Installer(Server& server, InstallOptions options = {});
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Brings `dir` to the state of the game's signed release. On success the install record is
  // written; on any error the previous record stays in force. A cancelled `ctx` ends the run with
  // the cancellation error unless it has begun placing files, which it then finishes.
  [[nodiscard]] Status install(const Ctx& ctx, Task& task, const std::string& gameID, const std::filesystem::path& dir,
                               Verify verify);

  // Fetches one content into its staging file with up to 4 attempts, refreshing an expired
  // address from a newly fetched manifest.
  [[nodiscard]] Status download(const Ctx& ctx, Task& task, const std::string& gameID,
                                const std::filesystem::path& staging, const File& entry);
  // The same, sharing refreshed addresses with the other downloads of one run.
  [[nodiscard]] Status download(const Ctx& ctx, Task& task, LinkRenewal& links, const std::filesystem::path& staging,
                                const File& entry);
  // One attempt: resumes the staging file with a range request, hashes while writing and proves
  // the digest at the end.
  [[nodiscard]] Status downloadOnce(const Ctx& ctx, Task& task, const std::filesystem::path& staging,
                                    const File& entry);

  [[nodiscard]] const InstallOptions& options() const { return options_; }
  [[nodiscard]] Server& server() const { return server_; }

 private:
  Server& server_;
  InstallOptions options_;
  std::unique_ptr<StallWatch> stalls_;
};

}  // namespace quorvane
