// The install engine's file-system steps on Windows, through the system's UTF-16 calls.
#include <algorithm>
#include <cwctype>
#include <utility>

#include "base/file_io.h"
#include "base/utf8_path.h"
#include "base/win32.h"
#include "engine/file_steps.h"
#include "engine/files.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace files {

namespace {

// Other programs (an antivirus, the indexer, the game itself) may read a file while we do;
// sharing deletion keeps them from blocking a rename or a removal for as long as we hold it.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// FILETIME counts 100-nanosecond steps from 1601; the record counts nanoseconds from 1970.
constexpr int64_t kUnixEpochInFiletime = 116'444'736'000'000'000;

int64_t unixNs(const FILETIME& ft) {
  const int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return (ticks - kUnixEpochInFiletime) * 100;
}

HANDLE asHandle(intptr_t h) {
  return reinterpret_cast<HANDLE>(h);
}

// The permission bits POSIX would show for these attributes: the read-only mark is the owner's
// (and everyone's) write bit.
uint32_t modeOf(DWORD attrs) {
  return (attrs & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
}

// DeleteFileW refuses a file marked read-only, which a game, an archive tool or a copy from a
// disc may leave behind; the mark is cleared and the delete tried again, as a POSIX system
// deletes such a file from a folder we may write to.
bool deleteFile(const fs::path& path) {
  if (DeleteFileW(path.c_str())) return true;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_READONLY) == 0) return false;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  const DWORD writable = attrs & ~FILE_ATTRIBUTE_READONLY;
  if (!SetFileAttributesW(path.c_str(), writable != 0 ? writable : FILE_ATTRIBUTE_NORMAL)) return false;
  return DeleteFileW(path.c_str()) != 0;
}

Examined::Kind kindOf(DWORD attrs) {
  // A symbolic link or a junction: either would lead outside the folder, like a POSIX link.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Examined::Kind::link;
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return Examined::Kind::folder;
  if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) return Examined::Kind::other;
  return Examined::Kind::file;
}

}  // namespace

Error lastDiskFailure(std::string_view what, const fs::path& path) {
  return Error::wrap(lastFailure(what, path).message(), diskError());
}

Error lastFailure(std::string_view what, const fs::path& path) {
  return windowsError(std::string(what) + " " + utf8FromPath(path), GetLastError());
}

Examined examine(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return {};
  const int64_t size = (static_cast<int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return Examined{kindOf(data.dwFileAttributes), size, unixNs(data.ftLastWriteTime), modeOf(data.dwFileAttributes)};
}

// Windows has no look-up by name under an open folder in its file API: each file by its path.
FolderExaminer::~FolderExaminer() = default;

Examined FolderExaminer::examine(std::string_view rel) {
  return files::examine(root_ / pathFromUtf8(std::string(rel)));
}

std::optional<int64_t> sizeOf(const fs::path& path) {
  // Opened to follow a link to its file, as POSIX stat() does.
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size)) return std::nullopt;
  return size.QuadPart;
}

bool exists(const fs::path& path) {
  Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return file.get() != INVALID_HANDLE_VALUE;
}

void setMode(const fs::path& path, uint32_t mode) {
  // The execute bits have no form: a program runs by its name's extension.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return;
  const DWORD wanted =
      (mode & 0200) != 0 ? attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY) : attrs | FILE_ATTRIBUTE_READONLY;
  if (wanted != attrs) SetFileAttributesW(path.c_str(), wanted != 0 ? wanted : FILE_ATTRIBUTE_NORMAL);
}

void removeName(const fs::path& path) {
  // A link to a folder is removed as a folder, without touching what it points to.
  if (!deleteFile(path)) RemoveDirectoryW(path.c_str());
}

void removeFile(const fs::path& path) {
  if (!deleteFile(path)) RemoveDirectoryW(path.c_str());
}

bool removeFolder(const fs::path& path) {
  // RemoveDirectoryW removes only an empty folder; on a link it removes the link itself.
  return RemoveDirectoryW(path.c_str()) != 0;
}

Status moveTo(const fs::path& from, const fs::path& to) {
  // WRITE_THROUGH: the new name is on the disk when the call returns, which POSIX systems leave
  // to the one flush before the record.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(lastDiskFailure("colocar", to));
  }
  return {};
}

Status makeLink(const std::string& target, const fs::path& at) {
  fs::path to = pathFromUtf8(target);
  to.make_preferred();
  // The system wants to know whether the link leads to a folder; a target not there yet is
  // taken for a file.
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (examine(at.parent_path() / to).kind == Examined::Kind::folder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(at.c_str(), to.c_str(), flags)) return fail(lastDiskFailure("enlazar", at));
  return {};
}

std::optional<std::string> linkTarget(const fs::path& at) {
  if (examine(at).kind != Examined::Kind::link) return std::nullopt;
  std::error_code ec;
  fs::path now = fs::read_symlink(at, ec);
  if (ec) return std::nullopt;
  return utf8GenericPath(now);
}

Status createEmpty(const fs::path& path) {
  Handle made(
      CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (made.get() == INVALID_HANDLE_VALUE) return fail(lastDiskFailure("crear", path));
  return {};
}

bool sameFileSystem(const fs::path& a, const fs::path& b) {
  // The volume's mount point, which a folder mounted into another drive's folder has of its own.
  auto volumeOf = [](const fs::path& p) -> std::wstring {
    wchar_t volume[MAX_PATH + 1] = {};
    if (!GetVolumePathNameW(p.c_str(), volume, MAX_PATH + 1)) return {};
    std::wstring text(volume);
    std::ranges::transform(text, text.begin(), [](wchar_t c) { return static_cast<wchar_t>(towlower(c)); });
    return text;
  };
  const std::wstring va = volumeOf(a);
  return !va.empty() && va == volumeOf(b);
}

Status createFoldersForPlacing(const fs::path& dir) {
  // NTFS journals the names it makes: a folder needs no flush of its parent.
  return createFolders(dir);
}

Status flushFile(const fs::path& path) {
  // FlushFileBuffers needs a handle that may write.
  Handle file(
      CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE || !FlushFileBuffers(file.get())) {
    return fail(lastDiskFailure("sincronizar", path));
  }
  return {};
}

Status flushFileSystem(const fs::path& dir) {
  // Flushing a whole volume needs administrator rights; the install flushes file by file.
  (void)dir;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

ReadingFile::ReadingFile(const fs::path& path)
    : handle_(reinterpret_cast<intptr_t>(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr))) {}

ReadingFile::~ReadingFile() {
  if (ok()) CloseHandle(asHandle(handle_));
}

int64_t ReadingFile::read(char* buf, size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  if (!ReadFile(asHandle(handle_), buf, want, &got, nullptr)) return -1;
  return got;
}

bool WritingFile::open(const fs::path& path, From from) {
  reset();
  const DWORD disposition = from == From::end ? OPEN_ALWAYS : CREATE_ALWAYS;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  handle_ = reinterpret_cast<intptr_t>(h);
  if (from == From::empty) return true;
  LARGE_INTEGER zero{};
  if (SetFilePointerEx(h, zero, nullptr, FILE_END)) return true;
  const DWORD code = GetLastError();
  reset();
  SetLastError(code);
  return false;
}

bool WritingFile::write(const char* data, size_t size) {
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(asHandle(handle_), data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

void WritingFile::startWriteback(int64_t /*offset*/, int64_t /*length*/) {
  // Windows has no call that starts the write-back without waiting for it; the lazy writer
  // starts it by itself, and the flush before the record waits for what is left.
}

bool WritingFile::close() {
  return CloseHandle(asHandle(std::exchange(handle_, -1))) != 0;
}

void WritingFile::reset() {
  if (handle_ != -1) CloseHandle(asHandle(std::exchange(handle_, -1)));
}

}  // namespace files

// ---------------------------------------------------------------------------------------------
// Copies

Status copyFile(const fs::path& from, const fs::path& to) {
  // The system copies within the volume without passing the bytes through us, and on ReFS
  // shares the blocks.
  if (!CopyFileW(from.c_str(), to.c_str(), FALSE)) return fail(files::lastFailure("copiar", to));
  return {};
}

}  // namespace quorvane
