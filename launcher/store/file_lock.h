// The lock the game locks and the running locks are made of on Linux: an open file description
// lock (F_OFD_SETLK) on a whole file. It belongs to the open file, not the process: it conflicts
// with every other open of the file, in this process too, passes to a started program with the
// descriptor, and goes with the last descriptor of it. Unlike flock, it can be asked about
// (F_OFD_GETLK) without being taken, so a program that only looks never makes a taker fail.
#pragma once

#ifndef _WIN32

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace quorvane {

// Opens (creating it, never through a link) and locks `path` without waiting: the page's code "busy" when another
// open holds it, else the system's failure.
[[nodiscard]] Result<UniqueFd> lockWholeFile(const std::filesystem::path& path);

// Whether some open holds the lock of `path`; false when the file is missing.
[[nodiscard]] bool wholeFileLocked(const std::filesystem::path& path);

}  // namespace quorvane

#endif
