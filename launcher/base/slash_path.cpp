/*
 * Splits a path at each slash and keeps its names on a stack that ".." pops: "a/./b/../c" gives
 * "a", "c".
 */
#include "base/slash_path.h"

namespace quorvane {

std::optional<std::vector<std::string_view>> resolveSlashPath(std::string_view path, AboveStart above) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    // After the last part, slash equals the size, so start passes it and the loop ends.
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    } else if (above == AboveStart::refuse) {
      return std::nullopt;
    }
  }
  return parts;
}

}  // namespace quorvane
