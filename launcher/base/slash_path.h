// Paths written with "/" as text (manifest paths, address paths), resolved without the disk.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorvane {

// What a ".." that would climb above the start does: stay at the start, as a web address's path
// does, or make the whole path unacceptable, as a path that must stay inside a folder does.
enum class AboveStart : bool { stay, refuse };

// The names of `path` after dropping empty and "." parts and applying each ".." to the name before
// it; none when a ".." climbs above the start and `above` is `refuse`. The views point into `path`.
[[nodiscard]] std::optional<std::vector<std::string_view>> resolveSlashPath(std::string_view path, AboveStart above);

}  // namespace quorvane
