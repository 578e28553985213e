// What a power cut can leave of a folder, rebuilt from a log of the file-system calls made in it
// (recorder.cpp writes the log).
//
// The model is the one a program may rely on under POSIX and that ext4, XFS and btrfs keep: bytes
// written are on the disk once their file was flushed (fsync, fdatasync) or the file system was
// (syncfs, sync); a name made, renamed or removed is on the disk once its folder was flushed or
// the file system was. A power cut at any moment leaves one of two extreme states:
//   - names kept, data lost: every name as it stood, every byte not flushed read back as zeros,
//     with the file's length and modification time as they were (XFS has shown exactly this);
//   - names lost: every folder as it was last flushed, and every file with its flushed bytes.
// Mixtures of the two lie between them; the two extremes are where a record that vouches for
// zeros, a removed file that comes back and a folder that vanishes with what was written into it
// show.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace quorvane::testing {

// One entry of a folder's tree, by path relative to it ("" is never an entry).
struct Item {
  enum class Kind : char { folder = 'd', file = 'f', link = 'l' };
  Kind kind = Kind::file;
  std::string bytes;     // a file's content
  int64_t mtimeNs = 0;   // a file's modification time
  unsigned mode = 0644;  // a file's permission bits
  std::string target;    // a link's target
};
using Tree = std::map<std::string, Item>;

// A text that two trees share exactly when they are the same.
[[nodiscard]] std::string fingerprint(const Tree& tree);
// Makes `dir` (which must not exist) hold `tree`, with the files' modification times.
void materialize(const Tree& tree, const std::filesystem::path& dir);

// One call of the log.
struct Call {
  std::string kind;
  std::vector<std::string> args;
};
// The calls of a log file, in order.
[[nodiscard]] std::vector<Call> readLog(const std::filesystem::path& log);

class Disk {
 public:
  // The folder as it stood when the recording began, all of it on the disk.
  explicit Disk(const std::filesystem::path& root);

  void apply(const Call& call);

  enum class Cut : bool { dataLost, namesLost };
  // What a power cut right after the calls applied so far leaves.
  [[nodiscard]] Tree after(Cut cut) const;

 private:
  struct Node {
    Item::Kind kind = Item::Kind::file;
    std::string bytes, flushedBytes;
    int64_t mtimeNs = 0, flushedMtimeNs = 0;
    unsigned mode = 0644, flushedMode = 0644;
    std::string target;
    std::map<std::string, int> entries, flushedEntries;
  };
  int scan(const std::filesystem::path& path);
  int add(Node node, uint64_t ino);
  // The folder that holds `rel`, and the last name of `rel`.
  [[nodiscard]] Node& parentOf(const std::string& rel, std::string& name);
  [[nodiscard]] Node& byInode(const std::string& ino);
  static void flush(Node& node);
  void write(Node& file, int64_t offset, const std::string& bytes, int64_t mtime);
  void walk(int node, const std::string& prefix, Cut cut, Tree& out) const;

  std::vector<Node> nodes_;
  std::unordered_map<uint64_t, int> inodes_;
};

}  // namespace quorvane::testing
