// File downloads: one content of a release into its staging file, resumed with a range request,
// hashed while written, proved by its digest, and retried with growing waits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/file_io.h"
#include "engine/file_steps.h"
#include "engine/install.h"

namespace quorvane {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The development speed limit

double parseSpeedLimit(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  double mb = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno == ERANGE) return 0;
  if (!std::isfinite(mb) || mb <= 0) return 0;
  return mb * 1'000'000;
}

double devSpeedLimit() {
  static const double limit = parseSpeedLimit(std::getenv("QUORVANE_DEV_LIMIT_MB"));
  return limit;
}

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
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(attempt);
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    wake_.notify_all();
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
// Downloads

namespace {

constexpr size_t kChunk = 256 * 1024;

}  // namespace

Installer::Installer(Server& server, InstallOptions options)
    : server_(server), options_(std::move(options)), stalls_(std::make_unique<StallWatch>(options_.stallTimeout)) {}

Installer::~Installer() = default;

Status Installer::download(const Ctx& ctx, Task& task, const std::string& gameID, const fs::path& staging,
                           const File& entry) {
  File current = entry;
  Error last;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (attempt > 0 && !ctx->sleepFor(attempt * options_.retryStep)) return fail(*ctx->err());
    auto once = downloadOnce(ctx, task, staging, current);
    if (once) return {};
    last = once.error();
    // The caller's end is the answer, whatever the attempt ended with: an answer or a failed
    // check that raced with a pause is no reason to report the content as broken.
    if (ctx->done()) return fail(*ctx->err());
    if (const Error* answer = find(last, ErrorKind::server_answer); answer != nullptr && answer->code() == "login") {
      return fail(last);
    }
    if (is(last, ErrorKind::disk)) return fail(last);
    if (is(last, ErrorKind::link_expired)) {
      // Addresses are not part of the signed text, so the fresh manifest needs no signature: the
      // content is still proved by its digest.
      if (auto fresh = server_.manifest(ctx, gameID)) {
        for (const File& f : fresh->Files) {
          if (f.SHA256 == entry.SHA256) {
            current.URL = f.URL;
            break;
          }
        }
      }
    }
  }
  if (is(last, ErrorKind::corrupt)) return fail(corruptError());
  return fail(last);
}

Status Installer::downloadOnce(const Ctx& ctx, Task& task, const fs::path& staging, const File& entry) {
  int64_t offset = 0;
  if (struct stat st{}; ::stat(staging.c_str(), &st) == 0) offset = st.st_size;
  if (offset > entry.Size) {
    // Too long to be this content. Its bytes were never counted as done (the install's measure
    // skips such files), so nothing is taken off the progress.
    ::unlink(staging.c_str());
    offset = 0;
  }

  Sha256 digest;
  if (offset > 0) {
    if (auto fed = files::asDisk(hashInto(digest, staging)); !fed) return fed;
  }
  if (offset == entry.Size) {
    // Already complete: proved without a request. An empty content may have no file yet; the
    // placing step expects one.
    if (auto sum = checkSum(task, digest, staging, entry); !sum) return sum;
    if (offset == 0 && ::access(staging.c_str(), F_OK) != 0) {
      UniqueFd made(::open(staging.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      if (!made.ok() || made.close() != 0) return fail(files::diskFailure("crear", staging, errno));
    }
    return {};
  }

  // The attempt's own context, so that a stalled transfer can be ended without ending the install.
  Ctx attemptCtx = ctx->child();
  auto watch = stalls_->watch(attemptCtx);
  // A request that fails is reported as the transport reported it, a body that breaks off as
  // "offline"; either way a stall counts as "offline" and the caller's cancellation as itself.
  auto transportError = [&](const Error& err, bool reading) -> Error {
    if (ctx->done()) return *ctx->err();
    if (watch->fired() || reading) return offlineError();
    return err;
  };

  auto response = server_.download(attemptCtx, entry.URL, offset);
  if (!response) return fail(transportError(response.error(), false));
  Download& body = **response;
  long status = body.status();
  if (status == 206 && offset > 0) {
    // The server resumes: append.
  } else if (status == 200) {
    if (offset > 0) {
      // The whole content comes again: what was staged no longer counts.
      task.done.fetch_sub(offset);
      digest.reset();
      offset = 0;
    }
  } else if (status == 401 && server_.ours(entry.URL)) {
    return fail(Error::serverAnswer(status, "login"));
  } else if (status == 403 || status == 400) {
    return fail(linkExpiredError());
  } else if (status == 416 && offset > 0) {
    // The host's copy ends before our staged part does: those bytes are not its content, and
    // asking again with the same range would be refused for ever. Start this content afresh.
    return fail(files::discardStaging(task, staging));
  } else {
    return fail(Error(ErrorKind::other, "descarga: " + body.statusLine()));
  }

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (offset > 0 ? O_APPEND : O_TRUNC);
  UniqueFd fd(::open(staging.c_str(), flags, 0644));
  if (!fd.ok()) return fail(files::diskFailure("abrir", staging, errno));

  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  // Writes what the buffer holds: to the file, the digest and the progress.
  auto flush = [&](size_t filled) -> Status {
    if (filled == 0) return {};
    if (offset + static_cast<int64_t>(filled) > entry.Size) {
      // More than the content can hold: whatever the server sends next, this copy is wrong. Stop
      // here rather than let a broken or hostile host fill the disk.
      fd.reset();
      return fail(files::discardStaging(task, staging));
    }
    if (!writeAll(fd.get(), buf.get(), filled)) return fail(files::diskFailure("escribir", staging, errno));
    digest.update(buf.get(), filled);
    task.done.fetch_add(static_cast<int64_t>(filled));
    offset += static_cast<int64_t>(filled);
    if (options_.speedLimit > 0) {
      auto pause =
          std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(filled) / options_.speedLimit * 1e9));
      watch->aliveUntil(Clock::now() + pause);
      attemptCtx->sleepFor(pause);  // a cancel ends the sleep; the next read reports it
    }
    return {};
  };

  // Chunks are filled whole before they are written, so that writes, digest updates and the
  // speed limit's pauses happen once per 256 KiB however small the transport's reads are.
  for (;;) {
    size_t filled = 0;
    bool end = false;
    while (filled < kChunk) {
      // The transport may hold much of the body already; a pause must not wait for it all.
      Result<size_t> n = attemptCtx->done() ? Result<size_t>(fail(*attemptCtx->err()))
                                            : body.read(buf.get() + filled, kChunk - filled);
      if (!n) {
        // Keep what arrived before the failure: the next attempt resumes after it.
        if (auto kept = flush(filled); !kept) return kept;
        return fail(transportError(n.error(), true));
      }
      if (*n == 0) {
        end = true;
        break;
      }
      filled += *n;
      watch->touch();
    }
    if (auto written = flush(filled); !written) return written;
    if (end) break;
  }
  if (fd.close() != 0) return fail(files::diskFailure("cerrar", staging, errno));
  return checkSum(task, digest, staging, entry);
}

}  // namespace quorvane
