// The install engine's file-system steps on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/utf8_path.h"
#include "engine/file_steps.h"
#include "engine/files.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace files {

// Reads errno on entry, so call it directly after the failed step; any system call in between
// could replace the reason.
Error lastDiskFailure(std::string_view what, const fs::path& path) {
  return diskFailure(what, path, errno);
}

Error lastFailure(std::string_view what, const fs::path& path) {
  return systemError(std::string(what) + " " + utf8FromPath(path), errno);
}

namespace {

// The seconds are widened to 64 bits before the multiplication. 5 s and 20 ns give 5'000'000'020.
int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// `link` can come out only when the mode was read without following the name, as both callers here
// do. Sockets, pipes and devices end as `other`.
Examined::Kind kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return Examined::Kind::link;
  if (S_ISDIR(mode)) return Examined::Kind::folder;
  if (S_ISREG(mode)) return Examined::Kind::file;
  return Examined::Kind::other;
}

}  // namespace

Examined examine(const fs::path& path) {
  struct stat st {};
  // Every failure reads as `missing`, not only an absent name: a folder on the way that may not be
  // searched gives the same answer.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100755
  // becomes 0755.
  return Examined{kindOf(st.st_mode), st.st_size, mtimeNs(st), static_cast<uint32_t>(st.st_mode & 07777)};
}

FolderExaminer::~FolderExaminer() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

// "a/b/c" splits into folder "a/b" and name "c"; a following "a/b/d" reuses the open descriptor. A
// bare "c" has an empty folder, which stands for the root.
Examined FolderExaminer::examine(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // `folder_` starts empty, which equals the folder of a file at the root; without `opened_` the
  // root would not be opened for it. A failed open is remembered too, so later names in that
  // folder answer `missing` without another try.
  if (!opened_ || folder != folder_) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    folder_.assign(folder);
    opened_ = true;
    // Links among the folders are followed, as lstat() follows them on the way to the name.
    const fs::path at = folder.empty() ? root_ : root_ / pathFromUtf8(folder_);
    // O_PATH needs no read permission on the folder itself, as lstat() needs none. O_DIRECTORY
    // makes a plain file standing there fail.
    handle_ = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // A folder that cannot be opened holds no file that lstat() could reach either.
  if (handle_ < 0) return {};
  // Copied because a string_view need not end in the zero byte that fstatat() expects.
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  struct stat st {};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return Examined{kindOf(st.st_mode), st.st_size, mtimeNs(st), static_cast<uint32_t>(st.st_mode & 07777)};
}

std::optional<int64_t> sizeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_size;
}

// A link whose target is gone counts as not existing here, while examine() reports it as a link.
bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void setMode(const fs::path& path, uint32_t mode) {
  ::chmod(path.c_str(), mode);
}

void removeName(const fs::path& path) {
  std::remove(path.c_str());
}

void removeFile(const fs::path& path) {
  ::unlink(path.c_str());
}

bool removeFolder(const fs::path& path) {
  // rmdir removes only an empty folder, and never follows a link.
  return ::rmdir(path.c_str()) == 0;
}

Status moveTo(const fs::path& from, const fs::path& to) {
  // rename() swaps the name in one step, so a reader finds the old file or the new one. It fails
  // across file systems, so staging and target must share one.
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(diskFailure("colocar", to, errno));
  return {};
}

Status makeLink(const std::string& target, const fs::path& at) {
  // Fails when anything already stands at `at`; the old name has to be removed first. The target
  // is stored as given and need not exist.
  if (::symlink(target.c_str(), at.c_str()) != 0) return fail(diskFailure("enlazar", at, errno));
  return {};
}

std::optional<std::string> linkTarget(const fs::path& at) {
  std::error_code ec;
  fs::path now = fs::read_symlink(at, ec);
  if (ec) return std::nullopt;
  return now.string();
}

Status createEmpty(const fs::path& path) {
  // Without O_TRUNC, a file already there keeps its bytes and the call still succeeds.
  UniqueFd made(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  if (!made.ok() || made.close() != 0) return fail(diskFailure("crear", path, errno));
  return {};
}

bool sameFileSystem(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

Status createFoldersForPlacing(const fs::path& dir) {
  return createFoldersUnsynced(dir);
}

Status flushFile(const fs::path& path) {
  // fsync() accepts a read-only descriptor, so a file without write permission can be flushed too.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) return fail(lastDiskFailure("sincronizar", path));
  return {};
}

Status flushFileSystem(const fs::path& dir) {
  return syncFileSystem(dir);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

ReadingFile::ReadingFile(const fs::path& path) : handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
  if (handle_ >= 0) ::posix_fadvise(static_cast<int>(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

ReadingFile::~ReadingFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

int64_t ReadingFile::read(char* buf, size_t size) {
  return readSome(static_cast<int>(handle_), buf, size);
}

bool WritingFile::open(const fs::path& path, From from) {
  // Closes a file still open from an earlier use, whose descriptor would otherwise be lost. It
  // comes before the open so that errno keeps the open's reason.
  reset();
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (from == From::end ? O_APPEND : O_TRUNC);
  handle_ = ::open(path.c_str(), flags, 0644);
  return handle_ >= 0;
}

bool WritingFile::write(const char* data, size_t size) {
  return writeAll(static_cast<int>(handle_), data, size);
}

void WritingFile::startWriteback(int64_t offset, int64_t length) {
  (void)::sync_file_range(static_cast<int>(handle_), offset, length, SYNC_FILE_RANGE_WRITE);
}

bool WritingFile::close() {
  // The handle is forgotten before the result is known: Linux frees the descriptor even when
  // close() fails, and a second close could hit a file another thread has just opened.
  return ::close(static_cast<int>(std::exchange(handle_, -1))) == 0;
}

void WritingFile::reset() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace files

// ---------------------------------------------------------------------------------------------
// Copies

Status copyFile(const fs::path& from, const fs::path& to) {
  UniqueFd src(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src.ok()) return fail(systemError("abrir " + from.string(), errno));
  // The old content of `to` is gone from here on, and a later failure leaves a partial file. The
  // source's permission bits are not carried over.
  UniqueFd dst(::open(to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!dst.ok()) return fail(systemError("crear " + to.string(), errno));
  // The kernel copies without passing the bytes through us (and shares blocks where the file
  // system can); file systems or kernels that cannot fall back to a plain read and write.
  bool kernelCopy = true;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions. One call
    // copies at most 1 GiB and may copy less, so the loop runs until it returns 0.
    ssize_t n = ::copy_file_range(src.get(), nullptr, dst.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM) {
      kernelCopy = false;
      break;
    }
    return fail(systemError("copiar " + to.string(), errno));
  }
  if (!kernelCopy) {
    // Both offsets stand after what the kernel copied, so the plain copy goes on from there.
    constexpr size_t kBlock = 1 << 20;
    auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
    for (;;) {
      ssize_t n = readSome(src.get(), buf.get(), kBlock);
      if (n < 0) return fail(systemError("leer " + from.string(), errno));
      if (n == 0) break;
      if (!writeAll(dst.get(), buf.get(), static_cast<size_t>(n)))
        return fail(systemError("escribir " + to.string(), errno));
    }
  }
  // Some file systems report a failed write only at close. Nothing is flushed here, so success
  // does not mean that the copy has reached the disk.
  if (dst.close() != 0) return fail(systemError("cerrar " + to.string(), errno));
  return {};
}

}  // namespace quorvane
