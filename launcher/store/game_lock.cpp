#include "store/game_lock.h"

#ifdef _WIN32
#include "base/win32.h"
#else
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/fd.h"
#endif

#include "base/file_io.h"
#include "base/log.h"
#include "records/ids.h"
#include "store/state.h"

namespace quorvane {

namespace {

// Beside the settings: the one folder that the window and the command line of one user share.
constexpr const char* kLockFolder = "bloqueos";

void logUnlocked(const std::string& id, const Error& why) {
  logf("bloqueo de %s: %s; sigue sin bloqueo", id.c_str(), why.message().c_str());
}

}  // namespace

#ifdef _WIN32

struct LockFile {
  explicit LockFile(HANDLE h) : file(h) {}
  Handle file;
};

namespace {

// Open, then lock: a second holder's open succeeds (the file is shared) and its lock fails.
Result<std::unique_ptr<LockFile>> lockFile(const std::filesystem::path& path) {
  auto file = std::make_unique<LockFile>(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                     OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file->file.get() == INVALID_HANDLE_VALUE) return fail(windowsError("abrir el bloqueo", GetLastError()));
  OVERLAPPED at{};
  if (!LockFileEx(file->file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return fail(Error::coded(PageCode::busy));
    return fail(windowsError("LockFileEx", code));
  }
  return file;
}

}  // namespace

#else

struct LockFile {
  UniqueFd file;
};

namespace {

Result<std::unique_ptr<LockFile>> lockFile(const std::filesystem::path& path) {
  auto file = std::make_unique<LockFile>(UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)));
  if (!file->file.ok()) return fail(systemError("abrir " + path.string(), errno));
  while (::flock(file->file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(Error::coded(PageCode::busy));
    return fail(systemError("flock " + path.string(), errno));
  }
  return file;
}

}  // namespace

#endif

GameLock::GameLock() = default;
GameLock::GameLock(std::unique_ptr<LockFile> held) : held_(std::move(held)) {}
GameLock::~GameLock() = default;
GameLock::GameLock(GameLock&&) noexcept = default;
GameLock& GameLock::operator=(GameLock&&) noexcept = default;

Result<GameLock> GameLock::take(const std::string& id) {
  // The id names a file: only the service's id rule keeps it inside the folder.
  if (!validID(id)) return fail(Error::coded(PageCode::not_found));
  const std::filesystem::path folder = configDir() / kLockFolder;
  if (auto made = createFolders(folder); !made) {
    logUnlocked(id, made.error());
    return GameLock();
  }
  auto file = lockFile(folder / (id + ".lock"));
  if (!file) {
    if (file.error().pageCode() == PageCode::busy) return fail(file.error());
    logUnlocked(id, file.error());
    return GameLock();
  }
  return GameLock(std::move(*file));
}

}  // namespace quorvane
