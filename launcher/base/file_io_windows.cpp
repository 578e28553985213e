// File writing on Windows.
#include <algorithm>
#include <system_error>

#include "base/file_io.h"
#include "base/win32.h"

namespace quorvane {

namespace fs = std::filesystem;

Status createFolders(const fs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ErrorKind::other, "crear la carpeta " + narrow(dir.native()) + ": " + ec.message()));
  return {};
}

Status writeFileFlushed(const fs::path& path, std::string_view bytes, uint32_t /*mode*/) {
  // Windows files have no permission bits to set. A file left read-only or hidden by an earlier
  // run would make CREATE_ALWAYS fail, so its attributes are cleared first (it may not exist).
  SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
  const std::string what = "escribir " + narrow(path.native());
  Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(windowsError(what, GetLastError()));
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), chunk, &written, nullptr)) return fail(windowsError(what, GetLastError()));
    bytes.remove_prefix(written);
  }
  // The data reaches the disk before the rename that publishes it.
  if (!FlushFileBuffers(file.get())) return fail(windowsError(what, GetLastError()));
  return {};
}

Status replaceFile(const fs::path& from, const fs::path& to) {
  // WRITE_THROUGH: the call returns once the change of names is on the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(windowsError("renombrar " + narrow(from.native()), GetLastError()));
  }
  return {};
}

}  // namespace quorvane
