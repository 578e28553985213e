#include "shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMessageLimit = 1 << 20;
// A later start waits this long in all for the running launcher (which may be starting itself).
constexpr std::chrono::seconds kHandOverWait{5};
// Each peer has this long to send its request; meanwhile others are heard too, up to kPeers.
constexpr std::chrono::milliseconds kPeerDeadline{2000};
constexpr int kPeers = 8;

// The folder is ours and no one else may write in it (checked as it is: lstat, not through a
// link put in its place). Anyone who could write there could take the launcher's place.
bool privateToUs(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0;
}

// Made here rather than with createFolders, which makes folders 0755 (less the umask): this one is
// 0700 from the start.
bool makePrivate(const fs::path& folder) {
  return (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) && privateToUs(folder);
}

struct RuntimeFolder {
  fs::path path;
  bool fresh = false;  // made for this run only
};

// XDG_RUNTIME_DIR, which must be private; else the user's folder in the temporary folder, unless
// someone else made that first (or made it open to others): then a fresh private one of this
// run's own, which later starts find through the lock file.
Result<RuntimeFolder> runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    if (makePrivate(runtime)) return RuntimeFolder{runtime};
    return fail(Error(ErrorKind::other, std::string(runtime) + ": la carpeta no es privada del usuario"));
  }
  const fs::path usual = tempDir() / ("quorvane-" + std::to_string(::getuid()));
  if (makePrivate(usual)) return RuntimeFolder{usual};
  std::string pattern = (tempDir() / ("quorvane-" + std::to_string(::getuid()) + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(systemError(pattern, errno));
  logf("instancia única: %s no es una carpeta privada del usuario; se usa %s", usual.c_str(), pattern.c_str());
  return RuntimeFolder{pattern, true};
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail(Error(ErrorKind::other, path + ": ruta de socket demasiado larga"));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

// Waits until `fd` is readable or `deadline` passes, or the wake descriptor is written.
bool readable(int fd, int wake, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, wake >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (wake >= 0 && fds[1].revents != 0)) return false;
    return true;
  }
}

// send() rather than write(): MSG_NOSIGNAL keeps a peer that hung up from killing us with SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Everything until the other side closes its end, by `deadline`.
std::optional<std::string> readAll(int fd, int wake, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (!readable(fd, wake, deadline)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMessageLimit) return std::nullopt;
  }
}

std::string handOffMessage(const std::vector<std::string>& args, const std::string& cwd) {
  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = cwd;
  return dumpJson(message);
}

struct HandOff {
  std::vector<std::string> args;
  std::string cwd;
};

// A later start's request; none when the text is not one.
std::optional<HandOff> parseHandOff(const std::string& text) {
  auto parsed = parseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  HandOff request;
  for (const auto& a : parsed->value("args", Json::array())) {
    if (a.is_string()) request.args.push_back(a.get<std::string>());
  }
  if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) request.cwd = it->get<std::string>();
  return request;
}

// The other end of a Unix socket is a process of this user: both ways, a start speaks only to its
// own user's launcher and a launcher hears only its own user's starts.
bool peerIsThisUser(int fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
}

}  // namespace

SingleInstance::SingleInstance(fs::path configFolder) : configFolder_(std::move(configFolder)) {}

// The lock is let go only after the socket is gone, so that no newer launcher's socket is removed.
SingleInstance::~SingleInstance() {
  stop();
}

// In the folder of the game locks, under a name that no game id can take ("_" is outside the
// id rule).
fs::path SingleInstance::lockPath() const {
  return configFolder_ / "bloqueos" / "_web.instancia";
}

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  const fs::path path = lockPath();
  if (auto made = createFolders(path.parent_path()); !made) return fail(made.error());
  lock_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_.ok()) return fail(systemError(path.string(), errno));
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(systemError(path.string(), errno));
    lock_.reset();
    return handOver(handOffMessage(args, cwd));
  }
  if (auto ok = listenOnSocket(); !ok) return fail(ok.error());
  if (auto ok = publish(); !ok) return fail(ok.error());
  return Role::first;
}

Status SingleInstance::listenOnSocket() {
  auto folder = runtimeFolder();
  if (!folder) return fail(folder.error());
  if (folder->fresh) madeFolder_ = folder->path;
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(configFolder_, ec);
  if (ec) canonical = configFolder_;
  char name[64];
  std::snprintf(name, sizeof name, "quorvane-web-%016llx.sock",
                static_cast<unsigned long long>(folderHash(canonical.string())));
  channel_ = (folder->path / name).string();
  auto addr = socketAddress(channel_);
  if (!addr) return fail(addr.error());
  // A socket left by a launcher that died is stale: the lock proves nobody listens on it.
  ::unlink(channel_.c_str());
  listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening_.ok()) return fail(systemError("socket", errno));
  if (::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(listening_.get(), 16) != 0) {
    return fail(systemError(channel_, errno));
  }
  ::chmod(channel_.c_str(), 0600);
  return {};
}

// The socket's path, written into the lock file for later starts.
Status SingleInstance::publish() {
  if (::ftruncate(lock_.get(), 0) != 0 ||
      ::pwrite(lock_.get(), channel_.data(), channel_.size(), 0) != static_cast<ssize_t>(channel_.size())) {
    return fail(systemError(lockPath().string(), errno));
  }
  return {};
}

std::string SingleInstance::published() const {
  UniqueFd fd(::open(lockPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.ok()) return {};
  char buf[sizeof(sockaddr_un::sun_path)];
  const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

Result<SingleInstance::Role> SingleInstance::handOver(const std::string& message) {
  // The holder may have taken the lock a moment ago and not be listening yet, or be hearing as
  // many peers as it takes at once.
  const auto deadline = Clock::now() + kHandOverWait;
  for (;;) {
    if (deliver(published(), message)) return Role::handedOver;
    if (Clock::now() >= deadline) {
      return fail(Error(ErrorKind::other, "el launcher en marcha no responde: " + lockPath().string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Sends the hand-off request and answers whether the running launcher confirmed it.
bool SingleInstance::deliver(const std::string& channel, const std::string& message) {
  auto addr = socketAddress(channel);
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
  if (!peerIsThisUser(fd.get())) return false;
  if (!sendAll(fd.get(), message) || ::shutdown(fd.get(), SHUT_WR) != 0) return false;
  auto reply = readAll(fd.get(), -1, Clock::now() + kHandOverWait);
  return reply && *reply == "ok";
}

void SingleInstance::listen(Forwarded forwarded) {
  if (!listening_.ok() || thread_.joinable()) return;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    logf("instancia única: %s", std::strerror(errno));
    return;
  }
  wakeRead_.reset(wake[0]);
  wakeWrite_.reset(wake[1]);
  forwarded_ = std::move(forwarded);
  thread_ = std::jthread([this](const std::stop_token& stop) { acceptLoop(stop); });
}

void SingleInstance::acceptLoop(const std::stop_token& stop) {
  // A stop request (stop(), or the thread's owner ending) wakes the poll below and every peer's.
  std::stop_callback wake(stop, [this] {
    char byte = 0;
    (void)!::write(wakeWrite_.get(), &byte, 1);
  });
  for (;;) {
    pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Another user's process, or more peers than are heard at once: closed, so that the start
    // behind it tries again.
    if (!client.ok() || !peerIsThisUser(client.get()) || peers_.load() >= kPeers) continue;
    ++peers_;
    if (!peerThreads_.start([this, c = std::move(client)]() mutable { serveOne(std::move(c)); })) --peers_;
  }
}

void SingleInstance::serveOne(UniqueFd client) {
  auto text = readAll(client.get(), wakeRead_.get(), Clock::now() + kPeerDeadline);
  auto request = text ? parseHandOff(*text) : std::nullopt;
  if (request) (void)sendAll(client.get(), "ok");
  // The later start waits for the connection to close; it need not wait for the hook as well.
  client.reset();
  --peers_;
  if (request && forwarded_) forwarded_(request->args, request->cwd);
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  peerThreads_.joinAll();
  wakeRead_.reset();
  wakeWrite_.reset();
  if (listening_.ok()) {
    listening_.reset();
    // Still under the lock, so no newer launcher's socket can be removed here.
    ::unlink(channel_.c_str());
    if (lock_.ok()) (void)!::ftruncate(lock_.get(), 0);
  }
  if (!madeFolder_.empty()) {
    ::rmdir(madeFolder_.c_str());
    madeFolder_.clear();
  }
}

}  // namespace quorvane
