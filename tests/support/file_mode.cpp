#include "support/file_mode.h"

#include <sys/stat.h>

namespace quorvane::testing {

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace quorvane::testing
