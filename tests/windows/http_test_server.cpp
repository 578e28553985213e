// The HTTP server that the Windows build's HTTP test talks to: a Linux program, started beside the
// wine run by http_test.sh (cpp-httplib exists here only as a Linux library, so the server cannot
// live inside the Windows test program).
//
// It listens on two loopback ports, so that the second is another origin, and prints
//   PORT_A PORT_B CLOSED_PORT
// on its first line (CLOSED_PORT was bound and let go: nothing listens there). It runs until it is
// ended by a signal. Every answer carries what the request brought in these headers, "-" for none:
//   X-Eco-Host, X-Eco-Authorization, X-Eco-Accept-Encoding, X-Eco-Range
// Routes (GET unless said):
//   /hola                 200 "hola desde el servidor" with "X-Prueba: si"
//   /estado/N             status N without a reason phrase
//   /archivo              1000 bytes (byte i is i*7 mod 251); "Range: bytes=N-" gives 206 from N
//   /grande/N             N bytes of "g"
//   /gzip                 a text, gzip-encoded when the request accepts gzip
//   /lento                1 MiB announced, 64 KiB sent, then nothing until the client leaves
//   /mudo                 never answers; waits until the client leaves
//   /redirigir?a=URL      302 to URL
//   /bucle                302 to itself
//   /conexiones           the number of connections accepted on this port so far
//   POST /eco             the request's body
//   absolute-form target  200 "proxy TARGET": the server as the proxy
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStallMs = 120'000;  // longer than any wait of the test, shorter than ctest's limit

struct Request {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  [[nodiscard]] std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "-" : it->second;
  }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

bool sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Holds the connection until the client closes it (or kStallMs pass).
void stall(int fd) {
  pollfd p{fd, POLLIN, 0};
  char sink[4096];
  while (::poll(&p, 1, kStallMs) > 0) {
    if (::recv(fd, sink, sizeof sink, 0) <= 0) return;
  }
}

// A buffered reader of one connection.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  bool readRequest(Request& r) {
    std::string head;
    while ((head = takeUntil("\r\n\r\n")).empty()) {
      if (!fill()) return false;
    }
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    r.method = line.substr(0, sp1);
    r.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    for (size_t pos = eol + 2; pos < head.size();) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      std::string h = head.substr(pos, end - pos);
      pos = end + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      size_t v = h.find_first_not_of(' ', colon + 1);
      r.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
    }
    size_t length = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    while (buf_.size() < length) {
      if (!fill()) return false;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return true;
  }

 private:
  std::string takeUntil(const char* end) {
    size_t at = buf_.find(end);
    if (at == std::string::npos) return {};
    std::string out = buf_.substr(0, at + 4);
    buf_.erase(0, at + 4);
    return out;
  }
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  std::string buf_;
};

uint32_t crc32(const std::string& data) {
  uint32_t c = 0xffffffffu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// RFC 1952 around one stored block of RFC 1951: a valid gzip stream without a compressor.
std::string gzipStored(const std::string& text) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  auto len = static_cast<uint16_t>(text.size());
  out += '\x01';  // the last block, stored
  out += static_cast<char>(len & 0xff);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(~len & 0xff);
  out += static_cast<char>((~len >> 8) & 0xff);
  out += text;
  for (uint32_t v : {crc32(text), static_cast<uint32_t>(text.size())}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

struct Answer {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::string> headers;
  std::string body;
};

std::string head(const Request& req, const Answer& a, size_t length) {
  // RFC 9112: the space after the code stays when the reason is left out.
  std::string h = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
  h += "Content-Length: " + std::to_string(length) + "\r\n";
  for (const char* name : {"Host", "Authorization", "Accept-Encoding", "Range"}) {
    h += std::string("X-Eco-") + name + ": " + req.header(lower(name)) + "\r\n";
  }
  for (const auto& line : a.headers) h += line + "\r\n";
  return h + "\r\n";
}

const std::string kText = "Texto comprimible: " + std::string(400, 'z') + " fin";

std::atomic<int> connections[2];

// Answers one request; false when the connection must end.
bool serve(int fd, int port, const Request& req) {
  const std::string& t = req.target;
  Answer a;
  if (t.starts_with("http://")) {
    a.body = "proxy " + t;
  } else if (t == "/hola") {
    a.headers.push_back("X-Prueba: si");
    a.body = "hola desde el servidor";
  } else if (t.starts_with("/estado/")) {
    a.status = std::stoi(t.substr(8));
    a.reason.clear();
    a.body = "estado";
  } else if (t == "/archivo") {
    std::string file(1000, '\0');
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 % 251);
    std::string range = req.header("range");
    if (range.starts_with("bytes=")) {
      size_t from = std::stoul(range.substr(6));
      a.status = 206;
      a.reason = "Partial Content";
      a.headers.push_back("Content-Range: bytes " + std::to_string(from) + "-999/1000");
      file.erase(0, from);
    }
    a.body = file;
  } else if (t.starts_with("/grande/")) {
    a.body.assign(std::stoul(t.substr(8)), 'g');
  } else if (t == "/gzip") {
    a.body = kText;
    if (req.header("accept-encoding").find("gzip") != std::string::npos) {
      a.headers.push_back("Content-Encoding: gzip");
      a.body = gzipStored(kText);
    }
  } else if (t == "/lento") {
    sendAll(fd, head(req, a, 1 << 20) + std::string(64 * 1024, 'x'));
    stall(fd);
    return false;
  } else if (t == "/mudo") {
    stall(fd);
    return false;
  } else if (t.starts_with("/redirigir?a=")) {
    a.status = 302;
    a.reason = "Found";
    a.headers.push_back("Location: " + t.substr(13));
  } else if (t == "/bucle") {
    a.status = 302;
    a.reason = "Found";
    a.headers.push_back("Location: /bucle");
  } else if (t == "/conexiones") {
    a.body = std::to_string(connections[port].load());
  } else if (t == "/eco" && req.method == "POST") {
    a.body = req.body;
  } else {
    a.status = 404;
    a.reason = "Not Found";
  }
  bool bodyless = req.method == "HEAD";
  return sendAll(fd, head(req, a, a.body.size()) + (bodyless ? "" : a.body));
}

void connection(int fd, int port) {
  Conn c(fd);
  Request req;
  while (c.readRequest(req) && serve(fd, port, req)) req = Request();
  ::close(fd);
}

int listenOn(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("http_test_server");
    std::exit(1);
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main() {
  std::array<int, 2> ports{};
  std::array<int, 2> fds{listenOn(ports[0]), listenOn(ports[1])};
  int closed = 0;
  ::close(listenOn(closed));
  std::printf("%d %d %d\n", ports[0], ports[1], closed);
  std::fflush(stdout);
  // Each connection has a thread of its own until its client leaves; the program ends by a signal.
  std::vector<std::jthread> threads;
  std::mutex mu;
  std::vector<std::jthread> acceptors;
  for (int i = 0; i < 2; ++i) {
    acceptors.emplace_back([&, i] {
      for (;;) {
        int c = ::accept(fds[i], nullptr, nullptr);
        if (c < 0) continue;
        connections[i]++;
        std::lock_guard l(mu);
        threads.emplace_back(connection, c, i);
      }
    });
  }
  acceptors.clear();  // joins: never, until a signal ends the program
}
