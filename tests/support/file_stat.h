// A file's permission bits and modification time as the tests compare them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace quorvane::testing {

// The path's own bits (0644u, 0600u), a link's rather than its target's; 0, which no test expects,
// when nothing is there.
[[nodiscard]] mode_t modeOf(const std::filesystem::path& path);
// The path's own modification time in nanoseconds, as the install record keeps it; 0 when
// nothing is there.
[[nodiscard]] int64_t mtimeOf(const std::filesystem::path& path);

}  // namespace quorvane::testing
