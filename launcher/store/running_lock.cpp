/*
 * Tells whether a game runs, and refuses a second start while it does. A starter calls take(),
 * starts the game with descriptor() passed on, then calls record() with the new process id; other
 * programs ask runningGame(). On Linux the answer comes from the file lock and the record only
 * adds detail. On Windows take() locks nothing: the answer comes from comparing the record with
 * the live process.
 */
#include "store/running_lock.h"

#ifdef _WIN32
#include "base/win32.h"
#else
#include "base/fd.h"
#include "store/file_lock.h"
#endif

#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "records/ids.h"
#include "store/game_lock.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

fs::path runningRecordPath(const std::string& id) {
  return lockFolder() / (id + ".juego.json");
}

std::optional<RunningGame> readRunningRecord(const std::string& id) {
  auto text = readWhole(runningRecordPath(id));
  if (!text) return std::nullopt;
  RunningGame game;
  if (!decodeJson(*text, game)) return std::nullopt;
  return game;
}

}  // namespace

#ifdef _WIN32

// Empty, but a non-null pointer to it marks a lock that take() granted, which record() requires
// before writing.
struct RunningFile {};

namespace {

std::optional<int64_t> creationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
  // Joins the two 32-bit halves into one number: high 1 and low 5 give 4294967301.
  return static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime);
}

// Whether the recorded process still runs: the same id, started at the same moment.
bool alive(const RunningGame& game) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(game.pid)));
  if (process.get() == nullptr) return false;
  DWORD code = 0;
  // Opening the process is not proof that it runs: its object outlives it while some handle stays
  // open.
  if (!GetExitCodeProcess(process.get(), &code) || code != STILL_ACTIVE) return false;
  // An unreadable creation time is an empty optional, which equals no recorded number.
  return creationTime(process.get()) == game.started;
}

int64_t startTimeOf(int64_t pid) {
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (process.get() == nullptr) return 0;
  return creationTime(process.get()).value_or(0);
}

}  // namespace

Result<RunningLock> RunningLock::take(const std::string& id) {
  if (!validID(id)) return fail(Error::coded(PageCode::not_found));
  if (runningGame(id)) return fail(Error::coded(PageCode::busy));
  return RunningLock(id, std::make_unique<RunningFile>());
}

int RunningLock::descriptor() const {
  return -1;
}

std::optional<RunningGame> runningGame(const std::string& id) {
  if (!validID(id)) return std::nullopt;
  auto game = readRunningRecord(id);
  // The pid is checked before alive() narrows it to a DWORD; zero or a negative number names no
  // game.
  if (!game || game->pid <= 0 || !alive(*game)) return std::nullopt;
  return game;
}

#else

struct RunningFile {
  UniqueFd file;
};

namespace {

fs::path runningLockPath(const std::string& id) {
  return lockFolder() / (id + ".juego");
}

void logRunningUnlocked(const std::string& id, const Error& why) {
  logf("juego %s: %s; sigue sin bloqueo", id.c_str(), why.message().c_str());
}

int64_t startTimeOf(int64_t /*pid*/) {
  return 0;  // the lock, not the record, tells whether the game runs
}

}  // namespace

Result<RunningLock> RunningLock::take(const std::string& id) {
  if (!validID(id)) return fail(Error::coded(PageCode::not_found));
  if (auto made = createFolders(lockFolder()); !made) {
    logRunningUnlocked(id, made.error());
    // The game may still start: this empty lock gives descriptor() -1 and makes record() do
    // nothing.
    return RunningLock();
  }
  auto file = lockWholeFile(runningLockPath(id));
  if (!file) {
    // Only "busy" stops the start, as it means that another open holds this game's lock.
    if (file.error().pageCode() == PageCode::busy) return fail(file.error());
    logRunningUnlocked(id, file.error());
    return RunningLock();
  }
  return RunningLock(id, std::make_unique<RunningFile>(std::move(*file)));
}

int RunningLock::descriptor() const {
  return file_ ? file_->file.get() : -1;
}

std::optional<RunningGame> runningGame(const std::string& id) {
  // The lock is asked first, so a record left by a game that has ended is never read.
  if (!validID(id) || !wholeFileLocked(runningLockPath(id))) return std::nullopt;
  // Held before its record is written: the game is starting, its id not known yet.
  return readRunningRecord(id).value_or(RunningGame{});
}

#endif

RunningLock::RunningLock() = default;
RunningLock::RunningLock(std::string id, std::unique_ptr<RunningFile> file)
    : id_(std::move(id)), file_(std::move(file)) {}
// Defaulted here, where RunningFile is complete, as unique_ptr needs in order to delete it.
RunningLock::~RunningLock() = default;
RunningLock::RunningLock(RunningLock&&) noexcept = default;
RunningLock& RunningLock::operator=(RunningLock&&) noexcept = default;

void RunningLock::record(int64_t pid, std::string_view program) const {
  // A lock that holds nothing has no id to name the record's file.
  if (!file_) return;
  RunningGame game{pid, std::string(program), startTimeOf(pid)};
  // Rewritten at every start: a power cut may leave an old one, which no lock vouches for.
  if (auto written = writeFileAtomic(runningRecordPath(id_), encodeJson(game), 0644); !written) {
    logf("juego %s: %s", id_.c_str(), written.error().message().c_str());
  }
}

}  // namespace quorvane
