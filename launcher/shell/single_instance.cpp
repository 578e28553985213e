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

// FNV-1a: stable across builds and runs, unlike std::hash, so that two builds of the launcher
// agree on the lock of one configuration folder.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// The socket's folder must be the user's alone: anyone who could write there could take the
// launcher's place and receive its hand-off requests.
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
  if (text.size() >= sizeof addr.sun_path) return fail(Error(ErrorKind::other, text + ": ruta de socket demasiado larga"));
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
                static_cast<unsigned long long>(fnv1a(canonical.string())));
  return folder / name;
}

SingleInstance::SingleInstance(fs::path socketPath) : socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  stop();
  if (lockFd_ >= 0) ::close(lockFd_);
}

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  if (auto ok = privateFolder(socketPath_.parent_path()); !ok) return fail(ok.error());
  auto addr = socketAddress(socketPath_);
  if (!addr) return fail(addr.error());

  fs::path lockPath = socketPath_;
  lockPath += ".lock";
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return fail(systemError(lockPath.string(), errno));

  if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
    // A socket left by a launcher that died is stale: the lock proves nobody listens on it.
    ::unlink(socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail(systemError("socket", errno));
    if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
        ::listen(listenFd_, 8) != 0) {
      return fail(systemError(socketPath_.string(), errno));
    }
    ::chmod(socketPath_.c_str(), 0600);
    return Role::first;
  }
  if (errno != EWOULDBLOCK) return fail(systemError(lockPath.string(), errno));
  ::close(lockFd_);
  lockFd_ = -1;

  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = cwd;
  std::string text = dumpJson(message);

  // The holder may have taken the lock a moment ago and not be listening yet.
  auto deadline = std::chrono::steady_clock::now() + kHandOverWait;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(systemError("socket", errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      setTimeouts(fd, kHandOverWait);
      bool sent = sendAll(fd, text) && ::shutdown(fd, SHUT_WR) == 0;
      auto reply = sent ? readAll(fd) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return Role::handedOver;
      return fail(Error(ErrorKind::other, "el launcher en marcha no recibió la petición"));
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(ErrorKind::other, "el launcher en marcha no responde: " + socketPath_.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SingleInstance::listen(Forwarded forwarded) {
  if (listenFd_ < 0 || thread_.joinable()) return;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    logf("instancia única: %s", std::strerror(errno));
    return;
  }
  forwarded_ = std::move(forwarded);
  thread_ = std::thread([this] { acceptLoop(); });
}

void SingleInstance::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Only this user's own starts may hand requests over.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    setTimeouts(fd, kHandOverWait);
    auto text = readAll(fd);
    std::vector<std::string> args;
    std::string cwd;
    bool ok = false;
    if (text) {
      auto parsed = parseJson(*text);
      if (parsed && parsed->is_object()) {
        ok = true;
        for (const auto& a : parsed->value("args", Json::array())) {
          if (a.is_string()) args.push_back(a.get<std::string>());
        }
        if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) cwd = it->get<std::string>();
      }
    }
    if (ok) sendAll(fd, "ok");
    ::close(fd);
    if (ok && forwarded_) forwarded_(args, cwd);
  }
}

void SingleInstance::stop() {
  if (thread_.joinable()) {
    char byte = 0;
    (void)!::write(wakeFds_[1], &byte, 1);
    thread_.join();
  }
  for (int& fd : wakeFds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    listenFd_ = -1;
    // Still under the lock, so no newer launcher's socket can be removed here.
    ::unlink(socketPath_.c_str());
  }
}

}  // namespace quorvane
