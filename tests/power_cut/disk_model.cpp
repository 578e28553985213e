/*
 * Replays logged file-system calls on an in-memory graph and reads back what a power cut would
 * leave of it. A scan of a real folder fills the graph, where each node holds a live state beside
 * a flushed one. Applied calls change the live side, and only a flush copies it to the other.
 * Reading a cut walks from the root through live or flushed names and yields a plain tree, which
 * can be turned into text for comparison or written out as a real folder.
 */
#include "power_cut/disk_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/digest.h"
#include "support/temp_dir.h"

namespace quorvane::testing {
namespace fs = std::filesystem;

namespace {

int64_t mtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Reverses the recorder's escaping, so "a%20b" becomes "a b". A "%" without two characters after
// it is copied as it stands.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out(text.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  return out;
}

[[noreturn]] void broken(const std::string& what) {
  throw std::runtime_error("power-cut model: " + what);
}

}  // namespace

// The map iterates in path order, so equal trees give equal text. Contents enter as a digest,
// which keeps the text short for large files.
std::string fingerprint(const Tree& tree) {
  std::string out;
  for (const auto& [path, item] : tree) {
    out += path + " " + static_cast<char>(item.kind) + " " + sha256Hex(item.bytes) + " " +
           std::to_string(item.mtimeNs) + " " + std::to_string(item.mode) + " " + item.target + "\n";
  }
  return out;
}

void materialize(const Tree& tree, const fs::path& dir) {
  fs::create_directories(dir);
  // Parents sort before what they hold ("a" < "a/b"), so one pass in order makes every folder first.
  for (const auto& [path, item] : tree) {
    const fs::path at = dir / path;
    if (item.kind == Item::Kind::folder) {
      fs::create_directory(at);
    } else if (item.kind == Item::Kind::link) {
      fs::create_symlink(item.target, at);
    } else {
      writeFile(at, item.bytes);
      fs::permissions(at, static_cast<fs::perms>(item.mode));
      const timespec times[2] = {{0, UTIME_OMIT},
                                 {static_cast<time_t>(item.mtimeNs / 1'000'000'000), item.mtimeNs % 1'000'000'000}};
      // The time has to be set after the bytes are written, since writing moves it. 1'500'000'000
      // ns is passed as 1 s and 500'000'000 ns.
      if (::utimensat(AT_FDCWD, at.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) broken("utimensat " + at.string());
    }
  }
}

// Splitting at whitespace works because the recorder escapes spaces and controls inside paths.
std::vector<Call> readLog(const fs::path& log) {
  std::ifstream in(log);
  std::vector<Call> calls;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    Call call;
    words >> call.kind;
    for (std::string word; words >> word;) call.args.push_back(word);
    calls.push_back(std::move(call));
  }
  return calls;
}

Disk::Disk(const fs::path& root) {
  scan(root);
}

// Nodes are never removed, so an id stays valid for good, but growing the vector can invalidate
// any Node reference held across this call. An inode number seen again points to the newest node,
// while older ones remain reachable by id. Zero means that no inode is registered.
int Disk::add(Node node, uint64_t ino) {
  nodes_.push_back(std::move(node));
  const int id = static_cast<int>(nodes_.size()) - 1;
  if (ino != 0) inodes_[ino] = id;
  return id;
}

int Disk::scan(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) broken("lstat " + path.string());
  Node node;
  if (S_ISDIR(st.st_mode)) {
    node.kind = Item::Kind::folder;
  } else if (S_ISLNK(st.st_mode)) {
    node.kind = Item::Kind::link;
    node.target = fs::read_symlink(path).string();
  } else {
    node.bytes = node.flushedBytes = readFile(path);
    node.mtimeNs = node.flushedMtimeNs = mtimeNs(st);
    node.mode = node.flushedMode = st.st_mode & 07777;
  }
  // Added before its children, so the root gets id 0, where parentOf and walk start.
  const int id = add(std::move(node), st.st_ino);
  if (S_ISDIR(st.st_mode)) {
    for (const auto& entry : fs::directory_iterator(path)) {
      const int child = scan(entry.path());
      // The node is looked up again by id because the recursive scan may have moved the vector's
      // storage.
      nodes_[id].entries[entry.path().filename().string()] = child;
    }
    nodes_[id].flushedEntries = nodes_[id].entries;
  }
  return id;
}

// For "a/b/c" this steps from the root to a, then to b, and sets name to "c"; without a slash the
// root itself is returned.
Disk::Node& Disk::parentOf(const std::string& rel, std::string& name) {
  int at = 0;  // the root
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', start)) {
    auto it = nodes_[at].entries.find(rel.substr(start, slash - start));
    if (it == nodes_[at].entries.end()) broken("no folder for " + rel);
    at = it->second;
    start = slash + 1;
  }
  name = rel.substr(start);
  return nodes_[at];
}

Disk::Node& Disk::byInode(const std::string& ino) {
  auto it = inodes_.find(std::stoull(ino));
  if (it == inodes_.end()) broken("unknown inode " + ino);
  return nodes_[it->second];
}

void Disk::write(Node& file, int64_t offset, const std::string& bytes, int64_t mtime) {
  const auto end = static_cast<size_t>(offset) + bytes.size();
  // Writing 2 bytes at offset 10 of a 4-byte file gives 12 bytes, with zeros in 4 to 9.
  if (file.bytes.size() < end) file.bytes.resize(end, '\0');
  file.bytes.replace(static_cast<size_t>(offset), bytes.size(), bytes);
  file.mtimeNs = mtime;
}

void Disk::apply(const Call& call) {
  const auto& a = call.args;
  std::string name;
  if (call.kind == "mkdir" || call.kind == "create") {
    Node node;
    node.kind = call.kind == "mkdir" ? Item::Kind::folder : Item::Kind::file;
    if (call.kind == "create") node.mode = static_cast<unsigned>(std::stoul(a.at(1), nullptr, 8));
    const std::string rel = unescape(a.back());
    // The node is added before parentOf is called, as add could invalidate the reference it
    // returns. The name enters the live entries only, so it is lost until its folder is flushed.
    const int id = add(std::move(node), std::stoull(a.at(0)));
    parentOf(rel, name).entries[name] = id;
  } else if (call.kind == "symlink") {
    Node node;
    node.kind = Item::Kind::link;
    node.target = unescape(a.at(1));
    const int id = add(std::move(node), 0);
    parentOf(unescape(a.at(0)), name).entries[name] = id;
  } else if (call.kind == "unlink" || call.kind == "rmdir") {
    // Only the live name goes. The node stays for flushed entries that still lead to it and for
    // later writes by inode.
    parentOf(unescape(a.at(0)), name).entries.erase(name);
  } else if (call.kind == "rename") {
    Node& from = parentOf(unescape(a.at(0)), name);
    auto it = from.entries.find(name);
    if (it == from.entries.end()) broken("rename of a missing " + a.at(0));
    const int id = it->second;
    from.entries.erase(it);
    // Replaces any entry already under the new name. Each folder keeps its own flushed names:
    // after a move between folders, flushing only the destination leaves the file under both names
    // when names are lost.
    parentOf(unescape(a.at(1)), name).entries[name] = id;
  } else if (call.kind == "write") {
    write(byInode(a.at(0)), std::stoll(a.at(1)), a.size() > 3 ? unhex(a.at(3)) : std::string(), std::stoll(a.at(2)));
  } else if (call.kind == "trunc") {
    Node& file = byInode(a.at(0));
    file.bytes.resize(std::stoull(a.at(1)), '\0');
    file.mtimeNs = std::stoll(a.at(2));
  } else if (call.kind == "chmod") {
    byInode(a.at(0)).mode = static_cast<unsigned>(std::stoul(a.at(1), nullptr, 8));
  } else if (call.kind == "fsync") {
    flush(byInode(a.at(0)));
  } else if (call.kind == "syncfs") {
    for (Node& node : nodes_) flush(node);
  } else {
    broken("unknown call " + call.kind);
  }
}

// Copies every field whatever the kind, so one routine serves both a file's bytes and a folder's
// names.
void Disk::flush(Node& node) {
  node.flushedBytes = node.bytes;
  node.flushedMtimeNs = node.mtimeNs;
  node.flushedMode = node.mode;
  node.flushedEntries = node.entries;
}

// A flushed file inside a folder whose own name was not flushed is never reached when names are
// lost.
void Disk::walk(int id, const std::string& prefix, Cut cut, Tree& out) const {
  const Node& dir = nodes_[id];
  for (const auto& [name, child] : cut == Cut::dataLost ? dir.entries : dir.flushedEntries) {
    const Node& node = nodes_[child];
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    Item item{.kind = node.kind, .target = node.target};
    if (node.kind == Item::Kind::file && cut == Cut::dataLost) {
      // The length and the time as they stand; what was never flushed reads back as zeros.
      item.bytes = node.flushedBytes;
      // Flushed bytes "abc" with a live length of 5 become "abc" and two zeros; with a live length
      // of 2 they become "ab".
      item.bytes.resize(node.bytes.size(), '\0');
      item.mtimeNs = node.mtimeNs;
      item.mode = node.mode;
    } else if (node.kind == Item::Kind::file) {
      // A file never flushed but whose name was shows up empty, with time 0 and mode 0644.
      item.bytes = node.flushedBytes;
      item.mtimeNs = node.flushedMtimeNs;
      item.mode = node.flushedMode;
    }
    out[path] = item;
    if (node.kind == Item::Kind::folder) walk(child, path, cut, out);
  }
}

Tree Disk::after(Cut cut) const {
  Tree tree;
  walk(0, "", cut, tree);
  return tree;
}

}  // namespace quorvane::testing
