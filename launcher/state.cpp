#include "state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform.h"

namespace quorvane {

namespace fs = std::filesystem;

fs::path configDir() { return roamingAppData().value_or(tempDir()) / kConfigFolderName; }

namespace {
// The display name comes from the service and becomes one folder name. Joined as it is, a name
// holding a separator would reach into other folders, "/x" would replace the whole path, and an
// empty name or ".." would name a folder that holds other games, which uninstalling removes.
std::string folderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return out;
}
}  // namespace

fs::path defaultDir(const std::string& gameName) {
  fs::path base;
  if (auto local = localAppData()) {
    base = *local / "Programs";
  } else if (auto home = homeDir()) {
    base = *home / "Applications";
  } else {
    base = "Applications";
  }
  return base / "Quorvane" / folderName(gameName);
}

namespace {

// The whole file, or nothing when it cannot be read (missing, a folder, no permission).
std::optional<std::string> readWhole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Creates `dir` and every missing ancestor with 0755 (before the umask).
Status makeDirs(const fs::path& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(systemError("crear la carpeta " + dir.string(), ENOTDIR));
  }
  if (dir.has_relative_path() && dir.parent_path() != dir) {
    if (auto parent = makeDirs(dir.parent_path()); !parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(systemError("crear la carpeta " + dir.string(), errno));
  }
  return {};
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now, so that a failure of the close (a delayed write error) is seen.
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Writes, flushes and closes the temporary file.
Status writeTemporary(const fs::path& tmp, std::string_view bytes, mode_t mode) {
  FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(systemError("escribir " + tmp.string(), errno));
  // open() applies the umask and keeps the bits of a .tmp left by an earlier run; the settings
  // must end up 0600 whatever was there.
  if (::fchmod(fd.get(), mode) != 0) return fail(systemError("permisos de " + tmp.string(), errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(systemError("escribir " + tmp.string(), errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Without this, a power cut soon after the rename can leave the new name on an empty file:
  // the rename reaches the disk before the data does on ext4 and others.
  if (::fsync(fd.get()) != 0) return fail(systemError("escribir " + tmp.string(), errno));
  if (fd.close() != 0) return fail(systemError("escribir " + tmp.string(), errno));
  return {};
}

// Makes a rename in `dir` durable.
Status syncDir(const fs::path& dir) {
  FileDescriptor fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(systemError("sincronizar " + dir.string(), errno));
  // Some file systems cannot sync a folder at all (EINVAL); there is nothing more to do there.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(systemError("sincronizar " + dir.string(), errno));
  return {};
}

}  // namespace

Status writeFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::path parent = path.parent_path();
  if (auto made = makeDirs(parent); !made) return made;
  fs::path tmp = path;
  tmp += ".tmp";
  auto written = writeTemporary(tmp, bytes, mode);
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = systemError("renombrar " + tmp.string(), errno);
    ::unlink(tmp.c_str());
    return fail(std::move(err));
  }
  return syncDir(parent);
}

std::string encodeSettings(const Settings& settings) { return encodeJson(settings, 2); }

Settings loadSettings() {
  Settings settings;
  // An undecodable file keeps what was decoded before the fault; "dirs": null leaves the table
  // empty, as it started.
  if (auto text = readWhole(configDir() / kSettingsFile)) (void)decodeJson(*text, settings);
  return settings;
}

Status saveSettings(const Settings& settings) {
  return writeFileAtomic(configDir() / kSettingsFile, encodeSettings(settings), 0600);
}

std::string encodeInstalled(const Installed& record) { return encodeJson(record); }

Installed loadInstalled(const fs::path& gameDir) {
  Installed record;
  if (auto text = readWhole(gameDir / kStateFolder / kInstalledFile)) (void)decodeJson(*text, record);
  return record;
}

Status saveInstalled(const Installed& record, const fs::path& gameDir) {
  return writeFileAtomic(gameDir / kStateFolder / kInstalledFile, encodeInstalled(record), 0644);
}

std::string loadToken(CredentialStore& store) {
  auto stored = store.read(kCredentialService, kCredentialAccount);
  if (!stored || !stored->has_value()) return {};
  return std::move(**stored);
}

}  // namespace quorvane
