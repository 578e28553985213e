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

bool temporaryNameOf(std::string_view entry, std::string_view name) {
  constexpr size_t kDigits = 16;
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (entry == ".tmp") return true;
  if (entry.size() != kTemporaryMark.size() + kDigits || !entry.starts_with(kTemporaryMark)) return false;
  entry.remove_prefix(kTemporaryMark.size());
  return entry.find_first_not_of("0123456789abcdef") == std::string_view::npos;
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
