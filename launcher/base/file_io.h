// Reading and writing files: whole small files, the atomic replacement of a file, folders made
// with their ancestors, and the read/write loops over a descriptor that survive interrupting
// signals.
//
// The steps that differ from one system to another (createFolders, writeFileFlushed,
// replaceFile) have a POSIX form (file_io_posix.cpp) and a Windows form (file_io_windows.cpp).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// Creates `dir` and every missing ancestor, with the permission bits 0755 (less the umask) where
// the system has them. An existing folder is fine; an existing file of that name is not.
[[nodiscard]] Status createFolders(const std::filesystem::path& dir);
// Writes `bytes` to `path`, created or emptied, and flushes them to the disk before returning.
// On POSIX systems the file ends with exactly the bits `mode`, whatever the umask or an earlier
// file at `path` had.
[[nodiscard]] Status writeFileFlushed(const std::filesystem::path& path, std::string_view bytes, uint32_t mode);
// Renames `from` to `to` in one step, replacing a file there, and flushes the change of names to
// the disk.
[[nodiscard]] Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes path + ".tmp", flushes it, renames it over `path` and flushes the folder, so that
// readers (and the next start after a power cut) see the old content or the new, never a part.
// Missing folders on the way are created.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, uint32_t mode);

// The whole of a small file (the launcher's own files, cached pictures), or none when it cannot be
// read (missing, a folder, no permission).
[[nodiscard]] std::optional<std::string> readWhole(const std::filesystem::path& path);

// A path without trailing separators and without "." or ".." parts, so that folders compare by text.
[[nodiscard]] std::filesystem::path cleanFolder(const std::filesystem::path& folder);

#ifndef _WIN32
// read() that goes on after an interrupting signal.
[[nodiscard]] ssize_t readSome(int fd, char* buf, size_t size);
// write() until everything is written; false with errno set on a failure.
[[nodiscard]] bool writeAll(int fd, const char* data, size_t size);
[[nodiscard]] inline bool writeAll(int fd, std::string_view data) {
  return writeAll(fd, data.data(), data.size());
}
#endif

}  // namespace quorvane
