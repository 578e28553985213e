#include "store/file_lock.h"

#ifndef _WIN32

#include <fcntl.h>

#include <cerrno>

namespace quorvane {

namespace {

struct flock wholeFile() {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  return range;
}

}  // namespace

Result<UniqueFd> lockWholeFile(const std::filesystem::path& path) {
  // Close-on-exec like every descriptor of the launcher: a game's start hands its own over on purpose.
  // A link in the lock's place is refused, not followed: O_CREAT would make its target, anywhere.
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!file.ok()) return fail(systemError("abrir " + path.string(), errno));
  struct flock range = wholeFile();
  while (::fcntl(file.get(), F_OFD_SETLK, &range) != 0) {
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return fail(Error::coded(PageCode::busy));
    return fail(systemError("fcntl " + path.string(), errno));
  }
  return file;
}

bool wholeFileLocked(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.ok()) return false;
  struct flock range = wholeFile();
  if (::fcntl(file.get(), F_OFD_GETLK, &range) != 0) return false;
  return range.l_type != F_UNLCK;
}

}  // namespace quorvane

#endif
