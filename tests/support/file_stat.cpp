/*
 * Reduces a single lstat result to permission bits or one nanosecond count.
 */
#include "support/file_stat.h"

#include <sys/stat.h>

namespace quorvane::testing {

namespace {

struct stat statOf(const std::filesystem::path& path) {
  // Zeroed because the lstat result is not checked: a path that cannot be read then gives mode 0
  // and time 0.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

}  // namespace

mode_t modeOf(const std::filesystem::path& path) {
  return statOf(path).st_mode & 07777;
}

int64_t mtimeOf(const std::filesystem::path& path) {
  const struct stat st = statOf(path);
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace quorvane::testing
