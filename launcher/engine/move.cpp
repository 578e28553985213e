// Moving an installed game: the rename, the checked copy, the journal and its settling.
#include "engine/move.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/digest.h"
#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "engine/file_steps.h"
#include "engine/files.h"
#include "engine/install.h"
#include "platform/platform.h"
#include "store/state.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

using Kind = files::Examined::Kind;

// ---------------------------------------------------------------------------------------------
// The journal

fs::path journalPath(const std::string& gameID) {
  return configDir() / kMoveJournalFolder / pathFromUtf8(gameID + ".json");
}

[[nodiscard]] Status writeJournal(const MoveJournal& journal) {
  if (auto written = writeFileAtomic(journalPath(journal.Game), encodeJson(journal, 2), 0600); !written) {
    return fail(Error::wrap("anotar la mudanza: " + written.error().message(), diskError()));
  }
  return {};
}

// Not flushed: a journal that a power cut brings back is settled again, and settling twice ends
// as settling once.
void dropJournal(const std::string& gameID) {
  files::removeFile(journalPath(gameID));
}

// ---------------------------------------------------------------------------------------------
// What a folder holds

struct Item {
  fs::path rel;
  Kind kind = Kind::missing;
  int64_t size = 0;
  uint32_t mode = 0;
};

// The launcher's own record and the temporary files its writes leave: written afresh at the new
// place, never copied.
bool isRecordFile(const fs::path& rel) {
  if (rel.parent_path() != fs::path(kStateFolder)) return false;
  const std::string name = utf8FromPath(rel.filename());
  return name == kInstalledFile || temporaryNameOf(name, kInstalledFile);
}

// Every name below `dir`, parents before their contents, links not followed.
[[nodiscard]] Result<std::vector<Item>> listFolder(const fs::path& dir) {
  std::vector<Item> items;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) {
    if (files::examine(dir).kind == Kind::missing) return items;
    return fail(files::diskFailure("leer la carpeta", dir, ec.value()));
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(files::diskFailure("leer la carpeta", dir, ec.value()));
    const files::Examined found = files::examine(it->path());
    items.push_back({it->path().lexically_relative(dir), found.kind, found.size, found.mode});
  }
  if (ec) return fail(files::diskFailure("leer la carpeta", dir, ec.value()));
  return items;
}

// Removes from `doomed` every name that also stands in `kept`, and then the folders left empty
// and `doomed` itself when it is; names `kept` lacks stay. The record goes first, so that a
// folder half removed never reads as an install.
void removeShared(const fs::path& doomed, const fs::path& kept, const std::function<void(MoveStep)>& watch) {
  files::removeFile(doomed / kStateFolder / kInstalledFile);
  auto items = listFolder(doomed);
  if (!items) {
    logf("mover: %s", items.error().message().c_str());
    return;
  }
  bool told = false;
  for (auto item = items->rbegin(); item != items->rend(); ++item) {
    const fs::path path = doomed / item->rel;
    if (item->kind == Kind::folder) {
      (void)files::removeFolder(path);
      continue;
    }
    if (files::examine(kept / item->rel).kind == Kind::missing && !isRecordFile(item->rel)) continue;
    files::removeFile(path);
    if (!told && watch) watch(MoveStep::removing);
    told = true;
  }
  (void)files::removeFolder(doomed);
  // The default folders' parent, as an uninstall leaves it.
  if (doomed.parent_path().filename() == kGamesParentName) (void)files::removeFolder(doomed.parent_path());
}

[[nodiscard]] bool installedHere(const fs::path& dir, const std::string& gameID) {
  const Installed record = loadInstalled(dir);
  return !record.Version.empty() && record.GameID == gameID;
}

// True when `inner` lies strictly below `outer`, compared by whole names.
bool nestedIn(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// ---------------------------------------------------------------------------------------------
// The copy

constexpr size_t kBlock = 1 << 20;
// Write-back is started as the copy goes, so the one flush before the record finds little left.
constexpr int64_t kWritebackEvery = 8 << 20;

// One file's copy, its bytes hashed as they pass when the record names its digest.
struct CopyJob {
  const Item* item = nullptr;
  const std::string* digest = nullptr;  // the record's; null for the player's files
  bool matches = false;                 // the copy holds the recorded content
  int64_t mtime = 0;                    // the copy's, as examined after it was made
};

class Copier {
 public:
  Copier(const Ctx& ctx, Task& task, const fs::path& from, const fs::path& to)
      : ctx_(ctx->child()), task_(task), from_(from), to_(to) {}
  ~Copier() { ctx_->cancel(); }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;

  [[nodiscard]] Status run(std::vector<CopyJob>& jobs, int workers) {
    std::atomic<size_t> next{0};
    auto work = [&] {
      auto buf = std::make_unique_for_overwrite<char[]>(kBlock);
      for (size_t i = next++; i < jobs.size() && !ctx_->done(); i = next++) {
        if (auto copied = copyOne(jobs[i], buf.get()); !copied) failed(copied.error());
      }
    };
    {
      std::vector<std::jthread> threads;
      const size_t count =
          std::clamp<size_t>(static_cast<size_t>(std::max(workers, 1)), 1, std::max<size_t>(jobs.size(), 1));
      for (size_t w = 0; w < count; ++w) threads.emplace_back(work);
    }
    std::lock_guard lock(mu_);
    if (first_) return fail(*first_);
    if (ctx_->done()) return fail(*ctx_->err());
    return {};
  }

 private:
  void failed(Error err) {
    std::lock_guard lock(mu_);
    if (!first_) first_ = std::move(err);
    ctx_->cancel();
  }

  [[nodiscard]] Status copyOne(CopyJob& job, char* buf) {
    const fs::path src = from_ / job.item->rel;
    const fs::path dst = to_ / job.item->rel;
    files::ReadingFile in(src);
    if (!in.ok()) return fail(files::lastDiskFailure("abrir", src));
    files::WritingFile out;
    if (!out.open(dst, files::WritingFile::From::empty)) return fail(files::lastDiskFailure("crear", dst));
    Sha256 digest;
    int64_t written = 0, flushedTo = 0;
    for (;;) {
      if (ctx_->done()) return fail(*ctx_->err());
      const int64_t n = in.read(buf, kBlock);
      if (n < 0) return fail(files::lastDiskFailure("leer", src));
      if (n == 0) break;
      if (job.digest != nullptr) digest.update(buf, static_cast<size_t>(n));
      if (!out.write(buf, static_cast<size_t>(n))) return fail(files::lastDiskFailure("escribir", dst));
      written += n;
      task_.done.fetch_add(n);
      if (written - flushedTo >= kWritebackEvery) {
        out.startWriteback(flushedTo, written - flushedTo);
        flushedTo = written;
      }
    }
    if (!out.close()) return fail(files::lastDiskFailure("escribir", dst));
    files::setMode(dst, job.item->mode);
    // The player's files keep their times, as a copy in a file manager keeps them.
    std::error_code ec;
    fs::last_write_time(dst, fs::last_write_time(src, ec), ec);
    job.matches = job.digest != nullptr && digest.hex() == *job.digest;
    job.mtime = files::examine(dst).mtime;
    return {};
  }

  Ctx ctx_;
  Task& task_;
  const fs::path& from_;
  const fs::path& to_;
  std::mutex mu_;
  std::optional<Error> first_;
};

// Folders and links first, in the order listed (parents first); then the files, largest first.
[[nodiscard]] Status makeFoldersAndLinks(const std::vector<Item>& items, const fs::path& from, const fs::path& to) {
  if (auto made = files::asDisk(createFolders(to)); !made) return made;
  for (const Item& item : items) {
    if (item.kind == Kind::folder) {
      if (auto made = files::asDisk(files::createFoldersForPlacing(to / item.rel)); !made) return made;
    } else if (item.kind == Kind::link) {
      auto target = files::linkTarget(from / item.rel);
      if (!target) return fail(files::lastDiskFailure("leer el enlace", from / item.rel));
      if (auto made = files::makeLink(*target, to / item.rel); !made) return made;
    }
  }
  return {};
}

// The record for the new place: the old one, each file it vouches for again only when the copy
// holds the recorded content (with the copy's time). A file that differed from its digest is
// copied as it was, the player's changes and all, and left for the next update or repair to
// prove: its entry no longer matches any time on the disk.
[[nodiscard]] Installed newRecord(Installed record, const std::vector<CopyJob>& jobs) {
  std::unordered_map<std::string, const CopyJob*> byPath;
  for (const CopyJob& job : jobs) byPath.emplace(utf8GenericPath(job.item->rel), &job);
  for (auto& [path, state] : record.Files) {
    if (!state.Link.empty()) continue;
    auto rel = files::cleanRelative(path);
    auto job = rel ? byPath.find(*rel) : byPath.end();
    state.MTime = job != byPath.end() && job->second->matches ? job->second->mtime : 0;
  }
  return record;
}

[[nodiscard]] std::vector<CopyJob> copyJobs(const std::vector<Item>& items, const Installed& record) {
  std::unordered_map<std::string, const std::string*> digests;
  for (const auto& [path, state] : record.Files) {
    if (!state.Link.empty() || state.SHA256.empty()) continue;
    if (auto rel = files::cleanRelative(path)) digests.emplace(std::move(*rel), &state.SHA256);
  }
  std::vector<CopyJob> jobs;
  for (const Item& item : items) {
    if (item.kind != Kind::file || isRecordFile(item.rel)) continue;
    auto digest = digests.find(utf8GenericPath(item.rel));
    jobs.push_back({&item, digest != digests.end() ? digest->second : nullptr});
  }
  std::ranges::stable_sort(jobs, [](const CopyJob& a, const CopyJob& b) { return a.item->size > b.item->size; });
  return jobs;
}

[[nodiscard]] Status flushCopies(const std::vector<CopyJob>& jobs, const fs::path& to) {
  if constexpr (files::kFlushEachFile) {
    for (const CopyJob& job : jobs) {
      if (auto flushed = files::flushFile(to / job.item->rel); !flushed) return flushed;
    }
    return {};
  }
  return files::asDisk(files::flushFileSystem(to));
}

struct Move {
  const Ctx& ctx;
  Task& task;
  const MoveJournal& journal;
  const fs::path from, to;
  const Installed& record;
  const std::vector<Item>& items;
  const std::function<Status()>& switchTo;
  const MoveOptions& options;

  void tell(MoveStep step) const {
    if (options.watch) options.watch(step);
  }
  // The new place cleared after a failure or a cancel; the game stays where it was.
  void undoCopy() const {
    removeShared(to, from, {});
    dropJournal(journal.Game);
  }

  [[nodiscard]] Status copy() const {
    std::vector<CopyJob> jobs = copyJobs(items, record);
    Status done = makeFoldersAndLinks(items, from, to);
    if (done) done = Copier(ctx, task, from, to).run(jobs, options.workers);
    if (done) done = flushCopies(jobs, to);
    if (done) tell(MoveStep::copied);
    if (done) done = files::asDisk(saveInstalled(newRecord(record, jobs), to));
    if (done) tell(MoveStep::recorded);
    if (done) done = switchTo();
    if (!done) {
      undoCopy();
      return done;
    }
    tell(MoveStep::switched);
    removeShared(from, to, options.watch);
    dropJournal(journal.Game);
    return {};
  }

  // False when the two folders turn out to be on different file systems after all.
  [[nodiscard]] Result<bool> rename() const {
    if (auto made = files::asDisk(createFolders(to.parent_path())); !made) return fail(made.error());
    if (files::examine(to).kind == Kind::folder) (void)files::removeFolder(to);  // empty: checked
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec == std::errc::cross_device_link) return false;
    if (ec) {
      dropJournal(journal.Game);
      return fail(files::diskFailure("mover", from, ec.value()));
    }
    if (auto flushed = files::asDisk(files::flushFileSystem(to)); !flushed) {
      fs::rename(to, from, ec);
      dropJournal(journal.Game);
      return fail(flushed.error());
    }
    tell(MoveStep::renamed);
    task.done.store(task.total.load());
    if (auto switched = switchTo(); !switched) {
      fs::rename(to, from, ec);
      dropJournal(journal.Game);
      return fail(switched.error());
    }
    tell(MoveStep::switched);
    if (from.parent_path().filename() == kGamesParentName) (void)files::removeFolder(from.parent_path());
    dropJournal(journal.Game);
    return true;
  }
};

[[nodiscard]] Status roomFor(const MoveOptions& options, const fs::path& to, int64_t bytes) {
  const fs::path there = existingParent(to);
  auto space = options.freeSpace ? options.freeSpace(there) : freeSpace(there);
  if (!space) return {};  // as an install does: a volume that answers badly does not block
  const int64_t needed = bytes + kSpaceMargin;
  if (*space < needed) return fail(Error::space(needed - *space));
  return {};
}

}  // namespace

Status checkMoveTarget(const fs::path& from, const fs::path& to) {
  const fs::path a = cleanFolder(from), b = cleanFolder(to);
  if (a == b || nestedIn(b, a) || nestedIn(a, b)) return fail(Error::coded(PageCode::not_empty));
  switch (files::examine(b).kind) {
    case Kind::missing:
      return {};
    case Kind::folder: {
      std::error_code ec;
      if (fs::directory_iterator(b, ec) == fs::directory_iterator() && !ec) return {};
      return fail(Error::coded(PageCode::not_empty));
    }
    default:
      return fail(Error::coded(PageCode::not_empty));
  }
}

Status moveGame(const Ctx& ctx, Task& task, const std::string& gameID, const fs::path& source, const fs::path& target,
                const std::function<Status()>& switchTo, const MoveOptions& options) {
  task.phase.store(Phase::moving);
  const fs::path from = cleanFolder(source), to = cleanFolder(target);
  const Installed record = loadInstalled(from);
  if (record.Version.empty() || record.GameID != gameID) return fail(Error::coded(PageCode::not_installed));
  if (auto free = checkMoveTarget(from, to); !free) return free;
  auto items = listFolder(from);
  if (!items) return fail(items.error());
  int64_t total = 0;
  for (const Item& item : *items) total += item.kind == Kind::file && !isRecordFile(item.rel) ? item.size : 0;
  task.total.store(total);
  task.done.store(0);

  const bool oneFileSystem = files::sameFileSystem(from, existingParent(to));
  if (!oneFileSystem) {
    if (auto room = roomFor(options, to, total); !room) return room;
  }
  if (ctx->done()) return fail(*ctx->err());
  const MoveJournal journal{gameID, utf8FromPath(from), utf8FromPath(to)};
  if (auto noted = writeJournal(journal); !noted) return noted;
  Move move{ctx, task, journal, from, to, record, *items, switchTo, options};
  move.tell(MoveStep::journal);
  if (oneFileSystem) {
    auto renamed = move.rename();
    if (!renamed) return fail(renamed.error());
    if (*renamed) return {};
    // One device number, two file systems (a bind mount): copied after all.
    if (auto room = roomFor(options, to, total); !room) {
      dropJournal(gameID);
      return room;
    }
  }
  return move.copy();
}

std::vector<MoveJournal> unfinishedMoves() {
  std::vector<MoveJournal> found;
  std::error_code ec;
  for (fs::directory_iterator it(configDir() / kMoveJournalFolder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    MoveJournal journal;
    auto text = readWhole(it->path());
    if (!text || !decodeJson(*text, journal) || journal.Game.empty() || journal.From.empty() || journal.To.empty()) {
      continue;  // a temporary file of a write that a crash cut short, or not ours
    }
    found.push_back(std::move(journal));
  }
  return found;
}

Status settleMove(const MoveJournal& journal, const std::function<Status(const fs::path&)>& record) {
  const fs::path from = pathFromUtf8(journal.From), to = pathFromUtf8(journal.To);
  if (installedHere(to, journal.Game)) {
    logf("mover %s: se termina la mudanza a %s", journal.Game.c_str(), journal.To.c_str());
    if (auto recorded = record(to); !recorded) return recorded;
    removeShared(from, to, {});
  } else if (installedHere(from, journal.Game)) {
    logf("mover %s: se deshace la mudanza a %s", journal.Game.c_str(), journal.To.c_str());
    if (auto recorded = record(from); !recorded) return recorded;
    removeShared(to, from, {});
  } else {
    // Neither place holds the game (the player removed it meanwhile): nothing of either is touched.
    logf("mover %s: ni %s ni %s tienen el juego", journal.Game.c_str(), journal.From.c_str(), journal.To.c_str());
  }
  dropJournal(journal.Game);
  return {};
}

}  // namespace quorvane
