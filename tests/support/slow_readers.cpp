/*
 * Loads a server on a loopback port with connections that send a burst of requests and take the
 * answers back a little at a time. One background thread owns those sockets and visits each once
 * per tick, replacing the ones that ended and updating opened_ and open_ as it goes. Beside that
 * load, exchange makes one ordinary request and times it, and sendQueueBytes reads from the
 * kernel's tables how much output is queued on the port.
 */
#include "support/slow_readers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace quorvane::testing {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 100ms;

// The caller owns the returned descriptor; -1 means failure. A non-blocking connect normally
// reports EINPROGRESS, which counts as success here, and its outcome shows in a later send or
// recv.
int connectTo(int port, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One attacker connection: what it has still to send, and whether the server has ended it.
struct Attacker {
  // -1 means no connection; the next pass of run opens a new one.
  int fd = -1;
  std::string unsent;
};

}  // namespace

SlowReaders::SlowReaders(Options options) : options_(std::move(options)) {
  thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

// run checks for the stop once per tick, so the join can last about as long as one tick.
SlowReaders::~SlowReaders() {
  thread_.request_stop();
  thread_.join();
}

void SlowReaders::run(const std::stop_token& stop) {
  std::string burst;
  for (int i = 0; i < options_.pipelined; ++i) burst += options_.request;
  std::vector<Attacker> all(static_cast<size_t>(options_.connections));
  // The read allowance of one connection per tick: 5000 bytes per second gives 500, while 5 gives
  // 0 and is raised to 1. A zero-length recv would return 0 and pass for a close by the server.
  const size_t perTick = std::max<size_t>(1, options_.bytesPerSecond * kTick.count() / 1000);
  std::vector<char> buf(perTick);
  while (!stop.stop_requested()) {
    const auto tickEnd = Clock::now() + kTick;
    int openNow = 0;
    for (Attacker& a : all) {
      if (a.fd < 0) {
        a.fd = connectTo(options_.port, true);
        if (a.fd < 0) continue;
        a.unsent = burst;
        ++opened_;
      }
      if (!a.unsent.empty()) {
        const ssize_t n = ::send(a.fd, a.unsent.data(), a.unsent.size(), MSG_NOSIGNAL);
        if (n > 0) a.unsent.erase(0, static_cast<size_t>(n));
        // These errors mean a full send buffer or a connect still under way, so the rest of the
        // burst waits for the next tick. Others drop the connection.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS && errno != ENOTCONN) {
          ::close(std::exchange(a.fd, -1));
          continue;
        }
      }
      // One read of at most perTick bytes is what makes the client slow: the rest of the answer
      // stays in the socket buffers until the server can send no more.
      const ssize_t got = ::recv(a.fd, buf.data(), buf.size(), 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN)) {
        ::close(std::exchange(a.fd, -1));
        continue;
      }
      ++openNow;
    }
    open_.store(openNow);
    // Sleeping until a fixed time, not for a fixed time, takes the length of the pass out of the
    // pause and holds the rate.
    std::this_thread::sleep_until(tickEnd);
  }
  for (Attacker& a : all) {
    if (a.fd >= 0) ::close(a.fd);
  }
}

// Reads until the connection ends, so the request has to make the server close it, as with
// "Connection: close". On a connection kept open the wait lasts until `limit`, and status and body
// are not filled in.
Exchange exchange(int port, const std::string& request, std::chrono::milliseconds limit) {
  const auto began = Clock::now();
  const auto deadline = began + limit;
  Exchange out;
  int fd = connectTo(port, false);
  if (fd < 0) return out;
  std::string text;
  bool closed = false;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[16384];
    while (!closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) closed = true;
      if (n > 0) text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  const size_t headEnd = text.find("\r\n\r\n");
  if (!closed || !text.starts_with("HTTP/1.1 ") || headEnd == std::string::npos) return out;
  // "HTTP/1.1 " is 9 characters long and atoi stops at the next space, so "HTTP/1.1 503 Busy"
  // gives 503.
  out.status = std::atoi(text.c_str() + 9);
  out.body = text.substr(headEnd + 4);
  return out;
}

// Matches on the local port, which picks the server's ends of the connections and not the
// clients'. A table that cannot be opened adds nothing.
uint64_t sendQueueBytes(int port) {
  uint64_t total = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // "sl local_address rem_address st tx_queue:rx_queue ..."; addresses are HEX:PORT in hex.
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues;
      if (!(fields >> sl >> local >> remote >> state >> queues)) continue;
      const size_t colon = local.rfind(':');
      // The port is hexadecimal: "0100007F:1F90" is port 8080.
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      // The part before the colon is the send queue, also in hexadecimal: "00000200:00000000" adds
      // 512 bytes.
      total += std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
    }
  }
  return total;
}

}  // namespace quorvane::testing
