// File writing on POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string_view>
#include <vector>

#include "base/fd.h"
#include "base/file_io.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Some file systems cannot flush a folder at all (EINVAL); there is nothing more to do there.
Status flushFolder(int fd, const std::string& shown) {
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(systemError("sincronizar " + shown, errno));
  return {};
}

// Puts the name of a folder just made on the disk: until its parent is flushed, a power cut may
// take the new folder with everything in it.
Status flushParentOf(const fs::path& dir) {
  const fs::path parent = dir.has_relative_path() ? dir.parent_path() : dir;
  const std::string where = parent.empty() ? std::string(".") : parent.string();
  UniqueFd fd(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(systemError("abrir la carpeta " + where, errno));
  return flushFolder(fd.get(), where);
}

enum class Flush : bool { each, none };

// Creates the folders as they are named, following links on the way.
Status makeFolders(const fs::path& dir, Flush flush) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("crear la carpeta " + dir.string(), ENOTDIR));
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = makeFolders(dir.parent_path(), flush); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // EEXIST: made meanwhile by someone else, which is as good (or a link to nowhere, which the
    // caller refuses when it must).
    if (errno == EEXIST) return {};
    return fail(systemError("crear la carpeta " + dir.string(), errno));
  }
  return flush == Flush::each ? flushParentOf(dir) : Status{};
}

}  // namespace

Status createFoldersUnsynced(const fs::path& dir) {
  return makeFolders(dir, Flush::none);
}

Status syncFileSystem(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(systemError("abrir la carpeta " + path.string(), errno));
  // Since Linux 5.8 syncfs also reports a write-back error that happened since the file system
  // was opened here, so a failed write of the data it vouches for is not missed.
  if (::syncfs(fd.get()) != 0) return fail(systemError("sincronizar " + path.string(), errno));
  return {};
}

Status createFolders(const fs::path& dir, LinkedFolder linked) {
  if (auto made = makeFolders(dir, Flush::each); !made) return made;
  if (linked == LinkedFolder::follow || dir.empty()) return {};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(systemError("crear la carpeta " + dir.string(), errno));
  if (S_ISLNK(st.st_mode)) return fail(systemError("crear la carpeta " + dir.string(), ELOOP));
  if (!S_ISDIR(st.st_mode)) return fail(systemError("crear la carpeta " + dir.string(), ENOTDIR));
  return {};
}

namespace {

// Names tried before giving up: a clash of random names means someone is making them on purpose.
constexpr int kFreshNameTries = 16;

// A name suffix nobody can have prepared in advance. O_EXCL keeps any name safe; the randomness
// only keeps a planted file from blocking the write. Without randomness from the system, the
// process, the clock and a counter still make a name this process has not used.
std::string freshSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    value = (static_cast<uint64_t>(::getpid()) << 40) ^ static_cast<uint64_t>(now.tv_nsec) ^
            (static_cast<uint64_t>(now.tv_sec) << 20) ^ counter.fetch_add(1);
  }
  char text[24];
  std::snprintf(text, sizeof text, "%.*s%016" PRIx64, static_cast<int>(kTemporaryMark.size()), kTemporaryMark.data(),
                value);
  return text;
}

// A writer holds this lock on its temporary file from the moment it is made until it is renamed
// into place, and a sweeper takes it before removing one: a file nobody holds is a leftover.
bool lockTemporary(int fd, short type) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the temporary file `entry` when no writer holds it: one a crash or a power cut left
// between its creation and its rename. A link at such a name goes too (it is the name, never its
// target, that unlinkat removes); a file that is being written stays.
void removeLeftover(int dir, const char* entry) {
  UniqueFd fd(::openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) {
    if (errno == ELOOP) ::unlinkat(dir, entry, 0);
    return;
  }
  struct stat held {};
  struct stat named {};
  if (!lockTemporary(fd.get(), F_RDLCK) || ::fstat(fd.get(), &held) != 0) return;
  // Its writer may have renamed it into place between the open and the lock: only the file that
  // still bears the temporary name is removed.
  if (::fstatat(dir, entry, &named, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, named)) return;
  if (S_ISREG(named.st_mode)) ::unlinkat(dir, entry, 0);
}

// Every earlier write of `name` that a crash cut short left one temporary file, up to the size of
// the file itself: the next write of the same file sweeps them, so they never pile up.
void removeLeftovers(int dir, const std::string& name) {
  UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing.ok()) return;
  DIR* entries = ::fdopendir(listing.get());
  if (entries == nullptr) return;
  (void)listing.release();  // closedir closes it
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(entries)) {
    if (temporaryNameOf(entry->d_name, name)) found.emplace_back(entry->d_name);
  }
  ::closedir(entries);
  for (const std::string& entry : found) removeLeftover(dir, entry.c_str());
}

struct NewFile {
  UniqueFd fd;
  std::string name;
};

// A file that did not exist, beside `name` in the folder `dir`, locked by this writer. O_CREAT|
// O_EXCL creates it only where no name stood: a link there (even one to nowhere) makes it fail
// instead of being followed, and so does a hard link to a file elsewhere, which O_NOFOLLOW alone
// would truncate. A sweeper that took the lock first (and so removes the file) sends the writer
// to another name, and so does one that removed it before the lock was taken.
Result<NewFile> createFresh(int dir, const std::string& name, const fs::path& shown, mode_t mode) {
  for (int attempt = 0; attempt < kFreshNameTries; ++attempt) {
    std::string fresh = name + freshSuffix();
    UniqueFd fd(::openat(dir, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.ok()) {
      if (errno != EEXIST) return fail(systemError("escribir " + shown.string(), errno));
      continue;
    }
    struct stat st {};
    if (!lockTemporary(fd.get(), F_WRLCK)) {
      if (errno != EAGAIN && errno != EACCES) return fail(systemError("bloquear " + shown.string(), errno));
      continue;
    }
    if (::fstat(fd.get(), &st) != 0) return fail(systemError("escribir " + shown.string(), errno));
    if (st.st_nlink > 0) return NewFile{std::move(fd), std::move(fresh)};
  }
  return fail(systemError("escribir " + shown.string(), EEXIST));
}

// The bytes, with exactly the bits `mode`, on the disk before the rename that publishes them. The
// file stays open, and so locked, until it has its own name.
Status fill(UniqueFd& fd, const fs::path& shown, std::string_view bytes, mode_t mode) {
  const std::string what = "escribir " + shown.string();
  // open() applies the umask: the settings must end up 0600 and the rest 0644 whatever it is.
  if (::fchmod(fd.get(), mode) != 0) return fail(systemError("permisos de " + shown.string(), errno));
  if (!writeAll(fd.get(), bytes)) return fail(systemError(what, errno));
  // Without this, a power cut soon after a rename can leave the new name on an empty file: on
  // ext4 and others the rename may reach the disk before the data does.
  if (::fsync(fd.get()) != 0) return fail(systemError(what, errno));
  return {};
}

}  // namespace

Status replaceWithNewFile(const fs::path& path, std::string_view bytes, uint32_t mode, LinkedFolder folder) {
  const fs::path parent = path.parent_path();
  const std::string where = parent.empty() ? std::string(".") : parent.string();
  // Every step works from this one opened folder, so a link put in its place meanwhile changes
  // nothing; O_NOFOLLOW refuses a folder that is a link from the start.
  const int noFollow = folder == LinkedFolder::refuse ? O_NOFOLLOW : 0;
  UniqueFd dir(::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | noFollow));
  if (!dir.ok()) return fail(systemError("abrir la carpeta " + where, errno));
  const std::string name = path.filename().string();
  removeLeftovers(dir.get(), name);
  auto fresh = createFresh(dir.get(), name, path, static_cast<mode_t>(mode));
  if (!fresh) return fail(fresh.error());
  Status done = fill(fresh->fd, path, bytes, static_cast<mode_t>(mode));
  // rename() replaces a link at the target itself, never the file it points to.
  if (done && ::renameat(dir.get(), fresh->name.c_str(), dir.get(), name.c_str()) != 0) {
    done = fail(systemError("renombrar " + path.string(), errno));
  }
  if (!done) {
    ::unlinkat(dir.get(), fresh->name.c_str(), 0);
    return done;
  }
  // Closed only now, which lets its lock go: fsync has already told how the write went.
  (void)fresh->fd.close();
  return flushFolder(dir.get(), where);
}

ssize_t readSome(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace quorvane
