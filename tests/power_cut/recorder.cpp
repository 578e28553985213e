// A recorder of file-system calls, loaded into a program with LD_PRELOAD. Every call that changes
// something below one folder is written to a log, in order, with what a power cut could lose:
// names made, renamed and removed, bytes written (with the file's modification time after them),
// and the flushes that put them on the disk. The power-cut test replays the log to rebuild each
// state the disk could be left in.
//
//   QUORVANE_RECORD_ROOT  the folder watched (absolute, without links in it)
//   QUORVANE_RECORD_LOG   the log, one call per line (a file outside that folder)
//
// Lines: "mkdir INO PATH", "create INO MODE PATH", "symlink PATH TARGET", "unlink PATH",
// "rmdir PATH", "rename FROM TO", "write INO OFFSET MTIME HEX", "trunc INO SIZE MTIME",
// "chmod INO MODE", "fsync INO", "syncfs"; MODE in octal. PATH is relative to the root ("" for the root itself), with
// "%", space and controls written as %XX. Files are known by inode number, so a write reaches the right file whatever
// it is called by then.
//
// Calls made inside the C library by another C library function are not seen (glibc's remove()
// calls its own unlink), so those functions are recorded themselves.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

struct Recorder {
  std::mutex mu;
  std::string root;
  int log = -1;
  std::unordered_map<int, ino_t> files;  // descriptors opened below the root

  Recorder() {
    const char* r = std::getenv("QUORVANE_RECORD_ROOT");
    const char* l = std::getenv("QUORVANE_RECORD_LOG");
    if (r == nullptr || l == nullptr) return;
    root = r;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    log = real<int (*)(const char*, int, ...)>("open")(l, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }

  void emit(const std::string& line) {
    std::string out = line + "\n";
    static auto rawWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
    const char* p = out.data();
    size_t left = out.size();
    while (left > 0) {
      ssize_t n = rawWrite(log, p, left);
      if (n <= 0) std::abort();  // a lost line would make every later state wrong
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

bool active() {
  return recorder().log >= 0;
}

std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c <= ' ' || c == '%' || c == 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The absolute path, lexically cleaned, of `path` read from the folder `dirfd`.
std::string absolute(int dirfd, const char* path) {
  std::string base;
  if (path[0] != '/') {
    char buf[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (::getcwd(buf, sizeof buf) == nullptr) return {};
      base = buf;
    } else {
      std::string link = "/proc/self/fd/" + std::to_string(dirfd);
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
      if (n < 0) return {};
      base.assign(buf, static_cast<size_t>(n));
    }
  }
  std::string joined = base + "/" + path;
  std::string out;
  size_t i = 0;
  while (i < joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string part = joined.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      size_t cut = out.rfind('/');
      out.erase(cut == std::string::npos ? 0 : cut);
      continue;
    }
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// The path relative to the root, or false when it lies elsewhere.
bool relative(int dirfd, const char* path, std::string& rel) {
  if (!active() || path == nullptr) return false;
  const std::string abs = absolute(dirfd, path);
  const std::string& root = recorder().root;
  if (abs == root) {
    rel.clear();
    return true;
  }
  if (abs.size() > root.size() && abs.compare(0, root.size(), root) == 0 && abs[root.size()] == '/') {
    rel = abs.substr(root.size() + 1);
    return true;
  }
  return false;
}

int64_t mtimeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// True when `fd` was opened below the root. A descriptor closed inside the C library (closedir,
// fclose) is never seen closing, and its number may since name a socket or a file elsewhere: the
// inode number must still match.
bool tracked(int fd, ino_t& ino) {
  if (!active()) return false;
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  auto it = r.files.find(fd);
  if (it == r.files.end()) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_ino != it->second) {
    r.files.erase(it);
    return false;
  }
  ino = it->second;
  return true;
}

std::string hex(const char* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    out[2 * i] = digits[c >> 4];
    out[2 * i + 1] = digits[c & 15];
  }
  return out;
}

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%o", mode);
  return text;
}

void emit(const std::string& line) {
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.emit(line);
}

void recordWrite(int fd, ino_t ino, int64_t offset, const char* data, size_t size) {
  emit("write " + std::to_string(ino) + " " + std::to_string(offset) + " " + std::to_string(mtimeOf(fd)) + " " +
       hex(data, size));
}

// After an open below the root: the descriptor is followed, and a new file or an emptied one is
// logged.
void opened(int fd, const std::string& rel, int flags, bool existed) {
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  Recorder& r = recorder();
  std::lock_guard lock(r.mu);
  r.files[fd] = st.st_ino;
  if (!S_ISREG(st.st_mode)) return;
  if (!existed) {
    r.emit("create " + std::to_string(st.st_ino) + " " + octal(st.st_mode & 07777) + " " + escaped(rel));
  } else if ((flags & O_TRUNC) != 0) {
    r.emit("trunc " + std::to_string(st.st_ino) + " 0 " + std::to_string(mtimeOf(fd)));
  }
}

bool exists(int dirfd, const char* path) {
  struct stat st {};
  return ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int openAt(int dirfd, const char* path, int flags, mode_t mode) {
  static auto realOpenat = real<int (*)(int, const char*, int, ...)>("openat");
  std::string rel;
  if (!relative(dirfd, path, rel)) {
    int fd = realOpenat(dirfd, path, flags, mode);
    if (fd >= 0 && active()) {
      std::lock_guard lock(recorder().mu);
      recorder().files.erase(fd);
    }
    return fd;
  }
  const bool existed = exists(dirfd, path);
  int fd = realOpenat(dirfd, path, flags, mode);
  opened(fd, rel, flags, existed);
  return fd;
}

mode_t modeArg(int flags, va_list ap) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

void removed(const std::string& rel, bool folder) {
  emit(std::string(folder ? "rmdir " : "unlink ") + escaped(rel));
}

ino_t inodeAt(int dirfd, const char* path) {
  struct stat st {};
  return ::fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_ino : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(AT_FDCWD, path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  return openAt(dirfd, path, flags, mode);
}
int __open_2(const char* path, int flags) {
  return openAt(AT_FDCWD, path, flags, 0);
}
int __open64_2(const char* path, int flags) {
  return openAt(AT_FDCWD, path, flags, 0);
}
int __openat_2(int dirfd, const char* path, int flags) {
  return openAt(dirfd, path, flags, 0);
}
int __openat64_2(int dirfd, const char* path, int flags) {
  return openAt(dirfd, path, flags, 0);
}
int creat(const char* path, mode_t mode) {
  return openAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
int creat64(const char* path, mode_t mode) {
  return openAt(AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int close(int fd) {
  static auto realClose = real<int (*)(int)>("close");
  if (active()) {
    Recorder& r = recorder();
    std::lock_guard lock(r.mu);
    r.files.erase(fd);
  }
  return realClose(fd);
}

ssize_t write(int fd, const void* data, size_t size) {
  static auto realWrite = real<ssize_t (*)(int, const void*, size_t)>("write");
  ssize_t n = realWrite(fd, data, size);
  ino_t ino = 0;
  if (n > 0 && tracked(fd, ino)) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    recordWrite(fd, ino, end - n, static_cast<const char*>(data), static_cast<size_t>(n));
  }
  return n;
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  static auto realPwrite = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  ssize_t n = realPwrite(fd, data, size, offset);
  ino_t ino = 0;
  if (n > 0 && tracked(fd, ino)) recordWrite(fd, ino, offset, static_cast<const char*>(data), static_cast<size_t>(n));
  return n;
}
ssize_t pwrite64(int fd, const void* data, size_t size, off_t offset) {
  return pwrite(fd, data, size, offset);
}

ssize_t copy_file_range(int in, off_t* inOffset, int out, off_t* outOffset, size_t size, unsigned flags) {
  static auto realCopy = real<ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned)>("copy_file_range");
  ssize_t n = realCopy(in, inOffset, out, outOffset, size, flags);
  ino_t ino = 0;
  if (n > 0 && tracked(out, ino)) {
    const off_t from = (inOffset != nullptr ? *inOffset : ::lseek(in, 0, SEEK_CUR)) - n;
    const off_t to = (outOffset != nullptr ? *outOffset : ::lseek(out, 0, SEEK_CUR)) - n;
    std::string bytes(static_cast<size_t>(n), '\0');
    if (::pread(in, bytes.data(), bytes.size(), from) != n) std::abort();
    recordWrite(out, ino, to, bytes.data(), bytes.size());
  }
  return n;
}

int ftruncate(int fd, off_t length) {
  static auto realTruncate = real<int (*)(int, off_t)>("ftruncate");
  int rc = realTruncate(fd, length);
  ino_t ino = 0;
  if (rc == 0 && tracked(fd, ino)) {
    emit("trunc " + std::to_string(ino) + " " + std::to_string(length) + " " + std::to_string(mtimeOf(fd)));
  }
  return rc;
}
int ftruncate64(int fd, off_t length) {
  return ftruncate(fd, length);
}

int fsync(int fd) {
  static auto realFsync = real<int (*)(int)>("fsync");
  int rc = realFsync(fd);
  ino_t ino = 0;
  if (rc == 0 && tracked(fd, ino)) emit("fsync " + std::to_string(ino));
  return rc;
}
int fdatasync(int fd) {
  static auto realFdatasync = real<int (*)(int)>("fdatasync");
  int rc = realFdatasync(fd);
  ino_t ino = 0;
  if (rc == 0 && tracked(fd, ino)) emit("fsync " + std::to_string(ino));
  return rc;
}
int syncfs(int fd) {
  static auto realSyncfs = real<int (*)(int)>("syncfs");
  int rc = realSyncfs(fd);
  if (rc == 0 && active()) emit("syncfs");
  return rc;
}
void sync() {
  static auto realSync = real<void (*)()>("sync");
  realSync();
  if (active()) emit("syncfs");
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  static auto realFchmodat = real<int (*)(int, const char*, mode_t, int)>("fchmodat");
  int rc = realFchmodat(dirfd, path, mode, flags);
  std::string rel;
  if (rc == 0 && relative(dirfd, path, rel)) emit("chmod " + std::to_string(inodeAt(dirfd, path)) + " " + octal(mode));
  return rc;
}
int chmod(const char* path, mode_t mode) {
  return fchmodat(AT_FDCWD, path, mode, 0);
}
int fchmod(int fd, mode_t mode) {
  static auto realFchmod = real<int (*)(int, mode_t)>("fchmod");
  int rc = realFchmod(fd, mode);
  ino_t ino = 0;
  if (rc == 0 && tracked(fd, ino)) emit("chmod " + std::to_string(ino) + " " + octal(mode & 07777));
  return rc;
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  static auto realMkdirat = real<int (*)(int, const char*, mode_t)>("mkdirat");
  int rc = realMkdirat(dirfd, path, mode);
  std::string rel;
  if (rc == 0 && relative(dirfd, path, rel)) {
    emit("mkdir " + std::to_string(inodeAt(dirfd, path)) + " " + escaped(rel));
  }
  return rc;
}
int mkdir(const char* path, mode_t mode) {
  return mkdirat(AT_FDCWD, path, mode);
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto realUnlinkat = real<int (*)(int, const char*, int)>("unlinkat");
  int rc = realUnlinkat(dirfd, path, flags);
  std::string rel;
  if (rc == 0 && relative(dirfd, path, rel)) removed(rel, (flags & AT_REMOVEDIR) != 0);
  return rc;
}
int unlink(const char* path) {
  return unlinkat(AT_FDCWD, path, 0);
}
int rmdir(const char* path) {
  return unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
}
int remove(const char* path) {
  struct stat st {};
  const bool folder = ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  return unlinkat(AT_FDCWD, path, folder ? AT_REMOVEDIR : 0);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  static auto realRenameat2 = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  // Exchanges are never made by the launcher; a log that cannot show one must not pass silently.
  if (flags != 0 && active()) std::abort();
  int rc = realRenameat2(fromDir, from, toDir, to, flags);
  std::string a, b;
  const bool inFrom = relative(fromDir, from, a);
  const bool inTo = relative(toDir, to, b);
  if (rc != 0 || (!inFrom && !inTo)) return rc;
  // A name moved into or out of the watched folder cannot be replayed from the log alone.
  if (inFrom != inTo) std::abort();
  emit("rename " + escaped(a) + " " + escaped(b));
  return rc;
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
  return renameat2(fromDir, from, toDir, to, 0);
}
int rename(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  static auto realSymlinkat = real<int (*)(const char*, int, const char*)>("symlinkat");
  int rc = realSymlinkat(target, dirfd, path);
  std::string rel;
  if (rc == 0 && relative(dirfd, path, rel)) emit("symlink " + escaped(rel) + " " + escaped(target));
  return rc;
}
int symlink(const char* target, const char* path) {
  return symlinkat(target, AT_FDCWD, path);
}

}  // extern "C"
