// One web shell per configuration folder on Windows: a named mutex in the session's namespace,
// named after the folder's path.
#include <cinttypes>
#include <cstdio>

#include "base/utf8_path.h"
#include "base/win32.h"
#include "shell/single_instance.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// FNV-1a, as the POSIX form names its socket: two builds agree on the lock of one folder.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

fs::path SingleInstance::socketFor(const fs::path& configFolder) {
  // Only a name here: the mutex lives in the session's namespace, not on the disk.
  return configFolder / "web";
}

SingleInstance::SingleInstance(fs::path socketPath) : socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  if (mutex_ != nullptr) CloseHandle(static_cast<HANDLE>(mutex_));
}

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& /*args*/,
                                                   const std::string& /*cwd*/) {
  char name[64];
  // "Local\": the user's session only; Windows compares the folder's path without regard to case.
  std::string folder = utf8FromPath(socketPath_);
  for (char& c : folder) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::snprintf(name, sizeof name, "Local\\quorvane-web-%016" PRIx64, fnv1a(folder));
  HANDLE mutex = CreateMutexW(nullptr, FALSE, widen(name).c_str());
  if (mutex == nullptr) return fail(windowsError("crear el bloqueo de una sola instancia", GetLastError()));
  const bool first = GetLastError() != ERROR_ALREADY_EXISTS;
  if (!first) {
    CloseHandle(mutex);
    return fail(
        Error(ErrorKind::other, "otro launcher web ya usa la carpeta " + utf8FromPath(socketPath_.parent_path())));
  }
  mutex_ = mutex;
  return Role::first;
}

void SingleInstance::listen(Forwarded /*forwarded*/) {}

void SingleInstance::stop() {}

}  // namespace quorvane
