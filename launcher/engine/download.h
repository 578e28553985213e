// The download engine: one content of a release into its staging file. Each attempt resumes what
// is staged with a range request, hashes while it writes and proves the digest at the end; a
// connection that goes silent is ended, an expired address is renewed from a fresh manifest, and
// failed attempts are retried with growing waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"
#include "engine/delta.h"
#include "engine/task.h"
#include "engine/token_bucket.h"
#include "net/server.h"

namespace quorvane {

// Everything about the downloads that tests shorten or replace; defaults are the product's.
struct DownloadOptions {
  // Attempts per content before its last failure is the answer.
  int attempts = 4;
  // The wait before attempt k (k = 1, 2, 3, ...) of a download is k times this.
  std::chrono::milliseconds retryStep{2000};
  // An attempt that receives no byte for this long ends as "offline" (and is retried), so a
  // connection that stays open but sends nothing cannot hold an install for ever. 0: no limit.
  std::chrono::milliseconds stallTimeout{60'000};
  // Bytes per second per download, for development (QUORVANE_DEV_LIMIT_MB); 0 for none. Only
  // while the program's budget (`Downloader::budget`) sets no limit.
  double speedLimit = 0;
};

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
  // The same for the address of the content's chunk index, which expires with the others.
  [[nodiscard]] std::string renewChunks(const Ctx& ctx, const File& entry, const std::string& stale);

 private:
  struct Addresses {
    std::string url;
    std::string chunks;
  };
  [[nodiscard]] std::string renewed(const Ctx& ctx, const File& entry, const std::string& stale,
                                    std::string Addresses::*which);

  Server& server_;
  const std::string gameID_;
  std::mutex mu_;
  std::unordered_map<std::string, Addresses> latest_;  // digest -> newest addresses known
};

class StallWatch;

// The staging file of one worker's last small content, which arrived whole and matched its digest
// but is not written yet. A worker writes it while its next request waits for the host, so that
// the disk's work for one file overlaps the host's for the next instead of adding to it. Its bytes
// count as done from their arrival, as written ones do; whatever is held when the worker stops is
// written by its last `flush`, so a paused install stages all it counted.
class WriteBehind {
 public:
  WriteBehind() = default;
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Writes what is held, if anything. A write that failed while a request waited is answered here.
  [[nodiscard]] Status flush();

 private:
  friend class Downloader;
  void hold(Task& task, const std::filesystem::path& staging, std::string bytes);
  // Writes what is held and keeps a failure for the next `flush`.
  void writeNow();

  Task* task_ = nullptr;
  std::filesystem::path path_;
  std::string bytes_;
  bool held_ = false;
  std::optional<Error> failure_;
};

// Fetches contents from one API client. Safe to use from several threads at once; one watch
// thread serves the stall limit of every attempt, and one budget the rate of them all.
class Downloader : private ChunkHost {
 public:
  Downloader(Server& server, DownloadOptions options);
  ~Downloader();
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Fetches `entry` into `staging`, keeping what earlier attempts or runs staged, and refreshes
  // an address that expired through `links`. A staging file that already holds the content is
  // proved without a request. On failure what arrived stays staged for the next run, unless it
  // can never be this content. A cancelled `ctx` is the answer, whatever the attempt ended with.
  // When the entry names a chunk index and `earlier` is a local copy of an earlier state of the
  // content, only the chunks that copy lacks are fetched (delta.h); else the content comes whole.
  [[nodiscard]] Status fetch(const Ctx& ctx, Task& task, LinkRenewal& links, const std::filesystem::path& staging,
                             const File& entry, const std::filesystem::path& earlier = {});
  // What the caller knows of a content's staging file before its first attempt.
  enum class Staged : uint8_t { unknown, nothing };
  // The same for one worker of many: a small content may be left in `behind`, to be written while
  // the worker's next request waits (the content `behind` held so far is written then). With
  // `Staged::nothing` (the caller listed the staging folder) the first attempt does not look for
  // a staging file.
  [[nodiscard]] Status fetch(const Ctx& ctx, Task& task, LinkRenewal& links, const std::filesystem::path& staging,
                             const File& entry, const std::filesystem::path& earlier, WriteBehind& behind,
                             Staged staged);

  // The budget of every download of this downloader; its rate may change while they run.
  [[nodiscard]] TokenBucket& budget() { return budget_; }

 private:
  // One attempt, without retries.
  [[nodiscard]] Status fetchOnce(const Ctx& ctx, Task& task, const std::filesystem::path& staging, const File& entry,
                                 WriteBehind& behind, Staged staged);
  // The transfers of a chunk assembly, under the same stall watch, budget and priority.
  [[nodiscard]] Result<std::string> fetchIndex(const Ctx& ctx, const std::string& url, size_t limit) override;
  [[nodiscard]] Status fetchRange(const Ctx& ctx, const std::string& url, int64_t first, int64_t last,
                                  const Sink& sink) override;

  Server& server_;
  const DownloadOptions options_;
  TokenBucket budget_;
  std::unique_ptr<StallWatch> stalls_;
};

}  // namespace quorvane
