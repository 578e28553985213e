// The parts of file writing that every system shares.
#include "base/file_io.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace quorvane {

namespace fs = std::filesystem;

Status writeFileAtomic(const fs::path& path, std::string_view bytes, uint32_t mode, LinkedFolder folder) {
  if (auto made = createFolders(path.parent_path(), folder); !made) return made;
  return replaceWithNewFile(path, bytes, mode, folder);
}

std::optional<std::string> readWhole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

fs::path cleanFolder(const fs::path& folder) {
  fs::path out = folder.lexically_normal();
  // Trailing separators come off by the path's own rules ("\\" too on Windows; a root keeps its
  // own), never through a std::string copy: on Windows that conversion renames "ñ" to "Ã±".
  while (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
  return out.empty() ? fs::path(".") : out;
}

}  // namespace quorvane
