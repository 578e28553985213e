// Path and file steps that the install engine's parts share (install.cpp, download.cpp,
// files.cpp). The helpers the rest of the launcher uses are declared in install.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace quorvane {
struct Task;
}

namespace quorvane::files {

// The rules for names of the system a path is meant for. Windows refuses more characters in a
// name than POSIX systems do, and trims a trailing dot or space. Both forms compile on every
// system, so that each is tested wherever the tests run; `inside` applies the running system's.
enum class NameRules : bool { posix, windows };
#ifdef _WIN32
inline constexpr NameRules kSystemNameRules = NameRules::windows;
#else
inline constexpr NameRules kSystemNameRules = NameRules::posix;
#endif

// A manifest path cleaned lexically ("a/./b//c" -> "a/b/c", "a/../b" -> "b"), or nullopt when
// `inside` refuses it under `rules`.
[[nodiscard]] std::optional<std::string> cleanRelative(std::string_view manifestPath,
                                                       NameRules rules = kSystemNameRules);

// Finds symbolic links among the folders between a game folder and a path inside it. Writing or
// deleting through such a link would reach outside the folder although the path passed `inside`
// (which is lexical on purpose), so the engine never does. Remembers what it has seen; meant for
// one pass over a folder that nothing else changes meanwhile.
class LinkedAncestors {
 public:
  explicit LinkedAncestors(std::filesystem::path root) : root_(std::move(root)) {}
  // The cleaned relative path of the first ancestor of `rel` (itself cleaned) that is a symbolic
  // link, or nullopt when every existing ancestor is a real folder.
  [[nodiscard]] std::optional<std::string> find(const std::string& rel);

 private:
  enum class Kind : uint8_t { folder, link, missing, other };
  std::filesystem::path root_;
  std::unordered_map<std::string, Kind> seen_;
};

// A failure of a base file step as the engine reports it: the same message, and `is(..., disk)`
// holds, which the install's callers rely on to tell a disk fault from the others.
[[nodiscard]] Status asDisk(Status status);

// The modification time as the install record keeps it: nanoseconds since the Unix epoch.
[[nodiscard]] inline int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The "disk" error with what failed and the system's reason, for the log; `is(..., disk)` holds.
[[nodiscard]] Error diskFailure(std::string_view what, const std::filesystem::path& path, int errnum);

// Deletes a staging file whose content can never be right and takes its length off the task's
// `done`; answers "corrupt".
[[nodiscard]] Error discardStaging(Task& task, const std::filesystem::path& staging);

}  // namespace quorvane::files
