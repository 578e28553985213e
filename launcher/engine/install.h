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
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/download.h"
#include "engine/files.h"
#include "engine/task.h"
#include "engine/work_priority.h"
#include "net/server.h"

namespace quorvane {

inline constexpr const char* kStagingFolder = "descargas";
inline constexpr const char* kStagingSuffix = ".part";
// Kept free beyond the bytes still to download, so that an install never fills the disk.
inline constexpr int64_t kSpaceMargin = 200LL * 1024 * 1024;

// ---------------------------------------------------------------------------------------------
// Install, update and repair

// How the install decides that a file on disk is current: by the install record's size and
// modification time (install, update), or by reading it and comparing its digest (repair).
enum class Verify : bool { byRecord, byDigest };

// Everything about the engine that tests shorten or replace; defaults are the product's.
struct InstallOptions {
  int workers = 4;
  // The downloads' retry wait, stall limit and development speed limit, as DownloadOptions
  // describes them.
  std::chrono::milliseconds retryStep{2000};
  std::chrono::milliseconds stallTimeout{60'000};
  double speedLimit = 0;
  // Free bytes for the folder; empty for the platform's `freeSpace`.
  std::function<Result<int64_t>(const std::filesystem::path&)> freeSpace;
};

// Runs installs against one API client, its downloads through one Downloader. Safe to use from
// several threads at once, for different game folders.
class Installer {
 public:
  explicit Installer(Server& server, InstallOptions options = {});
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Brings `dir` to the state of the game's signed release. On success the install record is
  // written; on any error the previous record stays in force. A cancelled `ctx` ends the run with
  // the cancellation error unless it has begun placing files, which it then finishes.
  [[nodiscard]] Status install(const Ctx& ctx, Task& task, const std::string& gameID, const std::filesystem::path& dir,
                               Verify verify);

  // The budget of every download of every run, in bytes per second (0: none), and the priority
  // of their work: both take effect at once in the runs under way.
  void limitDownloads(double bytesPerSecond) { downloads_.budget().setRate(bytesPerSecond); }
  // False when some thread's priority stayed low (PriorityGroup::set).
  [[nodiscard]] bool prioritize(WorkPriority priority) { return priority_.set(priority); }

 private:
  Server& server_;
  InstallOptions options_;
  Downloader downloads_;
  PriorityGroup priority_;
};

}  // namespace quorvane
