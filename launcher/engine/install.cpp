// The install routine: first install, update and repair.
#include "engine/install.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file_io.h"
#include "base/utf8_path.h"
#include "engine/file_steps.h"
#include "platform/platform.h"
#include "records/signature.h"
#include "store/state.h"

namespace quorvane {
namespace fs = std::filesystem;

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
  bool proved = false;  // current by a digest read in this run, not by the record
  uint32_t mode = 0;    // permission bits of a current file as examined
  int64_t mtime = 0;    // and its modification time
};

// One run over a game folder: the release, the record it replaces, and what the steps learn on
// the way. Entries are indexed like the manifest's files; the lists hold indexes, not copies.
struct Plan {
  Plan(const std::string& game, const fs::path& folder, Manifest release, Installed previous)
      : gameID(game),
        dir(folder),
        manifest(std::move(release)),
        old(std::move(previous)),
        staging(dir / kStateFolder / kStagingFolder),
        onDisk(dir) {}

  [[nodiscard]] const File& file(size_t i) const { return manifest.Files[i]; }
  [[nodiscard]] fs::path stagingFile(const File& f) const { return staging / pathFromUtf8(f.SHA256 + kStagingSuffix); }
  [[nodiscard]] fs::path destination(const Entry& e) const { return dir / pathFromUtf8(e.rel); }
  [[nodiscard]] bool underStaleLink(const std::string& rel) const {
    for (const std::string& link : staleLinks) {
      if (rel.size() > link.size() && rel.starts_with(link) && rel[link.size()] == '/') return true;
    }
    return false;
  }

  const std::string& gameID;
  const fs::path dir;
  // What the steps left no longer need is let go as they end (a release may list a hundred
  // thousand files): the old record and the new one, the addresses and the record's text are
  // then never all held at once. An unchanged 100,001-file install's check peaked at 142 MiB
  // with all of them.
  void forgetBeforeRecording() {
    old = {};
    for (File& f : manifest.Files) std::string().swap(f.URL);
  }
  void forgetBeforeWriting() {
    manifest = {};
    entries = {};
    placement = {};
    contents = {};
  }

  Manifest manifest;
  Installed old;
  const fs::path staging;
  // The folders between the game's folder and its entries as the link checks found them.
  files::LinkedAncestors onDisk;
  std::vector<Entry> entries;
  // Links the previous release made where this one has real folders.
  std::set<std::string> staleLinks;
  std::vector<size_t> placement;  // the entries to place
  std::vector<size_t> contents;   // one entry per distinct digest to fetch, in manifest order
  // Entry -> a local copy of an earlier state of its content, for contents with a chunk index.
  std::unordered_map<size_t, fs::path> earlier;
  std::unordered_set<size_t> stagedBefore;  // the contents an earlier run left a staging file of
  bool stagingListed = false;               // and the listing that found them went through
  Installed record;
  // Whether this run changed anything on disk beside the record: placed or removed a file, made a
  // link again or changed a file's permissions, or found a file current that the record did not
  // vouch for. What the run left untouched went to the disk before the previous record.
  bool touched = false;
};

// ---------------------------------------------------------------------------------------------
// Checking

[[nodiscard]] Result<Manifest> fetchSigned(Server& server, const Ctx& ctx, const std::string& gameID) {
  auto fetched = server.manifest(ctx, gameID);
  if (!fetched) return fetched;
  if (auto signedOk = checkSigned(*fetched, gameID); !signedOk) return fail(signedOk.error());
  return fetched;
}

// A repair reads every listed file, and its progress shows those bytes.
void startVerifying(Task& task, const Manifest& manifest) {
  task.phase.store(Phase::verifying);
  for (const File& f : manifest.Files) task.total.fetch_add(f.Size);
}

// True when `rel` lies below one of `links`. Such an entry would be written through this
// release's own link, which may point anywhere: the path leaves the folder in effect.
[[nodiscard]] bool belowOneOf(const std::string& rel, const std::unordered_set<std::string>& links) {
  if (links.empty()) return false;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (links.contains(rel.substr(0, slash))) return true;
  }
  return false;
}

// Links on disk between the folder and an entry: those of the previous release are stale and go
// before placing, or the files would be written through them; any other is refused.
[[nodiscard]] Status findStaleLinks(Plan& plan, const std::unordered_set<std::string>& releaseLinks) {
  // What lies above a path depends on its folder alone, and a release lists a folder's files
  // together: asked once for each run of them.
  std::optional<std::string_view> folder;
  std::optional<std::string> link;
  for (const Entry& e : plan.entries) {
    if (belowOneOf(e.rel, releaseLinks)) return fail(badPathError());
    const std::string_view parent = std::string_view(e.rel).substr(0, e.rel.rfind('/') + 1);
    if (folder != parent) {
      folder = parent;
      link = plan.onDisk.find(e.rel);
    }
    if (link) {
      auto was = plan.old.Files.find(*link);
      bool ours = was != plan.old.Files.end() && !was->second.Link.empty();
      if (!ours) return fail(badPathError());
      plan.staleLinks.insert(*link);
    }
  }
  return {};
}

// The program the release starts follows the entries' rules and is no link of the release: a
// game's start runs it, and a self-update moves it into the launcher's place, so through a link
// either would reach whatever it points at. Its disk is examined once more before it is used.
[[nodiscard]] Status checkLaunch(const Plan& plan, const std::unordered_set<std::string>& releaseLinks) {
  if (plan.manifest.Launch.empty()) return {};
  auto rel = files::cleanRelative(plan.manifest.Launch);
  if (!rel || releaseLinks.contains(*rel) || belowOneOf(*rel, releaseLinks)) return fail(badPathError());
  auto link = files::LinkedAncestors(plan.dir).find(*rel);
  if (link && !plan.staleLinks.contains(*link)) return fail(badPathError());
  return {};
}

// Every path is checked before anything is fetched or written, link entries and the launch path
// included, so a manifest with one bad path changes nothing on disk.
[[nodiscard]] Status checkPaths(Plan& plan) {
  const size_t n = plan.manifest.Files.size();
  plan.entries.resize(n);
  std::unordered_set<std::string> releaseLinks;
  for (size_t i = 0; i < n; ++i) {
    auto rel = files::cleanRelative(plan.file(i).Path);
    if (!rel) return fail(badPathError());
    plan.entries[i].rel = std::move(*rel);
    if (!plan.file(i).Link.empty()) releaseLinks.insert(plan.entries[i].rel);
  }
  if (auto stale = findStaleLinks(plan, releaseLinks); !stale) return stale;
  return checkLaunch(plan, releaseLinks);
}

// ---------------------------------------------------------------------------------------------
// Planning

// What the install record knows of the bytes of a file of the listed length: that they are this
// release's content, that they are another (an earlier release's), or nothing (no entry, or a
// file changed since it was recorded).
enum class Recorded : uint8_t { thisContent, otherContent, unknown };

// Looks the manifest's paths up in the previous record, which is sorted. A release lists its files
// in the same order, mostly, so each look-up first tries the entry after the one found last: the
// two lists are walked side by side, with a search only where they part.
class RecordWalk {
 public:
  explicit RecordWalk(const Installed& old) : files_(old.Files), next_(files_.end()) {}

  [[nodiscard]] const FileState* find(const std::string& path) {
    auto it = next_ != files_.end() && next_->first == path ? next_ : files_.find(path);
    if (it == files_.end()) return nullptr;
    next_ = std::next(it);
    return &it->second;
  }

 private:
  const std::map<std::string, FileState>& files_;
  std::map<std::string, FileState>::const_iterator next_;
};

[[nodiscard]] Recorded recorded(RecordWalk& walk, const File& f, const files::Examined& found) {
  const FileState* was = walk.find(f.Path);
  if (was == nullptr || was->MTime != found.mtime) return Recorded::unknown;
  return was->SHA256 == f.SHA256 ? Recorded::thisContent : Recorded::otherContent;
}

// Marks the entry current when the file on disk already holds its content: by the install
// record's size and time, or for a repair by its digest. A file of the right length that the
// record knows nothing about is read and proved by its digest: a run stopped before its record
// (or a player copying a game in) leaves whole files that cost far less to read than to fetch.
// A current file keeps what was examined, for the record pass. Below a folder that is not there
// nothing is: the folder examiner finds that out once for the folder, so a first install need not
// ask for each of its files.
// The look-ups of one thread of the pass.
struct Looking {
  files::FolderExaminer disk;
  RecordWalk record;
};

void examine(const Ctx& ctx, Task& task, const Plan& plan, Looking& look, const File& f, Entry& e, Verify verify) {
  if (plan.underStaleLink(e.rel)) return;
  const files::Examined found = look.disk.examine(e.rel);
  if (found.kind != files::Examined::Kind::file || found.size != f.Size) return;
  bool current = false;
  if (verify == Verify::byDigest) {
    e.proved = recorded(look.record, f, found) != Recorded::thisContent;
    current = hashFile(ctx, plan.destination(e), [&](int64_t bytes) { task.done.fetch_add(bytes); }) == f.SHA256;
  } else {
    const Recorded known = recorded(look.record, f, found);
    e.proved = known == Recorded::unknown;
    current = known == Recorded::thisContent || (e.proved && hashFile(ctx, plan.destination(e), {}) == f.SHA256);
  }
  if (!current) return;
  e.current = true;
  e.mode = found.mode;
  e.mtime = found.mtime;
}

// Examines the entries [begin, end) that are files.
void examineRange(const Ctx& ctx, Task& task, Plan& plan, Verify verify, size_t begin, size_t end) {
  Looking look{files::FolderExaminer(plan.dir), RecordWalk(plan.old)};
  for (size_t i = begin; i < end && !ctx->done(); ++i) {
    const File& f = plan.file(i);
    if (!f.Link.empty()) continue;
    examine(ctx, task, plan, look, f, plan.entries[i], verify);
    PriorityGroup::refreshCurrent();
  }
}

// Below this many files one thread examines them all: a second one would cost more than it saves.
constexpr size_t kExamineSplit = 2048;

// An update check is mostly this pass: a look at the disk for every file, which takes about as
// long as listing the folder. Its two halves run on two threads, one core each. A repair reads
// every file instead, in order, on one thread, as the disk reads best.
void examineAll(const Ctx& ctx, Task& task, Plan& plan, Verify verify, PriorityGroup& priority) {
  const size_t n = plan.entries.size();
  if (verify == Verify::byDigest || n < kExamineSplit) return examineRange(ctx, task, plan, verify, 0, n);
  const size_t half = n / 2;
  std::jthread second([&] {
    PriorityGroup::Member member(priority);
    examineRange(ctx, task, plan, verify, half, n);
  });
  examineRange(ctx, task, plan, verify, 0, half);
}

// The first pass: which files must be placed, and which distinct contents fetched.
[[nodiscard]] Status planFiles(const Ctx& ctx, Task& task, Plan& plan, Verify verify, PriorityGroup& priority) {
  examineAll(ctx, task, plan, verify, priority);
  if (ctx->done()) return fail(*ctx->err());
  std::unordered_set<std::string_view> wanted;  // views of the manifest's digests
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const File& f = plan.file(i);
    if (!f.Link.empty() || plan.entries[i].current) continue;
    plan.placement.push_back(i);
    if (!wanted.insert(f.SHA256).second) continue;
    // The digest names the staging file; anything but 64 hex digits could name another path, and
    // could never be proved anyway.
    if (!isDigest(f.SHA256)) return fail(corruptError());
    plan.contents.push_back(i);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Local copies for chunk assemblies

// A file of the previous release that this one drops, still on disk until the placing pass.
struct Dropped {
  fs::path path;
  std::string digest;
  int64_t size = 0;
};

[[nodiscard]] std::vector<Dropped> droppedFiles(const Plan& plan) {
  std::unordered_set<std::string_view> kept;
  kept.reserve(plan.entries.size());
  for (const Entry& e : plan.entries) kept.insert(e.rel);
  std::vector<Dropped> dropped;
  files::LinkedAncestors onDisk(plan.dir);
  for (const auto& [path, was] : plan.old.Files) {
    auto rel = files::cleanRelative(path);
    if (!was.Link.empty() || !rel || kept.contains(*rel) || onDisk.find(*rel)) continue;
    fs::path at = plan.dir / pathFromUtf8(*rel);
    if (files::examine(at).kind == files::Examined::Kind::file)
      dropped.push_back({std::move(at), was.SHA256, was.Size});
  }
  return dropped;
}

// The dropped file likeliest to share chunks with `f`: one that held this very content (a file
// renamed), else one of the same name in another folder (a file moved), else one of the same kind
// and the nearest size, within half to twice the new one (a file renamed with its version).
[[nodiscard]] const Dropped* likeliestDropped(const std::vector<Dropped>& dropped, const File& f,
                                              const fs::path& dest) {
  const Dropped* sameName = nullptr;
  const Dropped* sameKind = nullptr;
  auto distance = [&](const Dropped& d) { return d.size > f.Size ? d.size - f.Size : f.Size - d.size; };
  for (const Dropped& d : dropped) {
    if (d.digest == f.SHA256) return &d;
    if (!sameName && d.path.filename() == dest.filename()) sameName = &d;
    const bool near = d.size * 2 >= f.Size && d.size <= f.Size * 2;
    if (near && d.path.extension() == dest.extension() && (!sameKind || distance(d) < distance(*sameKind)))
      sameKind = &d;
  }
  return sameName != nullptr ? sameName : sameKind;
}

// For each content with a chunk index, the local copy its chunks are looked for in: the file at
// its own path (an earlier version, or a damaged copy a repair mends), else a file the release
// drops. Without one the content comes whole.
void findEarlierCopies(Plan& plan) {
  std::optional<std::vector<Dropped>> dropped;  // listed once, and only when some content needs it
  for (size_t i : plan.contents) {
    const File& f = plan.file(i);
    if (!f.Chunks || f.Size == 0) continue;
    const fs::path dest = plan.destination(plan.entries[i]);
    if (!plan.underStaleLink(plan.entries[i].rel) && files::examine(dest).kind == files::Examined::Kind::file) {
      plan.earlier.emplace(i, dest);
      continue;
    }
    if (!dropped) dropped = droppedFiles(plan);
    if (const Dropped* d = likeliestDropped(*dropped, f, dest)) plan.earlier.emplace(i, d->path);
  }
}

// What is already staged counts as done, so a resumed install starts where it stopped. Answers
// the bytes still to write. A content built from its chunks counts its size here as a whole
// download does; its download takes off what it need not fetch once it knows (delta.h), while its
// file is still written whole beside the old one.
[[nodiscard]] int64_t countStaged(Task& task, Plan& plan) {
  // One listing of the staging folder, not a look-up per content: on a first install of a
  // hundred thousand files every look-up would miss, each a search of a large folder.
  std::unordered_map<std::string, int64_t> staged;
  std::error_code ec;
  for (fs::directory_iterator it(plan.staging, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sizeEc;
    const auto size = it->file_size(sizeEc);
    if (!sizeEc) staged.emplace(utf8FromPath(it->path().filename()), static_cast<int64_t>(size));
  }
  // A listing that broke off tells nothing of the names it did not reach: the workers look.
  plan.stagingListed = !ec || ec == std::errc::no_such_file_or_directory;
  int64_t total = 0;
  int64_t partial = 0;
  for (size_t i : plan.contents) {
    const File& f = plan.file(i);
    total += f.Size;
    auto size = staged.find(f.SHA256 + kStagingSuffix);
    if (size == staged.end()) continue;
    plan.stagedBefore.insert(i);
    if (size->second <= f.Size) partial += size->second;
  }
  task.phase.store(Phase::downloading);
  task.total.store(total);
  task.done.store(partial);
  return total - partial;
}

// When the free space cannot be read the check is skipped: a failing query must not block
// installs on volumes that answer it badly.
[[nodiscard]] Status checkSpace(const InstallOptions& options, const fs::path& dir, int64_t toWrite) {
  auto space = options.freeSpace ? options.freeSpace(dir) : freeSpace(existingParent(dir));
  if (!space) return {};
  int64_t needed = toWrite + kSpaceMargin;
  if (*space < needed) return fail(Error::space(needed - *space));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Downloading

// Hands the contents out to the download workers until all are out or a failure (or the caller)
// stops the hand-outs, and keeps the first failure: the one that stopped the rest.
class Handout {
 public:
  Handout(const std::vector<size_t>& contents, Ctx ctx) : contents_(contents), ctx_(std::move(ctx)) {}

  [[nodiscard]] std::optional<size_t> take() {
    std::lock_guard lock(mu_);
    if (ctx_->done() || next_ == contents_.size()) return std::nullopt;
    return contents_[next_++];
  }
  void failed(Error err) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = std::move(err);
    }
    ctx_->cancel();
  }
  [[nodiscard]] std::optional<Error> firstFailure() const {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  mutable std::mutex mu_;
  const std::vector<size_t>& contents_;
  const Ctx ctx_;
  size_t next_ = 0;
  std::optional<Error> first_;
};

// Runs `work` on `count` threads of its own and returns once every one has ended.
void runWorkers(size_t count, const std::function<void()>& work) {
  std::vector<std::jthread> workers;
  workers.reserve(count);
  for (size_t w = 0; w < count; ++w) workers.emplace_back(work);
}

[[nodiscard]] DownloadOptions downloadOptions(const InstallOptions& options) {
  return {.retryStep = options.retryStep, .stallTimeout = options.stallTimeout, .speedLimit = options.speedLimit};
}

// Fetches every content the plan lists into its staging file, with `workers` threads.
[[nodiscard]] Status downloadContents(Downloader& downloads, Server& server, PriorityGroup& priority, int workers,
                                      const Ctx& ctx, Task& task, Plan& plan) {
  if (auto made = files::asDisk(createFolders(plan.staging, LinkedFolder::refuse)); !made) return made;
  // Largest first, so the longest transfers start earliest.
  std::stable_sort(plan.contents.begin(), plan.contents.end(),
                   [&](size_t a, size_t b) { return plan.file(a).Size > plan.file(b).Size; });

  Ctx workCtx = ctx->child();
  // Every way out from here cancels the workers' context, so nothing outlives the run.
  struct CancelOnExit {
    Ctx ctx;
    ~CancelOnExit() { ctx->cancel(); }
  } cancelOnExit{workCtx};

  Handout handout(plan.contents, workCtx);
  LinkRenewal links(server, plan.gameID);
  auto work = [&] {
    PriorityGroup::Member member(priority);
    WriteBehind behind;
    while (auto i = handout.take()) {
      const File& f = plan.file(*i);
      auto earlier = plan.earlier.find(*i);
      const fs::path none;
      const fs::path& from = earlier != plan.earlier.end() ? earlier->second : none;
      // The staging folder was listed before the downloads: a content it did not hold needs no look.
      const bool look = !plan.stagingListed || plan.stagedBefore.contains(*i);
      const auto staged = look ? Downloader::Staged::unknown : Downloader::Staged::nothing;
      if (auto got = downloads.fetch(workCtx, task, links, plan.stagingFile(f), f, from, behind, staged); !got) {
        handout.failed(got.error());
      }
    }
    // Stopped or done: what this worker received is staged either way.
    if (auto last = behind.flush(); !last) handout.failed(last.error());
  };
  runWorkers(std::min(plan.contents.size(), static_cast<size_t>(std::max(workers, 1))), work);
  if (auto failure = handout.firstFailure()) return fail(std::move(*failure));
  if (ctx->done()) return fail(*ctx->err());
  return {};
}

// ---------------------------------------------------------------------------------------------
// Placing and recording

// The parent folders of a destination. A file that still stands where one of them must be is
// not the game's (the release that had it was removed before placing): it is the player's, and it
// stays, so the run fails and says which file is in the way.
[[nodiscard]] Status makeParents(const Plan& plan, const fs::path& dest) {
  auto made = files::createFoldersForPlacing(dest.parent_path());
  if (made) return made;
  for (fs::path up = dest.parent_path(); up != plan.dir && up.has_relative_path(); up = up.parent_path()) {
    const auto kind = files::examine(up).kind;
    if (kind != files::Examined::Kind::missing && kind != files::Examined::Kind::folder) {
      return fail(Error::wrap("el archivo " + utf8FromPath(up) + " ocupa el lugar de una carpeta de la versión nueva",
                              diskError()));
    }
  }
  return files::asDisk(made);
}

// What the placing pass keeps from one file to the next.
struct Placing {
  // Digest -> the entry where that content was first placed. The views are the manifest's own
  // digests, which outlive the pass: no copies of a hundred thousand digests and paths.
  std::unordered_map<std::string_view, size_t> placed;
  fs::path lastParent;  // made by this pass: a release lists the files of a folder together
};

// Moves a content from its staging file to its first path, and copies it from there to the
// others that share it. Folders and names are made without flushing each: one flush of the file
// system covers them all before the record is written. The rename replaces a file in the way by
// itself; only an (empty) folder in the way must go first, so the name is removed only when the
// rename fails.
[[nodiscard]] Status placeFile(const Plan& plan, size_t i, Placing& placing) {
  const File& f = plan.file(i);
  const fs::path dest = plan.destination(plan.entries[i]);
  if (dest.parent_path() != placing.lastParent) {
    if (auto made = makeParents(plan, dest); !made) return made;
    placing.lastParent = dest.parent_path();
  }
  if (auto first = placing.placed.find(f.SHA256); first != placing.placed.end()) {
    files::removeName(dest);
    return files::asDisk(copyFile(plan.destination(plan.entries[first->second]), dest));
  }
  const fs::path from = plan.stagingFile(f);
  if (!files::moveTo(from, dest)) {
    files::removeName(dest);
    if (auto moved = files::moveTo(from, dest); !moved) return moved;
  }
  placing.placed.emplace(f.SHA256, i);
  return {};
}

// Stale links go first, or the files would be written through them.
[[nodiscard]] Status placeFiles(const Plan& plan) {
  for (const std::string& link : plan.staleLinks) files::removeFile(plan.dir / pathFromUtf8(link));
  Placing placing;
  placing.placed.reserve(plan.contents.size());
  for (size_t i : plan.placement) {
    if (auto put = placeFile(plan, i, placing); !put) return put;
    PriorityGroup::refreshCurrent();
  }
  return {};
}

// A link of the release, made again unless it already points where the release says.
[[nodiscard]] Result<FileState> settleLink(const fs::path& dest, const File& f, bool& touched) {
  if (files::linkTarget(dest) != f.Link) {
    touched = true;
    (void)files::createFoldersForPlacing(dest.parent_path());
    std::error_code ec;
    fs::remove_all(dest, ec);
    if (auto made = files::makeLink(f.Link, dest); !made) return fail(made.error());
  }
  FileState state;
  state.Link = f.Link;
  return state;
}

// A file with the release's permissions, and its state as the record keeps it.
[[nodiscard]] Result<FileState> settleFile(const Plan& plan, const File& f, const Entry& e, bool& touched) {
  const uint32_t mode = (f.Mode & 0111) != 0 ? 0755 : 0644;
  int64_t mtime = e.mtime;
  // A file found current keeps what was examined then, unless its permissions change; that
  // spares two system calls per file when an unchanged install of many files is checked.
  // The mode is set only where it differs (a change of mode leaves the modification time alone).
  if (!e.current || files::modeDiffers(e.mode, mode)) {
    const fs::path dest = plan.destination(e);
    const files::Examined found = files::examine(dest);
    if (found.kind == files::Examined::Kind::missing) return fail(files::lastDiskFailure("examinar", dest));
    if (files::modeDiffers(found.mode, mode)) {
      files::setMode(dest, mode);
      touched = true;
    }
    mtime = found.mtime;
  }
  FileState state;
  state.Size = f.Size;
  state.MTime = mtime;
  return state;
}

// The record pass: links, permissions, and the state of every listed file as it now is. The
// path and digest move from the manifest into the record, which is then the only copy: nothing
// after this pass reads them from the manifest.
[[nodiscard]] Status recordFiles(Plan& plan) {
  plan.record.GameID = plan.gameID;
  plan.record.Version = plan.manifest.Version;
  plan.record.Launch = plan.manifest.Launch;
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    File& f = plan.manifest.Files[i];
    const Entry& e = plan.entries[i];
    auto state =
        f.Link.empty() ? settleFile(plan, f, e, plan.touched) : settleLink(plan.destination(e), f, plan.touched);
    if (e.proved) plan.touched = true;
    if (!state) return fail(state.error());
    if (f.Link.empty()) state->SHA256 = std::move(f.SHA256);
    // A release lists its files in order, mostly: then each goes in at the end without a search.
    plan.record.Files.insert_or_assign(plan.record.Files.end(), std::move(f.Path), std::move(*state));
  }
  return {};
}

// What the previous release had and this one has not, compared as the paths are placed (cleaned),
// so that a release that writes "bin/x" where the previous one wrote "./bin/x" keeps the file.
// Removed before placing: a file of the previous release may stand where this one needs a folder
// (release A has "a", release B "a/b"), and a folder where it needs a file. Never deleted through
// a link. True when something was removed.
[[nodiscard]] bool removeDropped(const Plan& plan) {
  if (plan.old.Files.empty()) return false;
  bool removed = false;
  // The paths placed, sorted, walked beside the previous record's, which are sorted too: a release
  // lists them in order, mostly, and then needs no sorting.
  std::vector<std::string_view> kept;
  kept.reserve(plan.entries.size());
  for (const Entry& e : plan.entries) kept.emplace_back(e.rel);
  if (!std::is_sorted(kept.begin(), kept.end())) std::sort(kept.begin(), kept.end());
  auto next = kept.begin();
  files::LinkedAncestors onDisk(plan.dir);
  for (const auto& [path, was] : plan.old.Files) {
    // A clean path is its own cleaned form: a file kept under the same name needs no more.
    while (next != kept.end() && *next < std::string_view(path)) ++next;
    if (next != kept.end() && *next == path) continue;
    auto rel = files::cleanRelative(path);
    if (!rel || std::binary_search(kept.begin(), kept.end(), std::string_view(*rel)) || onDisk.find(*rel)) continue;
    fs::path gone = plan.dir / pathFromUtf8(*rel);
    files::removeName(gone);
    removeEmptyParents(plan.dir, gone.parent_path());
    removed = true;
  }
  return removed;
}

// Where each file is flushed by itself: those placed by this run, and those found current by
// their digest (a run stopped before its record left them, perhaps only in the cache). A file
// the old record vouched for was flushed by the run that recorded it.
[[nodiscard]] Status flushEachFile(const Plan& plan) {
  for (size_t i = 0; i < plan.entries.size(); ++i) {
    const Entry& e = plan.entries[i];
    if (!plan.file(i).Link.empty() || (e.current && !e.proved)) continue;
    if (auto flushed = files::flushFile(plan.destination(e)); !flushed) return flushed;
  }
  return {};
}

// Every byte and name the record vouches for goes to the disk before the record does. Without
// this, a power cut can leave the new record beside files that hold zeros (with the size and time
// the record trusts), or bring back a removed file that no later run would remove again.
[[nodiscard]] Status makeDurable(const Plan& plan) {
  if constexpr (files::kFlushEachFile) return flushEachFile(plan);
  if (auto synced = files::flushFileSystem(plan.dir); !synced) {
    return fail(Error::wrap(synced.error().message(), diskError()));
  }
  return {};
}

// Last of all: until the record is written the previous one stays in force.
[[nodiscard]] Status writeRecord(Plan& plan) {
  std::error_code ec;
  fs::remove_all(plan.staging, ec);
  // An unchanged install is checked far more often than it changes, and the flush of the whole
  // file system would then cost more than the check itself on a disk that others keep busy.
  if (plan.touched) {
    if (auto durable = makeDurable(plan); !durable) return durable;
  }
  plan.forgetBeforeWriting();
  if (auto saved = saveInstalled(plan.record, plan.dir); !saved) {
    return fail(Error::wrap("guardar estado: " + saved.error().message(), diskError()));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The install routine

Installer::Installer(Server& server, InstallOptions options)
    : server_(server), options_(std::move(options)), downloads_(server_, downloadOptions(options_)) {}

Status Installer::install(const Ctx& ctx, Task& task, const std::string& gameID, const fs::path& target,
                          Verify verify) {
  // The hashing and the placing run on the caller's thread, the downloads on workers of their own.
  PriorityGroup::Member member(priority_);
  task.phase.store(Phase::checking);
  const fs::path dir = cleanFolder(target);
  // The previous record is read while the manifest is fetched: for a hundred thousand files
  // each takes a few tenths of a second, and neither needs the other.
  auto previous = std::async(std::launch::async, [&dir] { return loadInstalled(dir); });
  auto release = fetchSigned(server_, ctx, gameID);
  if (!release) return fail(release.error());
  Plan plan(gameID, dir, std::move(*release), previous.get());
  // Every path first: a manifest with one bad path leaves the disk as it was, the state folder too.
  if (auto checked = checkPaths(plan); !checked) return checked;
  // The record and the staged downloads go into the state folder: were it a link, they would
  // land wherever it points.
  if (auto made = files::asDisk(createFolders(plan.dir / kStateFolder, LinkedFolder::refuse)); !made) return made;
  if (verify == Verify::byDigest) startVerifying(task, plan.manifest);
  if (auto planned = planFiles(ctx, task, plan, verify, priority_); !planned) return planned;
  findEarlierCopies(plan);
  if (auto room = checkSpace(options_, plan.dir, countStaged(task, plan)); !room) return room;
  if (auto fetched = downloadContents(downloads_, server_, priority_, options_.workers, ctx, task, plan); !fetched) {
    return fetched;
  }

  // From here on the run finishes whatever happens to its context: stopping halfway through
  // placing would only make the next run fetch again what is placed by then.
  task.phase.store(Phase::installing);
  if (removeDropped(plan)) plan.touched = true;
  plan.forgetBeforeRecording();
  if (!plan.placement.empty() || !plan.staleLinks.empty()) plan.touched = true;
  if (auto placed = placeFiles(plan); !placed) return placed;
  if (auto recorded = recordFiles(plan); !recorded) return recorded;
  return writeRecord(plan);
}

}  // namespace quorvane
