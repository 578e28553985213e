// Reading and writing files: whole small files, the atomic replacement of a file, folders made
// with their ancestors, and the read/write loops over a descriptor that survive interrupting
// signals.
//
// The steps that differ from one system to another (createFolders, replaceWithNewFile) have a
// POSIX form (file_io_posix.cpp) and a Windows form (file_io_windows.cpp).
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

// What a symbolic link where a folder should be does. The user may keep the configuration folder
// or a game folder elsewhere through a link, so those are followed. A folder a release could have
// put a link in place of (a game's state folder) is refused: writing through the link would
// reach any file the link points into.
enum class LinkedFolder : bool { follow, refuse };

// Creates `dir` and every missing ancestor, with the permission bits 0755 (less the umask) where
// the system has them. An existing folder is fine; an existing file of that name is not, nor,
// with LinkedFolder::refuse, a link in the place of `dir` itself (links among its ancestors are
// followed). Each folder made is on the disk when this returns (its parent is flushed), so that a
// file written into it and flushed cannot vanish with the folder after a power cut.
[[nodiscard]] Status createFolders(const std::filesystem::path& dir, LinkedFolder linked = LinkedFolder::follow);

// Writes `bytes` to a file of a fresh name beside `path`, flushes it, renames it over `path` and
// flushes the folder, so that readers (and the next start after a power cut) see the old content
// or the new, never a part. The temporary file is always a new one, created where no file and no
// link stood: a link left at any name in the folder is never written through, and its target
// keeps its bytes and its permission bits. On POSIX systems the file ends with exactly the bits
// `mode`, whatever the umask. Missing folders on the way are created; `folder` says whether the
// file's own folder may be a link. A failure leaves `path` as it was and no temporary file; the
// temporary files of this same file that a crash or a power cut left (none that another writer
// is still writing) are removed by the next write.
[[nodiscard]] Status writeFileAtomic(const std::filesystem::path& path, std::string_view bytes, uint32_t mode,
                                     LinkedFolder folder = LinkedFolder::follow);
// What follows a file's name in the names of its temporary files, before 16 hexadecimal digits.
inline constexpr std::string_view kTemporaryMark = ".tmp-";
// Whether `entry` is one of the temporary names writeFileAtomic gives the file `name`, or the one
// fixed name ("NAME.tmp") that earlier versions of the launcher gave it.
[[nodiscard]] bool temporaryNameOf(std::string_view entry, std::string_view name);

// The system's part of writeFileAtomic, once the folders exist.
[[nodiscard]] Status replaceWithNewFile(const std::filesystem::path& path, std::string_view bytes, uint32_t mode,
                                        LinkedFolder folder);

// The whole of a small file (the launcher's own files, cached pictures), or none when it cannot be
// read (missing, a folder, no permission).
[[nodiscard]] std::optional<std::string> readWhole(const std::filesystem::path& path);

// A path without trailing separators and without "." or ".." parts, so that folders compare by text.
[[nodiscard]] std::filesystem::path cleanFolder(const std::filesystem::path& folder);

#ifndef _WIN32
// createFolders without the flushes, for a pass that makes many folders and then calls
// syncFileSystem once: one flush of the file system costs less than one per folder.
[[nodiscard]] Status createFoldersUnsynced(const std::filesystem::path& dir);
// Puts on the disk every change made so far on the file system that holds `path`: the data of
// every file, and every name made, renamed or removed. One call instead of a flush per file and
// folder; it also flushes what other programs wrote there, which only costs time.
[[nodiscard]] Status syncFileSystem(const std::filesystem::path& path);

// read() that goes on after an interrupting signal.
[[nodiscard]] ssize_t readSome(int fd, char* buf, size_t size);
// write() until everything is written; false with errno set on a failure.
[[nodiscard]] bool writeAll(int fd, const char* data, size_t size);
[[nodiscard]] inline bool writeAll(int fd, std::string_view data) {
  return writeAll(fd, data.data(), data.size());
}
#endif

}  // namespace quorvane
