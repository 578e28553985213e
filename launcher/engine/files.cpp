// File helpers of the install engine: the containment check, digests, copies, free-space
// ancestors, the cleanup of emptied folders and the removal of an installed game.
#include "engine/files.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "base/file_io.h"
#include "base/slash_path.h"
#include "base/utf8_path.h"
#include "engine/file_steps.h"
#include "engine/task.h"
#include "platform/platform.h"
#include "store/state.h"

namespace quorvane {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Internal steps

namespace files {

namespace {

// A control character: C0 (U+0000 to U+001F), DEL, or C1 (U+0080 to U+009F, two bytes in UTF-8).
// NUL above all: the system reads a path only up to it, so "\0x" would name the game folder itself,
// which a link entry's step then deletes with everything in it.
bool hasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// What Windows refuses in names besides the controls, "\" and ":" (refused on every system), and
// a name ending in a dot or a space: Windows trims those, so ".. " would climb out of the folder
// there although the text here names a plain folder. "." and ".." themselves are resolved before.
bool badOnWindows(std::string_view path) {
  if (path.find_first_of("<>\"|?*") != std::string_view::npos) return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(start, slash - start);
    start = slash + 1;
    if (name.empty() || name == "." || name == "..") continue;
    if (name.back() == '.' || name.back() == ' ') return true;
  }
  return false;
}

// True when a first name is the state folder, which belongs to the launcher alone: a release file
// or link there would stand where the launcher writes its record. Letter case is ignored on every
// system: Windows compares names that way, and so do the FAT, exFAT and NTFS drives (and
// case-folded ext4 folders) a game folder may lie on here; the check is lexical and cannot know
// the drive. For the same reason trailing dots and spaces are dropped as Windows drops them, and
// the folder's short 8.3 name on Windows volumes that keep such names ("QUORVA~1") counts too.
bool namesStateFolder(std::string_view name) {
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == kStateFolder) return true;
  constexpr std::string_view kShort = "quorva~";
  if (!lower.starts_with(kShort) || lower.size() == kShort.size()) return false;
  return std::all_of(lower.begin() + kShort.size(), lower.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<std::string> cleanRelative(std::string_view manifestPath, NameRules rules) {
  if (manifestPath.starts_with('/')) return std::nullopt;
  // "\" would be a separator on Windows and ":" a drive or a stream name: neither may reach the disk.
  if (manifestPath.find_first_of("\\:") != std::string_view::npos) return std::nullopt;
  if (hasControl(manifestPath)) return std::nullopt;
  if (rules == NameRules::windows && badOnWindows(manifestPath)) return std::nullopt;
  auto resolved = resolveSlashPath(manifestPath, AboveStart::refuse);  // none: climbs out of the folder
  if (!resolved) return std::nullopt;
  const std::vector<std::string_view>& parts = *resolved;
  // The folder itself is no file; a first name that begins with two dots is refused as well, as
  // the Windows rule that this check mirrors refuses every relative path beginning with "..".
  if (parts.empty() || parts.front().starts_with("..")) return std::nullopt;
  if (namesStateFolder(parts.front())) return std::nullopt;
  std::string out;
  for (std::string_view part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

LinkedAncestors::Kind LinkedAncestors::kindOf(const std::string& prefix) {
  if (auto it = seen_.find(prefix); it != seen_.end()) return it->second;
  Kind kind;
  switch (examine(root_ / pathFromUtf8(prefix)).kind) {
    case Examined::Kind::missing:
      kind = Kind::missing;
      break;
    case Examined::Kind::link:
      kind = Kind::link;
      break;
    case Examined::Kind::folder:
      kind = Kind::folder;
      break;
    default:
      kind = Kind::other;
      break;
  }
  seen_.emplace(prefix, kind);
  return kind;
}

std::optional<std::string> LinkedAncestors::find(const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    std::string prefix = rel.substr(0, slash);
    const Kind kind = kindOf(prefix);
    if (kind == Kind::link) return prefix;
    // Below a missing folder or a file nothing can be a link yet.
    if (kind != Kind::folder) return std::nullopt;
  }
  return std::nullopt;
}

bool LinkedAncestors::belowNothing(const std::string& rel) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const Kind kind = kindOf(rel.substr(0, slash));
    if (kind == Kind::missing || kind == Kind::other) return true;
    if (kind == Kind::link) return false;
  }
  return false;
}

Status asDisk(Status status) {
  if (status) return status;
  return fail(Error::wrap(status.error().message(), diskError()));
}

Error diskFailure(std::string_view what, const fs::path& path, int errnum) {
  std::string message(what);
  message += " ";
  message += utf8FromPath(path);
  message += ": ";
  message += std::strerror(errnum);
  return Error::wrap(std::move(message), diskError());
}

Error discardStaging(Task& task, const fs::path& staging) {
  if (auto size = sizeOf(staging)) task.done.fetch_sub(*size);
  removeFile(staging);
  return corruptError();
}

}  // namespace files

// ---------------------------------------------------------------------------------------------
// Containment

Result<fs::path> inside(const fs::path& folder, std::string_view manifestPath) {
  auto rel = files::cleanRelative(manifestPath);
  if (!rel) return fail(badPathError());
  return cleanFolder(folder) / pathFromUtf8(*rel);
}

Result<std::string> launchPath(const fs::path& folder, std::string_view launch) {
  auto rel = files::cleanRelative(launch);
  if (!rel) return fail(badPathError());
  const fs::path dir = cleanFolder(folder);
  if (auto link = files::LinkedAncestors(dir).find(*rel)) {
    return fail(Error::wrap("el programa " + *rel + " está bajo el enlace " + *link, badPathError()));
  }
  const auto kind = files::examine(dir / pathFromUtf8(*rel)).kind;
  if (kind != files::Examined::Kind::file && kind != files::Examined::Kind::missing) {
    return fail(Error::wrap("el programa " + *rel + " no es un archivo normal", badPathError()));
  }
  return std::move(*rel);
}

namespace {

constexpr size_t kHashBlock = 1 << 20;  // 1 MiB per read

}  // namespace

std::string hashFile(const Ctx& ctx, const fs::path& file, const std::function<void(int64_t)>& progress) {
  files::ReadingFile in(file);
  if (!in.ok()) return {};
  // Not zero-filled: a repair hashes every file of a game, most of them far smaller than a block.
  auto buf = std::make_unique_for_overwrite<char[]>(kHashBlock);
  Sha256 digest;
  for (;;) {
    if (ctx->done()) return {};
    int64_t n = in.read(buf.get(), kHashBlock);
    if (n < 0) return {};
    digest.update(buf.get(), static_cast<size_t>(n));
    if (progress) progress(n);
    if (n == 0) return digest.hex();
  }
}

Status hashInto(Sha256& digest, const fs::path& file) {
  files::ReadingFile in(file);
  if (!in.ok()) return fail(files::lastFailure("abrir", file));
  auto buf = std::make_unique_for_overwrite<char[]>(kHashBlock);
  for (;;) {
    int64_t n = in.read(buf.get(), kHashBlock);
    if (n < 0) return fail(files::lastFailure("leer", file));
    if (n == 0) return {};
    digest.update(buf.get(), static_cast<size_t>(n));
  }
}

Status checkSum(Task& task, Sha256& digest, const fs::path& staging, const File& entry) {
  if (digest.hex() == entry.SHA256) return {};
  return fail(files::discardStaging(task, staging));
}

// ---------------------------------------------------------------------------------------------
// Free space, folders

fs::path existingParent(fs::path path) {
  for (;;) {
    if (path.empty()) return ".";
    if (files::exists(path)) return path;
    fs::path parent = path.parent_path();
    if (parent == path) return path;
    path = std::move(parent);
  }
}

namespace {

// True when `folder` lies strictly below `root`, compared by whole names (so /g/game2 is not
// below /g/game).
bool strictlyBelow(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (f == folder.end() || *f != *r) return false;
  }
  return f != folder.end();
}

}  // namespace

void removeEmptyParents(const fs::path& root, fs::path folder) {
  fs::path base = cleanFolder(root);
  folder = cleanFolder(folder);
  while (strictlyBelow(folder, base)) {
    if (!files::removeFolder(folder)) return;
    folder = folder.parent_path();
  }
}

Status uninstall(const fs::path& gameDir) {
  fs::path dir = cleanFolder(gameDir);
  Installed record = loadInstalled(dir);
  files::LinkedAncestors links(dir);
  for (const auto& [path, state] : record.Files) {
    auto rel = files::cleanRelative(path);
    if (!rel) continue;
    // A path through a link would delete what the link points at, outside the game.
    if (links.find(*rel)) continue;
    fs::path target = dir / pathFromUtf8(*rel);
    files::removeName(target);
    removeEmptyParents(dir, target.parent_path());
  }
  std::error_code ec;
  fs::remove_all(dir / kStateFolder, ec);
  if (ec) return fail(files::diskFailure("borrar", dir / kStateFolder, ec.value()));
  (void)files::removeFolder(dir);
  fs::path parent = dir.parent_path();
  if (parent.filename() == kGamesParentName) (void)files::removeFolder(parent);
  return {};
}

}  // namespace quorvane
