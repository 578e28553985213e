// File writing on POSIX systems.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "base/file_io.h"

namespace quorvane {

namespace fs = std::filesystem;

Status createFolders(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("crear la carpeta " + dir.string(), ENOTDIR));
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = createFolders(dir.parent_path()); !parent) return parent;
  }
  // EEXIST: made meanwhile by someone else, which is as good.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(systemError("crear la carpeta " + dir.string(), errno));
  }
  return {};
}

Status writeFileFlushed(const fs::path& path, std::string_view bytes, uint32_t mode) {
  const std::string what = "escribir " + path.string();
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (!fd.ok()) return fail(systemError(what, errno));
  // open() applies the umask, and keeps the bits of a file that was already there (a .tmp left
  // by an earlier run): the settings must end up 0600 whatever was there.
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0)
    return fail(systemError("permisos de " + path.string(), errno));
  if (!writeAll(fd.get(), bytes)) return fail(systemError(what, errno));
  // Without this, a power cut soon after a rename can leave the new name on an empty file: on
  // ext4 and others the rename may reach the disk before the data does.
  if (::fsync(fd.get()) != 0) return fail(systemError(what, errno));
  if (fd.close() != 0) return fail(systemError(what, errno));
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(systemError("renombrar " + from.string(), errno));
  fs::path dir = to.parent_path();
  UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return fail(systemError("sincronizar " + dir.string(), errno));
  // Some file systems cannot sync a folder at all (EINVAL); there is nothing more to do there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(systemError("sincronizar " + dir.string(), errno));
  return {};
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
