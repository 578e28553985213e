// File writing on Windows.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <system_error>

#include "base/file_io.h"
#include "base/win32.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// A folder of its own: a junction or a symbolic link is a reparse point, and so is refused.
bool realFolder(const fs::path& dir) {
  const DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  return (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

Error linkedFolderError(const fs::path& dir) {
  return Error(ErrorKind::other, "crear la carpeta " + narrow(dir.native()) + ": es un enlace");
}

}  // namespace

Status createFolders(const fs::path& dir, LinkedFolder linked) {
  if (dir.empty()) return {};
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error(ErrorKind::other, "crear la carpeta " + narrow(dir.native()) + ": " + ec.message()));
  if (linked == LinkedFolder::refuse && !realFolder(dir)) return fail(linkedFolderError(dir));
  return {};
}

namespace {

// Names tried before giving up: a clash of fresh names means someone is making them on purpose.
constexpr int kFreshNameTries = 16;

// A name suffix this process has not used. CREATE_NEW keeps any name safe; the clock and the
// process only keep a leftover or another writer from blocking the write.
std::wstring freshSuffix() {
  static std::atomic<uint64_t> counter{0};
  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const uint64_t value = (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^ static_cast<uint64_t>(now.QuadPart) ^
                         (counter.fetch_add(1) << 56);
  char text[24];
  std::snprintf(text, sizeof text, "%.*s%016" PRIx64, static_cast<int>(kTemporaryMark.size()), kTemporaryMark.data(),
                value);
  return widen(text);
}

// The temporary files of `path` that a crash left. A writer holds its own open without sharing
// until it closes it just before the rename, so DeleteFileW fails on one being written; a link
// at such a name is removed itself, never its target.
void removeLeftovers(const fs::path& path) {
  fs::path pattern = path;
  pattern += L".tmp*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::string name = narrow(path.filename().native());
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
    if (!temporaryNameOf(narrow(found.cFileName), name)) continue;
    DeleteFileW((path.parent_path() / found.cFileName).c_str());
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

// All of `bytes`, on the disk before the rename that publishes them.
Status writeFlushed(HANDLE file, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) return fail(windowsError(what, GetLastError()));
    bytes.remove_prefix(written);
  }
  if (!FlushFileBuffers(file)) return fail(windowsError(what, GetLastError()));
  return {};
}

// Writes a file that did not exist, beside `path`. CREATE_NEW fails where any name stands, a
// link included, so nothing is ever written through one. The file is closed before it is renamed.
Result<fs::path> writeFresh(const fs::path& path, std::string_view bytes) {
  const std::string what = "escribir " + narrow(path.native());
  for (int attempt = 0; attempt < kFreshNameTries; ++attempt) {
    fs::path tmp = path;
    tmp += freshSuffix();
    Status written;
    {
      Handle file(CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (file.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
        return fail(windowsError(what, code));
      }
      written = writeFlushed(file.get(), bytes, what);
    }
    if (written) return tmp;
    DeleteFileW(tmp.c_str());
    return fail(written.error());
  }
  return fail(windowsError(what, ERROR_FILE_EXISTS));
}

}  // namespace

Status replaceWithNewFile(const fs::path& path, std::string_view bytes, uint32_t /*mode*/, LinkedFolder folder) {
  // Windows files have no permission bits to set.
  const fs::path parent = path.parent_path();
  if (folder == LinkedFolder::refuse && !parent.empty() && !realFolder(parent)) return fail(linkedFolderError(parent));
  removeLeftovers(path);
  auto tmp = writeFresh(path, bytes);
  if (!tmp) return fail(tmp.error());
  // WRITE_THROUGH: the call returns once the change of names is on the disk. A link at `path`
  // is replaced itself, never the file it points to.
  if (!MoveFileExW(tmp->c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    DeleteFileW(tmp->c_str());
    return fail(windowsError("renombrar " + narrow(path.native()), code));
  }
  return {};
}

}  // namespace quorvane
