// Path and file steps that the install engine's parts share (install.cpp, download.cpp,
// files.cpp). The helpers the rest of the launcher uses are declared in files.h.
//
// The steps that talk to the file system differ from one system to another: their POSIX form is
// in file_steps_posix.cpp, their Windows form in file_steps_windows.cpp.
#pragma once

#include <cstddef>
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
  // True when an ancestor of `rel` is missing or a file, before any link: then nothing stands
  // at `rel` either, and a first install need not examine each of its files.
  [[nodiscard]] bool belowNothing(const std::string& rel);

 private:
  enum class Kind : uint8_t { folder, link, missing, other };
  [[nodiscard]] Kind kindOf(const std::string& prefix);
  std::filesystem::path root_;
  std::unordered_map<std::string, Kind> seen_;
};

// A failure of a base file step as the engine reports it: the same message, and `is(..., disk)`
// holds, which the install's callers rely on to tell a disk fault from the others.
[[nodiscard]] Status asDisk(Status status);

// The "disk" error with what failed and the system's reason, for the log; `is(..., disk)` holds.
[[nodiscard]] Error diskFailure(std::string_view what, const std::filesystem::path& path, int errnum);

// ---------------------------------------------------------------------------------------------
// The system's steps (file_steps_posix.cpp, file_steps_windows.cpp)

// The system's reason for the step that just failed (errno, or GetLastError() on Windows): the
// "disk" error the install reports, and the plain one of the helpers that callers wrap.
[[nodiscard]] Error lastDiskFailure(std::string_view what, const std::filesystem::path& path);
[[nodiscard]] Error lastFailure(std::string_view what, const std::filesystem::path& path);

// A name on the disk as it is, a link not followed.
struct Examined {
  enum class Kind : uint8_t { missing, file, folder, link, other };
  Kind kind = Kind::missing;
  int64_t size = 0;
  int64_t mtime = 0;  // as the install record keeps it: nanoseconds since the Unix epoch
  // Permission bits. A Windows file has only its read-only attribute, which reads as 0444 (set) or
  // 0666 (clear), the owner's write bit standing for it.
  uint32_t mode = 0;
};
[[nodiscard]] Examined examine(const std::filesystem::path& path);

// examine() for the files of one pass, given in the order a release lists them, folder by folder:
// each folder is opened once and its files are looked at by name, as `find` does, where a whole
// path would be walked again for every file. The same answers as examine(root / rel).
class FolderExaminer {
 public:
  explicit FolderExaminer(std::filesystem::path root) : root_(std::move(root)) {}
  ~FolderExaminer();
  FolderExaminer(const FolderExaminer&) = delete;
  FolderExaminer& operator=(const FolderExaminer&) = delete;

  // `rel` is a cleaned relative path ("a/b/c").
  [[nodiscard]] Examined examine(std::string_view rel);

 private:
  std::filesystem::path root_;
  std::string folder_;  // the folder open, relative to the root
  bool opened_ = false;
  intptr_t handle_ = -1;  // its descriptor on POSIX systems
};
// The length of the file a path leads to (links followed), or none when there is none.
[[nodiscard]] std::optional<int64_t> sizeOf(const std::filesystem::path& path);
[[nodiscard]] bool exists(const std::filesystem::path& path);

// Whether a file examined with `found` must be given `wanted`: any bit on POSIX systems, on
// Windows only the owner's write bit, the one that has a form there.
#ifdef _WIN32
[[nodiscard]] constexpr bool modeDiffers(uint32_t found, uint32_t wanted) {
  return ((found ^ wanted) & 0200) != 0;
}
#else
[[nodiscard]] constexpr bool modeDiffers(uint32_t found, uint32_t wanted) {
  return found != wanted;
}
#endif
// Sets the permission bits; on Windows the read-only attribute, set exactly when the owner's write
// bit is clear, so that the release's 0644 and 0755 both leave the file writable. Quiet on failure.
void setMode(const std::filesystem::path& path, uint32_t mode);

// Removes a file or a link itself, or an empty folder; nothing else. A file marked read-only on
// Windows goes too, as a POSIX file in a folder we may write to does. Quiet on failure: the
// callers go on either way.
void removeName(const std::filesystem::path& path);
// Removes a file or a link itself, never a folder.
void removeFile(const std::filesystem::path& path);
// Removes an empty folder (never a link's target); false when it stays.
bool removeFolder(const std::filesystem::path& path);
// Moves a staged file to its place, replacing a file that stands there.
[[nodiscard]] Status moveTo(const std::filesystem::path& from, const std::filesystem::path& to);
// A symbolic link at `at` pointing to `target` ("/" between names, as the release writes it).
[[nodiscard]] Status makeLink(const std::string& target, const std::filesystem::path& at);
// Where the link at `at` points, "/" between names; none when it is no link.
[[nodiscard]] std::optional<std::string> linkTarget(const std::filesystem::path& at);
// An empty file where none stood.
[[nodiscard]] Status createEmpty(const std::filesystem::path& path);
// Whether two existing paths lie on one file system (one volume on Windows), where a rename moves
// a whole folder at once; false when either cannot be examined.
[[nodiscard]] bool sameFileSystem(const std::filesystem::path& a, const std::filesystem::path& b);
// Folders made while placing, without a flush each: the flush before the record covers them.
[[nodiscard]] Status createFoldersForPlacing(const std::filesystem::path& dir);

// How the bytes and names the record vouches for reach the disk before the record does. Linux
// flushes the game's whole file system once (cheaper than a flush per file and folder); Windows
// has no such call for a volume without administrator rights, so each placed file is flushed,
// and its renames were written through when they were made (NTFS journals the names).
#ifdef _WIN32
inline constexpr bool kFlushEachFile = true;
#else
inline constexpr bool kFlushEachFile = false;
#endif
[[nodiscard]] Status flushFile(const std::filesystem::path& path);
[[nodiscard]] Status flushFileSystem(const std::filesystem::path& dir);

// A file read from start to end, for digests.
class ReadingFile {
 public:
  explicit ReadingFile(const std::filesystem::path& path);
  ~ReadingFile();
  ReadingFile(const ReadingFile&) = delete;
  ReadingFile& operator=(const ReadingFile&) = delete;
  [[nodiscard]] bool ok() const { return handle_ != -1; }
  // The bytes read, 0 at the end, -1 on a failure (the reason for lastFailure).
  [[nodiscard]] int64_t read(char* buf, size_t size);

 private:
  intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows (INVALID_HANDLE_VALUE is -1 too)
};

// A staging file while a download fills it.
class WritingFile {
 public:
  WritingFile() = default;
  ~WritingFile() { reset(); }
  WritingFile(const WritingFile&) = delete;
  WritingFile& operator=(const WritingFile&) = delete;
  enum class From : uint8_t { end, empty };
  // Opens or creates the file, to write after what it holds or emptied.
  [[nodiscard]] bool open(const std::filesystem::path& path, From from);
  // All of it or false.
  [[nodiscard]] bool write(const char* data, size_t size);
  // Starts the disk's write-back of `length` bytes from `offset` (0: to the end), without
  // waiting; only a head start, so a failure is of no account.
  void startWriteback(int64_t offset, int64_t length);
  // Closes now; false when the system reports a failure, which for a written file can show here
  // and nowhere else.
  [[nodiscard]] bool close();
  void reset();

 private:
  intptr_t handle_ = -1;
};

// Deletes a staging file whose content can never be right and takes its length off the task's
// `done`; answers "corrupt".
[[nodiscard]] Error discardStaging(Task& task, const std::filesystem::path& staging);

}  // namespace quorvane::files
