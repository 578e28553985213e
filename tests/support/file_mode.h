// The permission bits of a file as the tests compare them (0644u, 0600u).
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace quorvane::testing {

// The path's own bits, a link's rather than its target's; 0, which no test expects, when nothing
// is there.
[[nodiscard]] mode_t modeOf(const std::filesystem::path& path);

}  // namespace quorvane::testing
