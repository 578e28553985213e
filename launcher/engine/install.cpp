// The install routine: first install, update and repair.
#include "engine/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file_io.h"
#include "engine/file_steps.h"
#include "platform/platform.h"
#include "records/signature.h"
#include "store/state.h"

namespace quorvane {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// The install routine

namespace {

bool isDigest(const std::string& text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// What the first pass learned about one manifest entry. Kept small: a release may list a
// hundred thousand files.
struct Entry {
  std::string rel;  // the cleaned relative path
  bool current = false;
  mode_t mode = 0;    // permission bits of a current file as examined
  int64_t mtime = 0;  // and its modification time
};

}  // namespace

Status Installer::install(const Ctx& ctx, Task& task, const std::string& gameID, const fs::path& target,
                          Verify verify) {
  const fs::path dir = cleanFolder(target);
  task.phase.store(Phase::checking);

  auto fetched = server_.manifest(ctx, gameID);
  if (!fetched) return fail(fetched.error());
  const Manifest& manifest = *fetched;
  if (auto signedOk = checkSigned(manifest, gameID); !signedOk) return signedOk;

  const Installed old = loadInstalled(dir);
  const fs::path stateDir = dir / kStateFolder;
  if (auto made = files::asDisk(createFolders(stateDir)); !made) return made;

  if (verify == Verify::byDigest) {
    task.phase.store(Phase::verifying);
    for (const File& f : manifest.Files) task.total.fetch_add(f.Size);
  }

  // Every path is checked before anything is fetched or written, link entries included, so a
  // manifest with one bad path changes nothing on disk.
  const size_t n = manifest.Files.size();
  std::vector<Entry> entries(n);
  std::unordered_set<std::string> linkPaths;
  for (size_t i = 0; i < n; ++i) {
    auto rel = files::cleanRelative(manifest.Files[i].Path);
    if (!rel) return fail(badPathError());
    entries[i].rel = std::move(*rel);
    if (!manifest.Files[i].Link.empty()) linkPaths.insert(entries[i].rel);
  }
  // Links the previous release made where this one has real folders: they go before placing, or
  // the files would be written through them.
  std::set<std::string> staleLinks;
  {
    files::LinkedAncestors onDisk(dir);
    for (const Entry& e : entries) {
      // An entry below one of this release's own links would be written through that link, which
      // may point anywhere: the path leaves the folder in effect.
      for (size_t slash = e.rel.find('/'); slash != std::string::npos; slash = e.rel.find('/', slash + 1)) {
        if (linkPaths.contains(e.rel.substr(0, slash))) return fail(badPathError());
      }
      if (auto link = onDisk.find(e.rel)) {
        auto was = old.Files.find(*link);
        bool ours = was != old.Files.end() && !was->second.Link.empty();
        if (!ours) return fail(badPathError());
        staleLinks.insert(*link);
      }
    }
  }

  auto underStaleLink = [&](const std::string& rel) {
    for (const std::string& link : staleLinks) {
      if (rel.size() > link.size() && rel.starts_with(link) && rel[link.size()] == '/') return true;
    }
    return false;
  };

  // First pass: which files must be placed, and which distinct contents fetched.
  std::vector<size_t> placement;
  std::vector<size_t> contents;  // one entry index per distinct digest, in manifest order
  std::unordered_set<std::string> wanted;
  for (size_t i = 0; i < n; ++i) {
    const File& f = manifest.Files[i];
    if (!f.Link.empty()) continue;
    Entry& e = entries[i];
    const fs::path dest = dir / e.rel;
    struct stat st {};
    bool current = false;
    if (!underStaleLink(e.rel) && ::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == f.Size) {
      if (verify == Verify::byDigest) {
        current = hashFile(ctx, dest, [&](int64_t bytes) { task.done.fetch_add(bytes); }) == f.SHA256;
      } else {
        auto was = old.Files.find(f.Path);
        current = was != old.Files.end() && was->second.SHA256 == f.SHA256 && was->second.MTime == files::mtimeNs(st);
      }
    }
    if (ctx->done()) return fail(*ctx->err());
    e.current = current;
    if (current) {
      e.mode = st.st_mode & 07777;
      e.mtime = files::mtimeNs(st);
      continue;
    }
    placement.push_back(i);
    if (wanted.insert(f.SHA256).second) {
      // The digest names the staging file; anything but 64 hex digits could name another path,
      // and could never be proved anyway.
      if (!isDigest(f.SHA256)) return fail(corruptError());
      contents.push_back(i);
    }
  }

  // What is already staged counts as done, so a resumed install starts where it stopped.
  const fs::path staging = stateDir / kStagingFolder;
  auto stagingFile = [&](const File& f) { return staging / (f.SHA256 + kStagingSuffix); };
  int64_t total = 0;
  int64_t partial = 0;
  for (size_t i : contents) {
    const File& f = manifest.Files[i];
    total += f.Size;
    struct stat st {};
    if (::stat(stagingFile(f).c_str(), &st) == 0 && st.st_size <= f.Size) partial += st.st_size;
  }
  task.phase.store(Phase::downloading);
  task.total.store(total);
  task.done.store(partial);

  // When the free space cannot be read the check is skipped: a failing query must not block
  // installs on volumes that answer it badly.
  auto space = options_.freeSpace ? options_.freeSpace(dir) : freeSpace(existingParent(dir));
  if (space) {
    int64_t needed = total - partial + kSpaceMargin;
    if (*space < needed) return fail(Error::space(needed - *space));
  }

  if (auto made = files::asDisk(createFolders(staging)); !made) return made;

  // Largest first, so the longest transfers start earliest.
  std::stable_sort(contents.begin(), contents.end(),
                   [&](size_t a, size_t b) { return manifest.Files[a].Size > manifest.Files[b].Size; });

  Ctx workCtx = ctx->child();
  // Every way out from here cancels the workers' context, so nothing outlives the run.
  struct CancelOnExit {
    Ctx ctx;
    ~CancelOnExit() { ctx->cancel(); }
  } cancelOnExit{workCtx};

  {
    std::mutex mu;
    size_t next = 0;
    std::vector<Error> errors;  // in the order posted: the first is the one that stopped the rest
    // Hands out the next content unless a failure (or the caller) has stopped the hand-outs.
    auto take = [&]() -> std::optional<size_t> {
      std::lock_guard lock(mu);
      if (workCtx->done() || next == contents.size()) return std::nullopt;
      return contents[next++];
    };
    auto work = [&] {
      while (auto i = take()) {
        const File& f = manifest.Files[*i];
        auto got = download(workCtx, task, gameID, stagingFile(f), f);
        if (!got) {
          {
            std::lock_guard lock(mu);
            errors.push_back(got.error());
          }
          workCtx->cancel();
        }
      }
    };
    size_t count = std::min(contents.size(), static_cast<size_t>(std::max(options_.workers, 1)));
    {
      std::vector<std::jthread> workers;
      workers.reserve(count);
      for (size_t w = 0; w < count; ++w) workers.emplace_back(work);
    }  // joined here
    if (!errors.empty()) return fail(errors.front());
    if (ctx->done()) return fail(*ctx->err());
  }

  // From here on the run finishes whatever happens to its context: stopping halfway through
  // placing would only make the next run fetch again what is placed by then.
  task.phase.store(Phase::installing);
  Installed record;
  record.GameID = gameID;
  record.Version = manifest.Version;
  record.Launch = manifest.Launch;

  for (const std::string& link : staleLinks) ::unlink((dir / link).c_str());

  std::unordered_map<std::string, fs::path> placed;  // digest -> where it was first placed
  for (size_t i : placement) {
    const File& f = manifest.Files[i];
    const fs::path dest = dir / entries[i].rel;
    if (auto made = files::asDisk(createFolders(dest.parent_path())); !made) return made;
    std::remove(dest.c_str());
    if (auto first = placed.find(f.SHA256); first != placed.end()) {
      if (auto copied = files::asDisk(copyFile(first->second, dest)); !copied) return copied;
    } else {
      fs::path from = stagingFile(f);
      if (::rename(from.c_str(), dest.c_str()) != 0) return fail(files::diskFailure("colocar", dest, errno));
      placed.emplace(f.SHA256, dest);
    }
  }

  // Record pass: links, permissions, and the state of every listed file as it now is.
  for (size_t i = 0; i < n; ++i) {
    const File& f = manifest.Files[i];
    const Entry& e = entries[i];
    const fs::path dest = dir / e.rel;
    FileState state;
    if (!f.Link.empty()) {
      std::error_code ec;
      fs::path now = fs::read_symlink(dest, ec);
      if (ec || now.string() != f.Link) {
        (void)createFolders(dest.parent_path());
        fs::remove_all(dest, ec);
        if (::symlink(f.Link.c_str(), dest.c_str()) != 0) return fail(files::diskFailure("enlazar", dest, errno));
      }
      state.Link = f.Link;
    } else {
      const mode_t mode = (f.Mode & 0111) != 0 ? 0755 : 0644;
      int64_t mtime = e.mtime;
      // A file found current keeps what was examined then, unless its permissions change; that
      // spares two system calls per file when an unchanged install of many files is checked.
      if (!e.current || e.mode != mode) {
        ::chmod(dest.c_str(), mode);
        struct stat st {};
        if (::lstat(dest.c_str(), &st) != 0) return fail(files::diskFailure("examinar", dest, errno));
        mtime = files::mtimeNs(st);
      }
      state.Size = f.Size;
      state.SHA256 = f.SHA256;
      state.MTime = mtime;
    }
    record.Files[f.Path] = std::move(state);
  }

  // What the previous release had and this one has not.
  {
    files::LinkedAncestors onDisk(dir);
    for (const auto& [path, was] : old.Files) {
      if (record.Files.contains(path)) continue;
      auto rel = files::cleanRelative(path);
      if (!rel || onDisk.find(*rel)) continue;  // never delete through a link
      fs::path gone = dir / *rel;
      std::remove(gone.c_str());
      removeEmptyParents(dir, gone.parent_path());
    }
  }

  std::error_code ec;
  fs::remove_all(staging, ec);
  if (auto saved = saveInstalled(record, dir); !saved) {
    return fail(Error::wrap("guardar estado: " + saved.error().message(), diskError()));
  }
  return {};
}

}  // namespace quorvane
