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
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server.h"

namespace quorvane {

inline constexpr const char* kStagingFolder = "descargas";
inline constexpr const char* kStagingSuffix = ".part";
// Kept free beyond the bytes still to download, so that an install never fills the disk.
inline constexpr int64_t kSpaceMargin = 200LL * 1024 * 1024;
// The parent under which default game folders are made; removed by `uninstall` once empty.
inline constexpr const char* kGamesParentName = "Quorvane";

// ---------------------------------------------------------------------------------------------
// Tasks and their progress

enum class Phase : uint8_t { checking, verifying, downloading, installing };
[[nodiscard]] const char* phaseName(Phase phase);

// One install, update or repair job. The install routine and its download workers move the
// counters and the phase; the progress reporter and the library view read them without a lock.
// Shared by pointer (it holds atomics and is never copied).
struct Task {
  explicit Task(std::string gameID, std::function<void()> cancelJob = [] {})
      : game(std::move(gameID)), cancel(std::move(cancelJob)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string game;
  // Cancels the job's context; only marks it and never waits for the job.
  const std::function<void()> cancel;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<Phase> phase{Phase::checking};
};

// What the page draws for a running task.
struct Progress {
  std::string Game;
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  double Speed = 0;  // bytes per second, smoothed; 0 when unknown
  int64_t ETA = -1;  // seconds left; -1 when unknown
  bool Paused = false;
  bool operator==(const Progress&) const = default;
};
template <class V>
void describe(V& v, Progress& p) {
  v("game", p.Game);
  v("phase", p.Phase);
  v("done", p.Done);
  v("total", p.Total);
  v("speed", p.Speed);
  v("eta", p.ETA);
  v("paused", p.Paused);
}

// The task's counters and phase as the page sees them, with the given speed.
[[nodiscard]] Progress snapshot(const Task& task, double speed);

// The reporter's memory between ticks: one sample per task, from which it smooths the speed.
// Used from the reporter's thread only.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // One tick at time `at` over the tasks now running: one report per task. Samples of tasks that
  // are no longer running are forgotten.
  [[nodiscard]] std::vector<Progress> tick(Clock::time_point at, const std::vector<std::shared_ptr<Task>>& tasks);

 private:
  struct Sample {
    Clock::time_point at;
    int64_t done = 0;
    double speed = 0;
  };
  std::map<std::string, Sample> samples_;
};

// ---------------------------------------------------------------------------------------------
// File helpers

// The path on disk of a manifest path inside `folder`, or "bad_path" when it is absolute, holds a
// "\" or ":", names the folder itself or climbs out of it. Lexical: the disk is not consulted.
[[nodiscard]] Result<std::filesystem::path> inside(const std::filesystem::path& folder, std::string_view manifestPath);

// A running SHA-256 digest (OpenSSL EVP). Not copyable.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  // Ends the digest and answers its 64 lower-case hex digits; the digest starts afresh afterwards.
  [[nodiscard]] std::string hex();
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of a file in lower-case hex, read in 1 MiB blocks; `progress` gets every block's
// byte count (also the final 0). Empty text when the file cannot be read or `ctx` ends, which
// never equals a manifest digest.
[[nodiscard]] std::string hashFile(const Ctx& ctx, const std::filesystem::path& file,
                                   const std::function<void(int64_t)>& progress);
// Feeds a whole file into `digest`.
[[nodiscard]] Status hashInto(Sha256& digest, const std::filesystem::path& file);
// Ends `digest` and compares it with the entry's. On a mismatch the staging file is deleted, its
// length is taken off the task's `done`, and the answer is "corrupt".
[[nodiscard]] Status checkSum(Task& task, Sha256& digest, const std::filesystem::path& staging, const File& entry);
// Copies a file's bytes to `to` (created or emptied, permissions 0666 less the umask).
[[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The path itself when it exists, else its nearest existing ancestor ("." for a relative path
// none of whose ancestors exists).
[[nodiscard]] std::filesystem::path existingParent(std::filesystem::path path);
// Removes `folder` and then each of its parents while they are empty, up to but never including
// `root`. Does nothing for a folder that is not below `root`.
void removeEmptyParents(const std::filesystem::path& root, std::filesystem::path folder);
// Removes what a game folder's install record lists, the state folder, and then the game folder
// and a parent named "Quorvane" when they are left empty. Files the record does not list (saved
// games, the game's own settings) stay. Fails ("disk") only when the state folder stays.
[[nodiscard]] Status uninstall(const std::filesystem::path& gameDir);
// 1 to 40 characters from a-z, 0-9 and "-": the ids that may become folder names and address parts.
[[nodiscard]] bool validID(std::string_view id);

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
  // One attempt: resumes the staging file with a range request, hashes while writing and proves
  // the digest at the end.
  [[nodiscard]] Status downloadOnce(const Ctx& ctx, Task& task, const std::filesystem::path& staging,
                                    const File& entry);

  [[nodiscard]] const InstallOptions& options() const { return options_; }

 private:
  Server& server_;
  InstallOptions options_;
  std::unique_ptr<StallWatch> stalls_;
};

}  // namespace quorvane
