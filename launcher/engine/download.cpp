// The downloader's parts: the stall watch, the staging file's writer, one attempt, the renewal of
// expired addresses and the retries.
#include "engine/download.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "engine/file_steps.h"
#include "engine/files.h"
#include "engine/work_priority.h"

namespace quorvane {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// Stalled transfers

// Ends download attempts that receive nothing for too long. The transport only gives up on a
// connection that fails; one that stays open without sending would hold its worker, and with it
// the whole install, for ever. One thread serves every attempt of an installer; it sleeps until
// the earliest moment an attempt could have stalled.
class StallWatch {
 public:
  struct Attempt {
    Ctx ctx;
    std::atomic<Clock::rep> last;
    std::atomic<bool> fired{false};
  };

  // Registered while an attempt runs.
  class Guard {
   public:
    Guard(StallWatch* owner, std::shared_ptr<Attempt> attempt) : owner_(owner), attempt_(std::move(attempt)) {}
    ~Guard() {
      if (owner_ != nullptr) owner_->forget(attempt_);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    // Bytes arrived: the attempt is alive.
    void touch() { aliveUntil(Clock::now()); }
    // The attempt waits on purpose until `when` (the speed limit); silence until then is no stall.
    void aliveUntil(Clock::time_point when) {
      if (attempt_) attempt_->last.store(when.time_since_epoch().count(), std::memory_order_relaxed);
    }
    [[nodiscard]] bool fired() const { return attempt_ && attempt_->fired.load(); }

   private:
    StallWatch* owner_;
    std::shared_ptr<Attempt> attempt_;
  };

  explicit StallWatch(std::chrono::milliseconds limit) : limit_(limit) {}
  ~StallWatch() {
    if (thread_.joinable()) {
      thread_.request_stop();
      wake_.notify_all();
    }
  }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Watches `ctx` (the attempt's own context, cancelled when it stalls). Without a limit the
  // guard does nothing.
  [[nodiscard]] std::unique_ptr<Guard> watch(const Ctx& ctx) {
    if (limit_.count() <= 0) return std::make_unique<Guard>(nullptr, nullptr);
    auto attempt = std::make_shared<Attempt>();
    attempt->ctx = ctx;
    attempt->last.store(Clock::now().time_since_epoch().count());
    bool wasIdle = false;
    {
      std::lock_guard lock(mu_);
      wasIdle = attempts_.empty();
      attempts_.push_back(attempt);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    // A new attempt is due one whole limit from now, never before the moment the thread already
    // waits for; only a thread waiting for work needs waking. Waking it for every attempt cost a
    // thread switch per file: 100,000 of them in a release of small files.
    if (wasIdle) wake_.notify_all();
    return std::make_unique<Guard>(this, std::move(attempt));
  }

 private:
  void forget(const std::shared_ptr<Attempt>& attempt) {
    std::lock_guard lock(mu_);
    std::erase(attempts_, attempt);
  }

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (attempts_.empty()) {
        wake_.wait(lock, stop, [this] { return !attempts_.empty(); });
        continue;
      }
      auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto& attempt : attempts_) {
        auto due = Clock::time_point(Clock::duration(attempt->last.load(std::memory_order_relaxed))) + limit_;
        if (due <= now) {
          if (!attempt->fired.exchange(true)) attempt->ctx->cancel();
        } else {
          next = std::min(next, due);
        }
      }
      // Woken early by a new attempt; otherwise the earliest possible stall. Fired attempts stay
      // listed until their download lets go of them, so look again no later than one limit on.
      if (next == Clock::time_point::max()) next = now + limit_;
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<std::shared_ptr<Attempt>> attempts_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

// ---------------------------------------------------------------------------------------------
// The staging file

namespace {

constexpr size_t kChunk = 256 * 1024;
// Written bytes are handed to the disk in steps of this size while the download goes on, without
// waiting for them: the flush before the install record then finds little left to write, and the
// disk works while the network does instead of after it.
constexpr int64_t kWritebackStep = 8 << 20;
// The rest of a finished file is handed over too, unless it is this small: a call per small file
// costs more than it saves (0.4 s on 20,000 files), and the one flush writes them together anyway.
constexpr int64_t kWritebackTail = 1 << 20;
// A content up to this size that arrives whole is held in memory and written behind (see
// WriteBehind): one chunk, which is read whole before anything would be written anyway.
constexpr int64_t kWriteBehindLimit = static_cast<int64_t>(kChunk);

// The staging file of one content while an attempt fills it: its descriptor, the running digest
// of every byte it holds, and the share of the task's progress that those bytes stand for. The
// install's measure counted the staged part as done before the download began; the writer keeps
// `task.done` in step with the file from there on.
class StagingWriter {
 public:
  StagingWriter(Task& task, const fs::path& path, const File& entry) : task_(task), path_(path), entry_(entry) {}

  // Takes up what an earlier attempt or run staged: the digest goes over it and the next request
  // asks for the rest.
  [[nodiscard]] Status resume();
  [[nodiscard]] int64_t offset() const { return offset_; }
  [[nodiscard]] bool complete() const { return offset_ == entry_.Size; }
  // Proves a staging file that already holds the whole content, without a request.
  [[nodiscard]] Status proveStaged();
  // The whole content comes again: what was staged no longer counts.
  void restart();
  // Drops a staging file whose bytes can never be this content; answers "corrupt".
  [[nodiscard]] Error discard();
  // Keeps the bytes in memory instead of writing them, when nothing is staged and the content
  // is small enough; `takeHeld` gives them up once `finish` proved them.
  void holdInMemory();
  [[nodiscard]] bool inMemory() const { return inMemory_; }
  [[nodiscard]] std::string takeHeld() { return std::move(held_); }
  // Writes what arrived in memory to the file, so that the next attempt resumes after it.
  [[nodiscard]] Status keepWhatArrived();
  // Opens the file to append after the staged part, or emptied when nothing is staged.
  [[nodiscard]] Status open();
  // One block to the file, the digest and the progress.
  [[nodiscard]] Status write(const char* data, size_t size);
  // Closes the file and proves the digest.
  [[nodiscard]] Status finish();

 private:
  Task& task_;
  const fs::path& path_;
  const File& entry_;
  // Starts writing to the disk what was written since the last step, up to `end` (0: the end).
  void startWriteback(int64_t end);

  files::WritingFile file_;
  Sha256 digest_;
  bool inMemory_ = false;
  std::string held_;
  int64_t offset_ = 0;
  int64_t handedToDisk_ = 0;  // bytes from the start whose write-back has been started
};

Status StagingWriter::resume() {
  if (auto size = files::sizeOf(path_)) offset_ = *size;
  if (offset_ > entry_.Size) {
    // Too long to be this content. Its bytes were never counted as done (the install's measure
    // skips such files), so nothing is taken off the progress.
    files::removeFile(path_);
    offset_ = 0;
  }
  if (offset_ == 0) return {};
  return files::asDisk(hashInto(digest_, path_));
}

Status StagingWriter::proveStaged() {
  if (auto sum = checkSum(task_, digest_, path_, entry_); !sum) return sum;
  // An empty content may have no file yet; the placing step expects one.
  if (offset_ == 0 && !files::exists(path_)) return files::createEmpty(path_);
  return {};
}

void StagingWriter::restart() {
  if (offset_ == 0) return;
  task_.done.fetch_sub(offset_);
  digest_.reset();
  offset_ = 0;
}

Error StagingWriter::discard() {
  file_.reset();
  // Bytes held in memory were counted as they arrived, as written ones are.
  task_.done.fetch_sub(static_cast<int64_t>(held_.size()));
  held_.clear();
  return files::discardStaging(task_, path_);
}

void StagingWriter::holdInMemory() {
  if (offset_ != 0 || entry_.Size > kWriteBehindLimit) return;
  inMemory_ = true;
  held_.reserve(static_cast<size_t>(entry_.Size));
}

Status StagingWriter::keepWhatArrived() {
  if (!inMemory_ || held_.empty()) return {};
  using From = files::WritingFile::From;
  if (!file_.open(path_, From::empty)) return fail(files::lastDiskFailure("abrir", path_));
  if (!file_.write(held_.data(), held_.size())) return fail(files::lastDiskFailure("escribir", path_));
  if (!file_.close()) return fail(files::lastDiskFailure("cerrar", path_));
  held_.clear();
  return {};
}

Status StagingWriter::open() {
  if (inMemory_) return {};
  using From = files::WritingFile::From;
  if (!file_.open(path_, offset_ > 0 ? From::end : From::empty)) return fail(files::lastDiskFailure("abrir", path_));
  handedToDisk_ = offset_;
  return {};
}

void StagingWriter::startWriteback(int64_t end) {
  const int64_t length = end == 0 ? 0 : end - handedToDisk_;
  // Only a head start: a failure here costs time, not data, as the flush before the record
  // writes (and reports) whatever is left.
  file_.startWriteback(handedToDisk_, length);
  handedToDisk_ = end == 0 ? offset_ : end;
}

Status StagingWriter::write(const char* data, size_t size) {
  if (offset_ + static_cast<int64_t>(size) > entry_.Size) {
    // More than the content can hold: whatever the server sends next, this copy is wrong. Stop
    // here rather than let a broken or hostile host fill the disk.
    return fail(discard());
  }
  if (inMemory_) {
    held_.append(data, size);
  } else if (!file_.write(data, size)) {
    return fail(files::lastDiskFailure("escribir", path_));
  }
  task_.done.fetch_add(static_cast<int64_t>(size));
  digest_.update(data, size);
  offset_ += static_cast<int64_t>(size);
  if (!inMemory_ && offset_ - handedToDisk_ >= kWritebackStep) startWriteback(offset_);
  return {};
}

Status StagingWriter::finish() {
  if (inMemory_) {
    if (digest_.hex() == entry_.SHA256) return {};
    return fail(discard());
  }
  if (offset_ - handedToDisk_ >= kWritebackTail) startWriteback(0);
  // A delayed write error shows at the close and nowhere else.
  if (!file_.close()) return fail(files::lastDiskFailure("cerrar", path_));
  return checkSum(task_, digest_, path_, entry_);
}

// ---------------------------------------------------------------------------------------------
// One attempt

// What the answer's status means for the staged part: kept and appended to (206 to a range),
// replaced by the whole content (200), or the attempt ends with the error.
[[nodiscard]] Status takeAnswer(const Download& body, StagingWriter& staged, const Server& server, const File& entry) {
  const long status = body.status();
  if (status == 206 && staged.offset() > 0) return {};
  if (status == 200) {
    staged.restart();
    return {};
  }
  if (status == 401 && server.ours(entry.URL))
    return fail(Error::serverAnswer(status, std::string(textOf(PageCode::login))));
  if (status == 403 || status == 400) return fail(linkExpiredError());
  if (status == 416 && staged.offset() > 0) {
    // The host's copy ends before our staged part does: those bytes are not its content, and
    // asking again with the same range would be refused for ever. Start this content afresh.
    return fail(staged.discard());
  }
  return fail(Error(ErrorKind::other, "descarga: " + body.statusLine()));
}

// Where the transport failed: before the answer's head arrived, or while its body was read.
enum class Failed : uint8_t { sending, reading };

// A piece of the body as read into the buffer, and how the body stands after it.
struct Chunk {
  enum class End : uint8_t { more, finished, broken };
  size_t filled = 0;
  End end = End::more;
  Error error;  // the transport's, when broken
};

// One request for a content and the copy of its answer into the staging file. The attempt has a
// context of its own, so that a stalled transfer can be ended without ending the install.
class Attempt {
 public:
  Attempt(const Ctx& ctx, StallWatch& stalls, TokenBucket& budget, double speedLimit)
      : ctx_(ctx), own_(ctx->child()), watch_(stalls.watch(own_)), budget_(budget), speedLimit_(speedLimit) {}

  [[nodiscard]] const Ctx& context() const { return own_; }
  // A request that fails is reported as the transport reported it, a body that breaks off as
  // "offline"; either way a stall counts as "offline" and the caller's cancellation as itself.
  [[nodiscard]] Error failure(const Error& err, Failed when) const;
  // Copies the body to `write` (the staging file, or a chunk assembly). What arrived before a
  // failure is kept: the next attempt resumes after it.
  using Writer = std::function<Status(const char* data, size_t size)>;
  [[nodiscard]] Status receive(Download& body, const Writer& write);

 private:
  [[nodiscard]] Chunk fill(Download& body, char* buf);
  [[nodiscard]] Status store(const Writer& write, const char* data, size_t size);
  void pace(size_t size);

  const Ctx& ctx_;
  Ctx own_;
  std::unique_ptr<StallWatch::Guard> watch_;
  TokenBucket& budget_;
  double speedLimit_;
};

Error Attempt::failure(const Error& err, Failed when) const {
  if (ctx_->done()) return *ctx_->err();
  if (watch_->fired() || when == Failed::reading) return offlineError();
  return err;
}

Status Attempt::receive(Download& body, const Writer& write) {
  // Chunks are filled whole before they are written, so that writes, digest updates and the
  // speed limit's pauses happen once per 256 KiB however small the transport's reads are.
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    Chunk chunk = fill(body, buf.get());
    if (auto stored = store(write, buf.get(), chunk.filled); !stored) return stored;
    if (chunk.end == Chunk::End::broken) return fail(failure(chunk.error, Failed::reading));
    if (chunk.end == Chunk::End::finished) return {};
  }
}

Chunk Attempt::fill(Download& body, char* buf) {
  Chunk chunk;
  while (chunk.filled < kChunk) {
    // The transport may hold much of the body already; a pause must not wait for it all.
    Result<size_t> n =
        own_->done() ? Result<size_t>(fail(*own_->err())) : body.read(buf + chunk.filled, kChunk - chunk.filled);
    if (!n) {
      chunk.end = Chunk::End::broken;
      chunk.error = n.error();
      return chunk;
    }
    if (*n == 0) {
      chunk.end = Chunk::End::finished;
      return chunk;
    }
    chunk.filled += *n;
    watch_->touch();
  }
  return chunk;
}

Status Attempt::store(const Writer& write, const char* data, size_t size) {
  if (size == 0) return {};
  if (auto written = write(data, size); !written) return written;
  pace(size);
  PriorityGroup::refreshCurrent();
  return {};
}

void Attempt::pace(size_t size) {
  if (budget_.rate() > 0) {
    // The wait for the budget is no silence of the connection's making, however long the rate
    // makes it; the bytes that follow it count again.
    watch_->aliveUntil(Clock::now() + std::chrono::hours(24));
    (void)budget_.pay(own_, size);  // a cancel ends the wait; the next read reports it
    watch_->touch();
    return;
  }
  if (speedLimit_ <= 0) return;
  auto pause = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(size) / speedLimit_ * 1e9));
  watch_->aliveUntil(Clock::now() + pause);
  own_->sleepFor(pause);  // a cancel ends the sleep; the next read reports it
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Downloads

Downloader::Downloader(Server& server, DownloadOptions options)
    : server_(server), options_(options), stalls_(std::make_unique<StallWatch>(options_.stallTimeout)) {}

Downloader::~Downloader() = default;

std::string LinkRenewal::renew(const Ctx& ctx, const File& entry, const std::string& stale) {
  return renewed(ctx, entry, stale, &Addresses::url);
}

std::string LinkRenewal::renewChunks(const Ctx& ctx, const File& entry, const std::string& stale) {
  return renewed(ctx, entry, stale, &Addresses::chunks);
}

std::string LinkRenewal::renewed(const Ctx& ctx, const File& entry, const std::string& stale,
                                 std::string Addresses::*which) {
  std::lock_guard lock(mu_);
  // Another worker's request, made after this address was handed out, already brought a new one.
  if (auto known = latest_.find(entry.SHA256); known != latest_.end() && known->second.*which != stale) {
    return known->second.*which;
  }
  // Addresses are not part of the signed text, so the fresh manifest needs no signature: the
  // content is still proved by its digest.
  auto fresh = server_.manifest(ctx, gameID_);
  if (!fresh) return stale;
  latest_.clear();
  for (const File& f : fresh->Files) {
    if (f.Link.empty()) latest_.try_emplace(f.SHA256, Addresses{f.URL, f.Chunks.value_or(std::string())});
  }
  auto found = latest_.find(entry.SHA256);
  return found != latest_.end() ? found->second.*which : stale;
}

namespace {

// What a whole download counts for a content: its size, and what is staged of it.
[[nodiscard]] int64_t stagedOf(const fs::path& staging, const File& entry) {
  const int64_t size = files::sizeOf(staging).value_or(0);
  return size <= entry.Size ? size : 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Written behind

void WriteBehind::hold(Task& task, const fs::path& staging, std::string bytes) {
  task_ = &task;
  path_ = staging;
  bytes_ = std::move(bytes);
  held_ = true;
}

void WriteBehind::writeNow() {
  if (!held_) return;
  held_ = false;
  files::WritingFile file;
  if (!file.open(path_, files::WritingFile::From::empty)) {
    failure_ = files::lastDiskFailure("abrir", path_);
  } else if (!file.write(bytes_.data(), bytes_.size())) {
    failure_ = files::lastDiskFailure("escribir", path_);
  } else if (!file.close()) {
    // A delayed write error shows at the close and nowhere else.
    failure_ = files::lastDiskFailure("cerrar", path_);
  }
  // Counted as they arrived; what did not reach the disk is not staged.
  if (failure_) task_->done.fetch_sub(static_cast<int64_t>(bytes_.size()));
  bytes_.clear();
}

Status WriteBehind::flush() {
  writeNow();
  if (auto failed = std::exchange(failure_, std::nullopt)) return fail(std::move(*failed));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Whole downloads

Status Downloader::fetch(const Ctx& ctx, Task& task, LinkRenewal& links, const fs::path& staging, const File& entry,
                         const fs::path& earlier) {
  WriteBehind behind;
  const Status got = fetch(ctx, task, links, staging, entry, earlier, behind, Staged::unknown);
  const Status written = behind.flush();
  return got ? written : got;
}

Status Downloader::fetch(const Ctx& ctx, Task& task, LinkRenewal& links, const fs::path& staging, const File& entry,
                         const fs::path& earlier, WriteBehind& behind, Staged staged) {
  File current = entry;
  Error last;
  ProgressShare share(task, staged == Staged::nothing ? 0 : stagedOf(staging, entry), entry.Size);
  std::optional<ChunkAssembly> byChunks;
  if (entry.Chunks && !earlier.empty())
    byChunks.emplace(static_cast<ChunkHost&>(*this), share, staging, entry, earlier);
  for (int n = 0; n < std::max(options_.attempts, 1); ++n) {
    if (n > 0 && !ctx->sleepFor(n * options_.retryStep)) return fail(*ctx->err());
    Status once;
    if (byChunks) {
      auto built = byChunks->attempt(ctx, current);
      if (built && *built == Assembled::done) return {};
      if (built) {
        // Once and for all: the rest of this download is the whole one's, with its counting.
        byChunks.reset();
        share.set(stagedOf(staging, entry), entry.Size);
        once = fetchOnce(ctx, task, staging, current, behind, Staged::unknown);
      } else {
        once = fail(built.error());
      }
    } else {
      // A failed attempt may have staged part of the content: the next one looks.
      once = fetchOnce(ctx, task, staging, current, behind, n == 0 ? staged : Staged::unknown);
    }
    if (once) return {};
    last = once.error();
    // The caller's end is the answer, whatever the attempt ended with: an answer or a failed
    // check that raced with a pause is no reason to report the content as broken.
    if (ctx->done()) return fail(*ctx->err());
    if (is(last, PageCode::login)) return fail(last);
    if (is(last, ErrorKind::disk)) return fail(last);
    if (is(last, ErrorKind::link_expired)) {
      current.URL = links.renew(ctx, entry, current.URL);
      if (current.Chunks) current.Chunks = links.renewChunks(ctx, entry, *current.Chunks);
    }
  }
  if (is(last, ErrorKind::corrupt)) return fail(corruptError());
  return fail(last);
}

Status Downloader::fetchOnce(const Ctx& ctx, Task& task, const fs::path& staging, const File& entry,
                             WriteBehind& behind, Staged known) {
  StagingWriter staged(task, staging, entry);
  if (known == Staged::unknown) {
    if (auto resumed = staged.resume(); !resumed) return resumed;
  }
  if (staged.complete()) return staged.proveStaged();

  Attempt attempt(ctx, *stalls_, budget_, options_.speedLimit);
  auto response = server_.download(attempt.context(), entry.URL, staged.offset(), [&behind] { behind.writeNow(); });
  // The previous content goes to the disk before this one can take its place.
  if (auto written = behind.flush(); !written) return written;
  if (!response) return fail(attempt.failure(response.error(), Failed::sending));
  Download& body = **response;
  if (auto taken = takeAnswer(body, staged, server_, entry); !taken) return taken;
  staged.holdInMemory();
  if (auto opened = staged.open(); !opened) return opened;
  auto toStaging = [&staged](const char* data, size_t size) { return staged.write(data, size); };
  if (auto received = attempt.receive(body, toStaging); !received) {
    if (auto kept = staged.keepWhatArrived(); !kept) return kept;
    return received;
  }
  if (auto finished = staged.finish(); !finished) return finished;
  if (staged.inMemory()) behind.hold(task, staging, staged.takeHeld());
  return {};
}

// ---------------------------------------------------------------------------------------------
// The transfers of a chunk assembly

namespace {

// What the status of an answer to a chunk assembly's request means: the answer to read, or the
// attempt's failure as the whole download judges it. Anything else the host says is no reason to
// retry: the assembly fetches the content whole instead.
[[nodiscard]] Status takeChunkAnswer(const Download& body, long wanted, const Server& server, const std::string& url) {
  const long status = body.status();
  if (status == wanted) return {};
  if (status == 401 && server.ours(url)) return fail(Error::serverAnswer(status, std::string(textOf(PageCode::login))));
  if (status == 403 || status == 400) return fail(linkExpiredError());
  if (status >= 500) return fail(offlineError());
  return fail(Error(ErrorKind::corrupt, body.statusLine()));
}

}  // namespace

Result<std::string> Downloader::fetchIndex(const Ctx& ctx, const std::string& url, size_t limit) {
  Attempt attempt(ctx, *stalls_, budget_, options_.speedLimit);
  auto response = server_.download(attempt.context(), url, 0);
  if (!response) return fail(attempt.failure(response.error(), Failed::sending));
  Download& body = **response;
  if (auto taken = takeChunkAnswer(body, 200, server_, url); !taken) return fail(taken.error());
  std::string text;
  auto keep = [&](const char* data, size_t size) -> Status {
    // Refused as soon as it passes the limit, never read to its end.
    if (text.size() + size > limit) return fail(Error(ErrorKind::corrupt, "índice más largo de lo que cabe"));
    text.append(data, size);
    return {};
  };
  if (auto received = attempt.receive(body, keep); !received) return fail(received.error());
  return text;
}

Status Downloader::fetchRange(const Ctx& ctx, const std::string& url, int64_t first, int64_t last, const Sink& sink) {
  Attempt attempt(ctx, *stalls_, budget_, options_.speedLimit);
  auto response = server_.downloadRange(attempt.context(), url, first, last);
  if (!response) return fail(attempt.failure(response.error(), Failed::sending));
  Download& body = **response;
  // A host that ignores ranges answers 200 with the whole content: that is no part of it.
  if (auto taken = takeChunkAnswer(body, 206, server_, url); !taken) return taken;
  const std::string range = body.header("content-range");
  if (!range.starts_with("bytes " + std::to_string(first) + "-" + std::to_string(last) + "/")) {
    return fail(Error(ErrorKind::corrupt, "otra parte: " + range));
  }
  int64_t left = last - first + 1;
  auto pass = [&](const char* data, size_t size) -> Status {
    if (static_cast<int64_t>(size) > left) return fail(Error(ErrorKind::corrupt, "más bytes de los pedidos"));
    left -= static_cast<int64_t>(size);
    return sink(data, size);
  };
  if (auto received = attempt.receive(body, pass); !received) return received;
  // A body that ends short was cut off on the way.
  if (left > 0) return fail(offlineError());
  return {};
}

}  // namespace quorvane
