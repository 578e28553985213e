// The launcher updating itself: the announced release, its download into the update stage
// folder, the swap of the program files and the relaunch, and the clean-up at the next start.
#include "app/update.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/app.h"
#include "app/vocabulary.h"
#include "base/file_io.h"
#include "base/log.h"
#include "engine/files.h"
#include "engine/install.h"
#include "platform/platform.h"
#include "store/state.h"

namespace quorvane {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Versions

namespace {

std::vector<std::string_view> versionParts(std::string_view version) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t dot = version.find('.');
    parts.push_back(version.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    version.remove_prefix(dot + 1);
  }
}

// A part read as a whole decimal number: its sign and its digits without leading zeros, so that
// numbers of any length compare without overflowing.
struct WholeNumber {
  bool negative = false;
  std::string_view digits;
};

std::optional<WholeNumber> wholeNumber(std::string_view part) {
  WholeNumber n;
  if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
    n.negative = part[0] == '-';
    part.remove_prefix(1);
  }
  if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  n.digits = part.substr(std::min(part.find_first_not_of('0'), part.size()));
  if (n.digits.empty()) n.negative = false;  // -0 is 0
  return n;
}

bool lessNumber(const WholeNumber& a, const WholeNumber& b) {
  if (a.negative != b.negative) return a.negative;
  // Without leading zeros a longer run of digits is the larger magnitude.
  int magnitude =
      a.digits.size() != b.digits.size() ? (a.digits.size() < b.digits.size() ? -1 : 1) : a.digits.compare(b.digits);
  return a.negative ? magnitude > 0 : magnitude < 0;
}

}  // namespace

bool olderVersion(std::string_view a, std::string_view b) {
  auto partsA = versionParts(a), partsB = versionParts(b);
  for (size_t i = 0; i < std::max(partsA.size(), partsB.size()); ++i) {
    std::string_view x = i < partsA.size() ? partsA[i] : "", y = i < partsB.size() ? partsB[i] : "";
    if (x == y) continue;
    // The first differing position decides, even when its parts are equal as numbers (01 and 1).
    auto nx = wholeNumber(x), ny = wholeNumber(y);
    if (nx && ny) return lessNumber(*nx, *ny);
    return x < y;  // byte by byte: char_traits<char> compares as unsigned char
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// The program's place and the swap

std::optional<ProgramLocation> selfLocation(const fs::path& program) {
  fs::path path = program;
  if (path.empty()) {
    auto own = selfPath();
    if (!own) return std::nullopt;
    path = *own;
  }
  std::error_code ec;
  if (fs::path resolved = fs::canonical(path, ec); !ec) path = resolved;
  if (!replaceableProgram(path)) return std::nullopt;
  return ProgramLocation{path.parent_path(), path.filename()};
}

namespace {

fs::path oldProgramIn(const fs::path& stage, const fs::path& name) {
  fs::path old(kOldProgramPrefix);
  old += name;
  return stage / old;
}

Error moveError(const fs::path& from, const fs::path& to, const std::error_code& ec) {
  return {ErrorKind::disk, "mover " + from.string() + " a " + to.string() + ": " + ec.message()};
}

}  // namespace

Result<fs::path> swapSelf(const fs::path& folder, const fs::path& name, const std::string& runningVersion) {
  const fs::path stage = folder / kUpdateStageFolder;
  const Installed downloaded = loadInstalled(stage);
  if (downloaded.Launch.empty()) return fail(Error(ErrorKind::other, "nothing downloaded"));
  // The stage folder may hold whatever an earlier run left: never step back to it.
  if (!olderVersion(runningVersion, downloaded.Version)) {
    return fail(Error(ErrorKind::other, "the downloaded version " + downloaded.Version + " is not newer"));
  }
  // Only a regular file moves: a link moved one folder up points elsewhere or at nothing, and a
  // path through a link would move a file from outside the stage folder.
  auto launch = launchPath(stage, downloaded.Launch);
  if (!launch) return fail(launch.error());
  auto fresh = inside(stage, *launch);
  if (!fresh) return fail(fresh.error());

  const fs::path current = folder / name;
  const fs::path old = oldProgramIn(stage, name);
  std::error_code ec;
  fs::remove_all(old, ec);  // left by an earlier swap that failed; what stays makes the rename fail
  fs::rename(current, old, ec);
  if (ec) return fail(moveError(current, old, ec));
  fs::rename(*fresh, current, ec);
  if (ec) {
    std::error_code ignored;
    fs::rename(old, current, ignored);
    return fail(moveError(*fresh, current, ec));
  }
  return current;
}

void cleanStage(const fs::path& stage, const std::string& runningVersion) {
  // Collected first: removing entries while a directory is being read may skip others.
  std::vector<fs::path> oldPrograms;
  const auto prefix = fs::path(kOldProgramPrefix).native();
  std::error_code ec;
  for (fs::directory_iterator it(stage, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().native().starts_with(prefix)) oldPrograms.push_back(it->path());
  }
  for (const fs::path& old : oldPrograms) fs::remove_all(old, ec);
  // A download of another version is kept: the next download resumes or checks it.
  const std::string staged = loadInstalled(stage).Version;
  if (!staged.empty() && staged == runningVersion) fs::remove_all(stage, ec);
}

// ---------------------------------------------------------------------------------------------
// The application object's side

// One run of the self-update download: its context, a child of the window's, and whether its
// work has ended, which the next run waits for before it touches the stage folder.
struct App::SelfRun {
  explicit SelfRun(Ctx runCtx) : ctx(std::move(runCtx)) {}

  void end() {
    std::lock_guard lock(mu);
    ended = true;
    changed.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return ended; });
  }

  const Ctx ctx;
  std::mutex mu;
  std::condition_variable changed;
  bool ended = false;
};

namespace {

bool sameRecord(const SelfUpdate& a, const SelfUpdate& b) {
  return a.State == b.State && a.Version == b.Version && a.Notes == b.Notes && a.Required == b.Required &&
         a.Page == b.Page;
}

// Downloads the release into the stage folder and proves that it is the version asked for and a
// program this machine can start.
Status installSelf(Installer& installer, const Ctx& ctx, const fs::path& stage, const std::string& version) {
  // Not entered in the task table: no progress events, no pause, not stopped at sign-out.
  Task task(kLauncherGameID);
  if (auto installed = installer.install(ctx, task, kLauncherGameID, stage, Verify::byRecord); !installed) {
    return installed;
  }
  const Installed downloaded = loadInstalled(stage);
  if (downloaded.Version != version) return fail(Error(ErrorKind::other, "another version was published meanwhile"));
  // Proved on the disk without following links before the program is read: a link would have
  // another file's contents vouch for what the swap moves.
  auto launch = launchPath(stage, downloaded.Launch);
  if (!launch) return fail(launch.error());
  auto program = inside(stage, *launch);
  if (!program) return fail(program.error());
  return runnableHere(*program);
}

}  // namespace

SelfUpdate App::SelfUpdateState() const {
  std::lock_guard lock(mu_);
  return self_;
}

std::optional<fs::path> App::stageFolder() const {
  auto where = selfLocation(options_.program);
  if (!where) return std::nullopt;
  fs::path stage = where->folder / kUpdateStageFolder;
  if (!createFolders(stage)) return std::nullopt;
  return stage;
}

void App::checkSelf(const std::optional<SelfRelease>& announced) {
  const bool other = announced && options_.version != "dev" && announced->Version != options_.version;
  // Only ever forward: the catalogue that announces versions is not signed, and an older signed
  // launcher is what a rollback to a known fault would serve.
  const bool differs = other && olderVersion(options_.version, announced->Version);
  const bool required = differs && !announced->Required.empty() && olderVersion(options_.version, announced->Required);
  // Found and made before the lock is taken, so that no disk work happens under it; for a version
  // the record already follows the folder is there and this changes nothing.
  const std::optional<fs::path> stage = differs ? stageFolder() : std::nullopt;

  SelfUpdate before, after;
  std::shared_ptr<SelfRun> previous, run;
  bool refused = false;
  {
    std::lock_guard lock(mu_);
    before = self_;
    if (other && !differs && refusedSelf_ != announced->Version) {
      refusedSelf_ = announced->Version;
      refused = true;
    }
    if (!differs) {
      self_ = {};
    } else if (self_.Version == announced->Version && !self_.State.empty()) {
      self_.Required = required;
    } else {
      self_ = {std::string(textOf(SelfUpdateState::manual)), announced->Version, announced->Notes, required,
               server_->base() + "/es/launcher/"};
      if (stage) {
        self_.State = textOf(SelfUpdateState::downloading);
        // Taken over under the same lock that names the version, so that the runs follow the
        // order of the records.
        run = std::make_shared<SelfRun>(ctx_->child());
        previous = std::exchange(selfRun_, run);
      }
    }
    after = self_;
  }
  if (refused) {
    logf("el launcher anunciado %s no es más nuevo que este (%s): no se instala", announced->Version.c_str(),
         options_.version.c_str());
  }
  if (run) startSelfDownload(previous, run, *stage, announced->Version);
  if (!sameRecord(before, after)) {
    emit("launcher");
    emit("library");
  }
}

void App::startSelfDownload(const std::shared_ptr<SelfRun>& previous, const std::shared_ptr<SelfRun>& run,
                            const fs::path& stage, const std::string& version) {
  if (previous) previous->ctx->cancel();
  startBackground([this, previous, run, stage, version] {
    // Two runs never work on the stage folder at once: the one this replaces ends first.
    if (previous) previous->wait();
    downloadSelf(run->ctx, stage, version);
    run->end();
  });
}

void App::downloadSelf(const Ctx& ctx, const fs::path& stage, const std::string& version) {
  Status result = installSelf(*installer_, ctx, stage, version);
  {
    std::lock_guard lock(mu_);
    // A record that moved on to another version (or to none) ignores this run's outcome.
    const bool current = self_.Version == version;
    // The reason is logged before the state says "failed", so whoever sees the state finds it.
    if (current && !result) logf("actualizar el launcher a %s: %s", version.c_str(), result.error().message().c_str());
    if (current) self_.State = textOf(result ? SelfUpdateState::ready : SelfUpdateState::failed);
  }
  emit("launcher");
}

Status App::RestartToUpdate() {
  bool ready = false, busy = false;
  {
    std::lock_guard lock(mu_);
    ready = self_.State == textOf(SelfUpdateState::ready);
    busy = activity_.restart() != Answer::go;
  }
  if (!ready) return fail(Error::coded(PageCode::not_ready));
  if (busy) return fail(Error::coded(PageCode::busy));
  auto where = selfLocation(options_.program);
  if (!where) return fail(diskError());
  auto swapped = swapSelf(where->folder, where->name, options_.version);
  if (!swapped) {
    logf("actualizar el launcher: %s", swapped.error().message().c_str());
    return fail(diskError());
  }
  // The new program is in place either way: a failed start leaves it for the next start by hand.
  const StartWith with = shell_ != nullptr ? shell_->restartWith() : StartWith{};
  if (auto started = relaunch(selfPid(), *swapped, with); !started) {
    logf("abrir el launcher nuevo: %s", started.error().message().c_str());
  }
  if (shell_ != nullptr) shell_->quit();
  return {};
}

void App::cleanSelf() const {
  if (auto where = selfLocation(options_.program)) cleanStage(where->folder / kUpdateStageFolder, options_.version);
}

}  // namespace quorvane
