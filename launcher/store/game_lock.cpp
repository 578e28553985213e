#include "store/game_lock.h"

#ifdef _WIN32
#include "base/win32.h"
#else
#include "base/fd.h"
#include "store/file_lock.h"
#endif

#include "base/file_io.h"
#include "base/log.h"
#include "records/ids.h"
#include "store/state.h"

namespace quorvane {

namespace {

// A lock that cannot be taken is never taken to be free: two programs that both went on without
// it would write one game folder at once. Nothing at the lock's name means the folder refused a
// new file ("disk"); anything standing there that is not a lockable file (a folder, a link, a
// file that will not open) may be another holder's doing, and is "busy" until someone clears it.
Error lockRefused(const std::string& id, const std::filesystem::path& path, const Error& why) {
  logf("bloqueo de %s: %s", id.c_str(), why.message().c_str());
  std::error_code ec;
  const bool standing = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  return Error::coded(standing ? PageCode::busy : PageCode::disk);
}

}  // namespace

std::filesystem::path lockFolder() {
  return configDir() / "bloqueos";
}

#ifdef _WIN32

struct LockFile {
  explicit LockFile(HANDLE h) : file(h) {}
  Handle file;
};

namespace {

// The first byte decides between takers; the second only tells probes that the game is held.
constexpr DWORD kClaimByte = 0;
constexpr DWORD kPresenceByte = 1;

HANDLE openShared(const std::filesystem::path& path, DWORD disposition) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool lockByte(HANDLE file, DWORD byte, DWORD flags) {
  OVERLAPPED at{};
  at.Offset = byte;
  return LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

// Open, then lock: a second holder's open succeeds (the file is shared) and its lock fails.
Result<std::unique_ptr<LockFile>> lockFile(const std::filesystem::path& path) {
  auto file = std::make_unique<LockFile>(openShared(path, OPEN_ALWAYS));
  if (file->file.get() == INVALID_HANDLE_VALUE) return fail(windowsError("abrir el bloqueo", GetLastError()));
  if (!lockByte(file->file.get(), kClaimByte, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION) return fail(Error::coded(PageCode::busy));
    return fail(windowsError("LockFileEx", code));
  }
  // Waits only for a probe's instant: no holder keeps this byte without the first.
  if (!lockByte(file->file.get(), kPresenceByte, LOCKFILE_EXCLUSIVE_LOCK)) {
    return fail(windowsError("LockFileEx", GetLastError()));
  }
  return file;
}

bool lockTaken(const std::filesystem::path& path) {
  Handle file(openShared(path, OPEN_EXISTING));
  if (file.get() == INVALID_HANDLE_VALUE) return false;
  if (!lockByte(file.get(), kPresenceByte, LOCKFILE_FAIL_IMMEDIATELY)) return GetLastError() == ERROR_LOCK_VIOLATION;
  OVERLAPPED at{};
  at.Offset = kPresenceByte;
  (void)UnlockFileEx(file.get(), 0, 1, 0, &at);
  return false;
}

}  // namespace

#else

struct LockFile {
  UniqueFd file;
};

namespace {

Result<std::unique_ptr<LockFile>> lockFile(const std::filesystem::path& path) {
  auto file = lockWholeFile(path);
  if (!file) return fail(file.error());
  return std::make_unique<LockFile>(std::move(*file));
}

bool lockTaken(const std::filesystem::path& path) {
  return wholeFileLocked(path);
}

}  // namespace

#endif

GameLock::GameLock() = default;
GameLock::GameLock(std::unique_ptr<LockFile> held) : held_(std::move(held)) {}
GameLock::~GameLock() = default;
GameLock::GameLock(GameLock&&) noexcept = default;
GameLock& GameLock::operator=(GameLock&&) noexcept = default;

bool GameLock::taken(const std::string& id) {
  if (!validID(id)) return false;
  return lockTaken(lockFolder() / (id + ".lock"));
}

Result<GameLock> GameLock::take(const std::string& id) {
  // The id names a file: only the service's id rule keeps it inside the folder.
  if (!validID(id)) return fail(Error::coded(PageCode::not_found));
  const std::filesystem::path folder = lockFolder();
  if (auto made = createFolders(folder); !made) {
    logf("bloqueo de %s: %s", id.c_str(), made.error().message().c_str());
    return fail(diskError());
  }
  const std::filesystem::path path = folder / (id + ".lock");
  auto file = lockFile(path);
  if (!file) {
    if (file.error().pageCode() == PageCode::busy) return fail(file.error());
    return fail(lockRefused(id, path, file.error()));
  }
  return GameLock(std::move(*file));
}

}  // namespace quorvane
