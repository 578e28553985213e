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

#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMessageLimit = 1 << 20;
constexpr std::chrono::seconds kHandOverWait{5};

// The socket's folder must be the user's alone: anyone who could write there could take the
// launcher's place and receive its hand-off requests. Made here rather than with createFolders,
// which makes folders 0755 (less the umask): this one is 0700 from the start, and is checked as it
// is (lstat, not through a link put in its place) before it is trusted.
Status privateFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(systemError(folder.string(), errno));
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return fail(systemError(folder.string(), errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return fail(Error(ErrorKind::other, folder.string() + ": la carpeta no es privada del usuario"));
  }
  return {};
}

Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) {
    return fail(Error(ErrorKind::other, text + ": ruta de socket demasiado larga"));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void setTimeouts(int fd, std::chrono::seconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMessageLimit) return std::nullopt;
  }
}

// A socket connected to `addr`; an empty one when nobody accepts there (yet).
Result<UniqueFd> connectTo(const sockaddr_un& addr) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.ok()) return fail(systemError("socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return UniqueFd();
  return fd;
}

// Sends the hand-off request and answers whether the running launcher confirmed it.
bool deliver(const UniqueFd& fd, std::string_view message) {
  setTimeouts(fd.get(), kHandOverWait);
  bool sent = sendAll(fd.get(), message) && ::shutdown(fd.get(), SHUT_WR) == 0;
  auto reply = sent ? readAll(fd.get()) : std::nullopt;
  return reply && *reply == "ok";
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

// Only this user's own starts may hand requests over.
bool fromThisUser(const UniqueFd& fd) {
  ucred peer{};
  socklen_t len = sizeof peer;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
}

}  // namespace

fs::path SingleInstance::socketFor(const fs::path& configFolder) {
  fs::path folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && fs::path(runtime).is_absolute()) {
    folder = runtime;
  } else {
    folder = tempDir() / ("quorvane-" + std::to_string(::getuid()));
  }
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(configFolder, ec);
  if (ec) canonical = configFolder;
  char name[64];
  std::snprintf(name, sizeof name, "quorvane-web-%016llx.sock",
                static_cast<unsigned long long>(folderHash(canonical.string())));
  return folder / name;
}

SingleInstance::SingleInstance(fs::path socketPath) : socketPath_(std::move(socketPath)) {}

// The lock is let go only after the socket is gone, so that no newer launcher's socket is removed.
SingleInstance::~SingleInstance() {
  stop();
}

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  if (auto ok = privateFolder(socketPath_.parent_path()); !ok) return fail(ok.error());
  auto addr = socketAddress(socketPath_);
  if (!addr) return fail(addr.error());
  auto lock = takeLock();
  if (!lock) return fail(lock.error());
  if (*lock == Lock::heldElsewhere) return handOver(*addr, handOffMessage(args, cwd));
  if (auto ok = listenOnSocket(*addr); !ok) return fail(ok.error());
  return Role::first;
}

Result<SingleInstance::Lock> SingleInstance::takeLock() {
  fs::path lockPath = socketPath_;
  lockPath += ".lock";
  lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_.ok()) return fail(systemError(lockPath.string(), errno));
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return Lock::taken;
  if (errno != EWOULDBLOCK) return fail(systemError(lockPath.string(), errno));
  lock_.reset();
  return Lock::heldElsewhere;
}

Status SingleInstance::listenOnSocket(const sockaddr_un& addr) {
  // A socket left by a launcher that died is stale: the lock proves nobody listens on it.
  ::unlink(socketPath_.c_str());
  listening_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listening_.ok()) return fail(systemError("socket", errno));
  if (::bind(listening_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listening_.get(), 8) != 0) {
    return fail(systemError(socketPath_.string(), errno));
  }
  ::chmod(socketPath_.c_str(), 0600);
  return {};
}

Result<SingleInstance::Role> SingleInstance::handOver(const sockaddr_un& addr, std::string_view message) {
  // The holder may have taken the lock a moment ago and not be listening yet.
  auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    auto fd = connectTo(addr);
    if (!fd) return fail(fd.error());
    if (fd->ok()) {
      if (deliver(*fd, message)) return Role::handedOver;
      return fail(Error(ErrorKind::other, "el launcher en marcha no recibió la petición"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(ErrorKind::other, "el launcher en marcha no responde: " + socketPath_.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
  // A stop request (stop(), or the thread's owner ending) wakes the poll below.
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
    if (client.ok()) serveOne(std::move(client));
  }
}

void SingleInstance::serveOne(UniqueFd client) {
  if (!fromThisUser(client)) return;
  setTimeouts(client.get(), kHandOverWait);
  auto text = readAll(client.get());
  auto request = text ? parseHandOff(*text) : std::nullopt;
  if (!request) return;
  (void)sendAll(client.get(), "ok");
  // The later start waits for the connection to close; it need not wait for the hook as well.
  client.reset();
  if (forwarded_) forwarded_(request->args, request->cwd);
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  wakeRead_.reset();
  wakeWrite_.reset();
  if (listening_.ok()) {
    listening_.reset();
    // Still under the lock, so no newer launcher's socket can be removed here.
    ::unlink(socketPath_.c_str());
  }
}

}  // namespace quorvane
