#include "shell/page_server.h"

#include <llhttp.h>

#ifdef __linux__
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <asio.hpp>
#include <atomic>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "base/http_status.h"
#include "base/log.h"
#include "base/workers.h"

namespace quorvane::page {

namespace {

using Clock = std::chrono::steady_clock;
using asio::ip::tcp;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%41" -> "A"; a "%" without two hex digits stays as it is. `plusIsSpace` for query text, where
// forms write a space as "+".
std::string percentDecoded(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hexDigit(text[i + 1]) >= 0 && hexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(text[i + 1]) * 16 + hexDigit(text[i + 2]));
      i += 2;
    } else {
      out += plusIsSpace && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

Fields parseQuery(std::string_view query) {
  Fields out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.emplace_back(percentDecoded(pair.substr(0, eq), true),
                     eq == std::string_view::npos ? std::string() : percentDecoded(pair.substr(eq + 1), true));
  }
  return out;
}

// The listed reason, else "Unknown": a status line needs one.
const char* reasonPhrase(int status) {
  const char* reason = httpReason(status);
  return *reason != '\0' ? reason : "Unknown";
}

// ---------------------------------------------------------------------------------------------
// One connection's socket, with an event loop of its own so that each wait has a deadline

class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] tcp::socket& socket() { return socket_; }

  // A send buffer of fixed size: left to the kernel, it grows to megabytes for a client that
  // pipelines requests and never reads their answers.
  void fixSendBuffer(size_t bytes) {
    std::error_code ignored;
    socket_.set_option(asio::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
  }

  // What arrived by `deadline`; 0 at the end, on a failure, a timeout or a shutdown.
  [[nodiscard]] size_t readSome(char* buf, size_t size, Clock::time_point deadline) {
    if (shut_.load()) return 0;
    size_t got = 0;
    std::error_code result = asio::error::would_block;
    socket_.async_read_some(asio::buffer(buf, size), [&](std::error_code ec, size_t n) {
      result = ec;
      got = n;
    });
    return finish(result, deadline) ? got : 0;
  }

  // All of `bytes` by `deadline`, or false.
  [[nodiscard]] bool writeAll(std::string_view bytes, Clock::time_point deadline) {
    if (shut_.load()) return false;
    std::error_code result = asio::error::would_block;
    asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                      [&](std::error_code ec, size_t) { result = ec; });
    const bool sent = finish(result, deadline);
    if (sent) written_ += bytes.size();
    return sent;
  }

  // Bytes written so far, and those of them still in the kernel's queue (not yet delivered to the
  // client); none where the system does not tell.
  [[nodiscard]] uint64_t written() const { return written_; }
  [[nodiscard]] std::optional<uint64_t> queued() {
#ifdef SIOCOUTQ
    int bytes = 0;
    if (::ioctl(socket_.native_handle(), SIOCOUTQ, &bytes) == 0 && bytes >= 0) return static_cast<uint64_t>(bytes);
#endif
    return std::nullopt;
  }

  // Waits `pause`; false when the connection was shut down meanwhile.
  [[nodiscard]] bool pause(std::chrono::milliseconds pause) {
    if (shut_.load()) return false;
    timer_.expires_after(pause);
    timer_.async_wait([](std::error_code) {});
    io_.restart();
    io_.run();
    return !shut_.load();
  }

  // From another thread: ends the connection's current or next wait.
  void shutDown() {
    shut_.store(true);
    asio::post(io_, [this] {
      std::error_code ignored;
      socket_.cancel(ignored);
      timer_.cancel();
    });
  }

  void closeSocket() {
    std::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  // Runs the loop until the operation has completed or `deadline` passed; a late operation is
  // cancelled and its handler run, so that nothing it refers to is used after this returns.
  bool finish(const std::error_code& result, Clock::time_point deadline) {
    io_.restart();
    io_.run_until(deadline);
    if (result == asio::error::would_block) {
      std::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      return false;
    }
    return !result;
  }

  asio::io_context io_{1};
  tcp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  std::atomic<bool> shut_{false};
  uint64_t written_ = 0;
};

// The connections being served, so that a full house and the shutdown can end the ones that wait
// on their client. A connection is ended only while it is registered.
class Registry {
 public:
  explicit Registry(size_t limit) : limit_(limit) {}

  // At the limit a connection that waits on its client is ended to make room; when every
  // connection is busy answering, `c` is refused (false).
  [[nodiscard]] bool admit(Connection* c) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    endQuietBurst(now);
    if (closed_) return false;
    if (entries_.size() >= limit_ && !makeRoom(now)) {
      refuse(now);
      return false;
    }
    entries_[c] = Entry{Wait::request, now};
    return true;
  }
  // `c` waits for a request that it began to wait for at `since`.
  void waitingForRequest(Connection* c, Clock::time_point since) { mark(c, Wait::request, since); }
  // `c` waits, since `since`, for its client to take the answers written to it.
  void waitingForReader(Connection* c, Clock::time_point since) { mark(c, Wait::reader, since); }
  // `c` has what it waited for: it is being answered.
  void busy(Connection* c) { mark(c, Wait::none, {}); }
  void release(Connection* c) {
    std::lock_guard lock(mu_);
    entries_.erase(c);
  }
  // Ends the connections that wait for a request; those waiting for their reader finish the
  // answer they are sending (within its write limit).
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [c, entry] : entries_) {
      if (entry.wait == Wait::request) c->shutDown();
    }
    endBurst();
  }
  [[nodiscard]] bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  enum class Wait { none, request, reader };
  struct Entry {
    Wait wait = Wait::none;
    Clock::time_point since;
    bool ended = false;  // ended to make room: no longer a candidate, whatever it waits for next
  };

  void mark(Connection* c, Wait wait, Clock::time_point since) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(c);
    if (it == entries_.end() || it->second.ended) return;
    it->second = Entry{wait, since};
    // Closed while the connection was between two waits: the next wait must end at once too.
    if (closed_ && wait == Wait::request) c->shutDown();
  }

  // The oldest connection in `wait` that has waited since before `before`; end() if none.
  // Called with mu_ held.
  std::map<Connection*, Entry>::iterator oldest(Wait wait, Clock::time_point before) {
    auto found = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const Entry& e = it->second;
      if (e.wait == wait && e.since <= before && (found == entries_.end() || e.since < found->second.since)) found = it;
    }
    return found;
  }

  // A client slow to read its answers is the first to go: it holds its place however short each
  // of its waits. Then one that has waited a while for a request (a browser opens a new
  // connection when it needs one). Only then one that has just begun to wait: for its reader (a
  // browser taking a large answer), or for its first request (a player's new connection, whose
  // request is on its way). Called with mu_ held.
  bool makeRoom(Clock::time_point now) {
    auto victim = oldest(Wait::reader, now - kWhile);
    if (victim == entries_.end()) victim = oldest(Wait::request, now - kWhile);
    if (victim == entries_.end()) victim = oldest(Wait::reader, now);
    if (victim == entries_.end()) victim = oldest(Wait::request, now);
    if (victim == entries_.end()) return false;
    victim->first->shutDown();
    // Its thread releases it as soon as it sees the end.
    victim->second = Entry{.ended = true};
    return true;
  }

  // A burst of refused connections is logged once as it begins, and its count once it is over,
  // not a line per connection: an attacker must not fill the log. Called with mu_ held.
  void refuse(Clock::time_point now) {
    if (refused_ == 0) {
      burstBegan_ = now;
      logf("web: todas las plazas (%zu) están ocupadas; se rechazan las conexiones nuevas", entries_.size());
    }
    ++refused_;
    lastRefusal_ = now;
  }
  void endQuietBurst(Clock::time_point now) {
    if (refused_ > 0 && now - lastRefusal_ >= kBurstQuiet) endBurst();
  }
  void endBurst() {
    if (refused_ > 1) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lastRefusal_ - burstBegan_).count();
      logf("web: %llu conexiones rechazadas en %lld s", static_cast<unsigned long long>(refused_),
           static_cast<long long>(seconds));
    }
    refused_ = 0;
  }

  static constexpr auto kWhile = std::chrono::milliseconds(500);
  static constexpr auto kBurstQuiet = std::chrono::seconds(5);

  const size_t limit_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<Connection*, Entry> entries_;
  uint64_t refused_ = 0;
  Clock::time_point burstBegan_;
  Clock::time_point lastRefusal_;
};

// ---------------------------------------------------------------------------------------------
// Reading requests with llhttp

// What reading a request came to: a request, nothing (the client went or was too slow), or a
// refusal to answer before closing.
struct Reading {
  std::optional<Request> request;
  int refusal = 0;  // 400, 413, 431
  bool keepAlive = false;
};

// The llhttp parser of one connection and the request it is putting together. Its address is
// the parser's user data: it is not moved.
class RequestParser {
 public:
  explicit RequestParser(const Limits& limits) : limits_(limits) {
    llhttp_settings_init(&settings_);
    settings_.on_message_begin = [](llhttp_t* p) { return self(p).begin(); };
    settings_.on_url = [](llhttp_t* p, const char* at, size_t n) { return self(p).addHead(self(p).url_, at, n); };
    settings_.on_header_field = [](llhttp_t* p, const char* at, size_t n) { return self(p).field(at, n); };
    settings_.on_header_value = [](llhttp_t* p, const char* at, size_t n) { return self(p).value(at, n); };
    settings_.on_headers_complete = [](llhttp_t* p) { return self(p).headersDone(); };
    settings_.on_body = [](llhttp_t* p, const char* at, size_t n) { return self(p).addBody(at, n); };
    settings_.on_message_complete = [](llhttp_t* p) { return self(p).finished(); };
    llhttp_init(&parser_, HTTP_REQUEST, &settings_);
    parser_.data = this;
  }
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Feeds bytes; answers how many were taken. A whole request stops the parser after its last
  // byte, so the next one (a pipelined request) stays for the next call.
  size_t feed(const char* data, size_t size) {
    if (done_) {
      llhttp_resume(&parser_);
      done_ = false;
    }
    // Each call begins where a request begins or where the last one stopped.
    if (!begun_) {
      rawHead_.clear();
      headDone_ = false;
    }
    const size_t rawLimit = 2 * limits_.head;
    if (!headDone_ && rawHead_.size() < rawLimit) rawHead_.append(data, std::min(size, rawLimit - rawHead_.size()));
    const llhttp_errno_t err = llhttp_execute(&parser_, data, size);
    if (err == HPE_OK) return size;
    if (err == HPE_PAUSED) return static_cast<size_t>(llhttp_get_error_pos(&parser_) - data);
    if (refusal_ == 0) refusal_ = 400;
    return size;
  }
  [[nodiscard]] bool complete() const { return done_; }
  [[nodiscard]] int refusal() const { return refusal_; }
  [[nodiscard]] bool started() const { return begun_; }
  [[nodiscard]] bool keepAlive() const { return keepAlive_; }
  // True once for a request whose client waits for a go-ahead before it sends the body.
  [[nodiscard]] bool takeContinue() { return std::exchange(continueWanted_, false); }
  // The request put together, from its parts.
  [[nodiscard]] Request take();

 private:
  static RequestParser& self(llhttp_t* p) { return *static_cast<RequestParser*>(p->data); }

  int begin() {
    request_ = Request{};
    url_.clear();
    headBytes_ = 0;
    inValue_ = false;
    begun_ = true;
    headDone_ = false;
    return 0;
  }
  int addHead(std::string& into, const char* at, size_t n) {
    headBytes_ += n;
    if (headBytes_ > limits_.head) return refuse(431);
    into.append(at, n);
    return 0;
  }
  int field(const char* at, size_t n) {
    if (inValue_ || request_.headers.empty()) request_.headers.emplace_back();
    inValue_ = false;
    return addHead(request_.headers.back().first, at, n);
  }
  int value(const char* at, size_t n) {
    inValue_ = true;
    return addHead(request_.headers.back().second, at, n);
  }
  int headersDone() {
    headDone_ = true;
    if (!framedStrictly()) return refuse(400);
    // A body that will be refused is refused now, before the client is told to send it.
    if ((parser_.flags & F_CONTENT_LENGTH) != 0 && parser_.content_length > limits_.body) return refuse(413);
    // curl asks first before sending a body of more than a kilobyte, and waits a second for the
    // answer (RFC 9110, 10.1.1).
    for (const auto& [name, value] : request_.headers) {
      if (lower(name) == "expect" && lower(value) == "100-continue") continueWanted_ = true;
    }
    return 0;
  }
  // What llhttp lets through but a request must not have, as two readers of one request could
  // read it differently (RFC 9112, 5.2, 6.1 and 3.2): a folded header line, a control character
  // in a value, a Transfer-Encoding that is not exactly one "chunked", more than one Host.
  [[nodiscard]] bool framedStrictly() const {
    const std::string_view head = std::string_view(rawHead_).substr(0, rawHead_.find("\r\n\r\n"));
    if (head.find("\n ") != std::string_view::npos || head.find("\n\t") != std::string_view::npos) return false;
    int hosts = 0;
    int encodings = 0;
    for (const auto& [name, value] : request_.headers) {
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) return false;
      const std::string key = lower(name);
      if (key == "host") ++hosts;
      if (key != "transfer-encoding") continue;
      ++encodings;
      std::string coding = lower(value);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.pop_back();
      if (coding != "chunked") return false;
    }
    return hosts <= 1 && encodings <= 1;
  }
  int addBody(const char* at, size_t n) {
    // A hostile or broken client must not fill the memory.
    if (request_.body.size() + n > limits_.body) return refuse(413);
    request_.body.append(at, n);
    return 0;
  }
  int finished() {
    request_.method = llhttp_method_name(static_cast<llhttp_method_t>(llhttp_get_method(&parser_)));
    keepAlive_ = llhttp_should_keep_alive(&parser_) != 0;
    done_ = true;
    begun_ = false;
    return HPE_PAUSED;
  }
  int refuse(int status) {
    refusal_ = status;
    return -1;
  }

  const Limits& limits_;
  llhttp_settings_t settings_{};
  llhttp_t parser_{};
  Request request_;
  std::string url_;
  size_t headBytes_ = 0;
  std::string rawHead_;  // the request's bytes as sent, from its first to the end of its head
  bool inValue_ = false;
  bool begun_ = false;
  bool headDone_ = false;
  bool done_ = false;
  bool keepAlive_ = false;
  bool continueWanted_ = false;
  int refusal_ = 0;
};

Request RequestParser::take() {
  Request out = std::move(request_);
  for (auto& [name, value] : out.headers) {
    name = lower(name);
    // Optional white space around a value is no part of it (RFC 9110, 5.5).
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  }
  const size_t mark = url_.find('?');
  out.path = percentDecoded(std::string_view(url_).substr(0, mark), false);
  if (mark != std::string::npos) out.query = parseQuery(std::string_view(url_).substr(mark + 1));
  return out;
}

}  // namespace

std::string Request::header(std::string_view name) const {
  const std::string key = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == key) return v;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const {
  const std::string key = lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

std::string Request::param(std::string_view name) const {
  for (const auto& [n, v] : query) {
    if (n == name) return v;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// The server

struct Server::Impl {
  Impl(Handler h, Limits l) : handler(std::move(h)), limits(l), registry(l.connections) {}

  Handler handler;
  const Limits limits;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer pause{io};
  Registry registry;
  Workers threads;

  void accept();
  void serveConnection(Connection& c);
  [[nodiscard]] Reading readRequest(Connection& c, RequestParser& parser, std::string& pending,
                                    Clock::time_point endBy);
  [[nodiscard]] bool fill(Connection& c, std::string& pending, Clock::time_point since, Clock::time_point deadline);
  [[nodiscard]] bool waitForReader(Connection& c, std::deque<uint64_t>& answerEnds);
  [[nodiscard]] bool send(Connection& c, const Request& req, Answer& answer, bool keepAlive);
  [[nodiscard]] bool sendStream(Connection& c, Answer& answer);
  [[nodiscard]] bool write(Connection& c, std::string_view bytes);
};

void Server::Impl::accept() {
  auto c = std::make_unique<Connection>();
  tcp::socket& socket = c->socket();
  acceptor.async_accept(socket, [this, c = std::move(c)](std::error_code ec) mutable {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory, most likely: accepting again at once would only spin.
      pause.expires_after(std::chrono::milliseconds(100));
      pause.async_wait([this](std::error_code) {
        if (acceptor.is_open()) accept();
      });
      return;
    }
    // Refused only once the server has stopped; the connection then closes at once.
    (void)threads.start([this, c = std::move(c)] {
      if (registry.admit(c.get())) serveConnection(*c);
      registry.release(c.get());
      c->closeSocket();
    });
    accept();
  });
}

// The requests of one kept-alive connection, until its total time is up.
void Server::Impl::serveConnection(Connection& c) {
  const Clock::time_point endBy = Clock::now() + limits.connection;
  c.fixSendBuffer(limits.sendBuffer);
  RequestParser parser(limits);
  std::string pending;              // bytes read past the last request
  std::deque<uint64_t> answerEnds;  // where each answer not yet taken by the client ends
  for (size_t left = limits.requestsPerConnection; left > 0; --left) {
    if (!waitForReader(c, answerEnds)) return;
    Reading reading = readRequest(c, parser, pending, endBy);
    if (reading.refusal != 0) {
      Answer refused{.status = reading.refusal, .contentType = "text/plain", .body = reasonPhrase(reading.refusal)};
      (void)send(c, Request{}, refused, false);
      return;
    }
    if (!reading.request) return;
    Answer answer = handler(*reading.request);
    const bool keepAlive = reading.keepAlive && left > 1 && Clock::now() < endBy && !registry.closed();
    if (!send(c, *reading.request, answer, keepAlive) || !keepAlive) return;
    answerEnds.push_back(c.written());
  }
}

// Waits for a request's first byte until the idle limit, then for the whole request until the
// request limit; neither past the connection's end.
Reading Server::Impl::readRequest(Connection& c, RequestParser& parser, std::string& pending, Clock::time_point endBy) {
  const Clock::time_point since = Clock::now();
  Clock::time_point deadline = std::min(since + limits.idle, endBy);
  bool begun = false;
  for (;;) {
    if (!pending.empty()) {
      if (!begun) deadline = std::min(Clock::now() + limits.request, endBy);
      begun = true;
      pending.erase(0, parser.feed(pending.data(), pending.size()));
      if (parser.refusal() != 0) return Reading{.refusal = parser.refusal()};
      if (parser.complete()) return Reading{.request = parser.take(), .keepAlive = parser.keepAlive()};
      if (parser.takeContinue() && !write(c, "HTTP/1.1 100 Continue\r\n\r\n")) return {};
    }
    if (!fill(c, pending, since, deadline)) return {};
  }
}

// Reads what comes next into `pending`. The wait counts as waiting for a request, so that a full
// house may end it.
bool Server::Impl::fill(Connection& c, std::string& pending, Clock::time_point since, Clock::time_point deadline) {
  char buf[4096];
  registry.waitingForRequest(&c, since);
  const size_t n = c.readSome(buf, sizeof buf, deadline);
  registry.busy(&c);
  pending.append(buf, n);
  return n > 0;
}

// Before the next request is read: while the client has not taken `answersInFlight` of the
// answers written to it, the connection waits for its reader (within the write limit). A client
// that pipelines requests and reads slowly thus holds only a few answers, not a kernel queue of
// megabytes, and counts as waiting, so a full house ends it first.
bool Server::Impl::waitForReader(Connection& c, std::deque<uint64_t>& answerEnds) {
  const Clock::time_point since = Clock::now();
  for (;;) {
    // A server that stops answers no further request.
    if (registry.closed()) return false;
    const std::optional<uint64_t> queued = c.queued();
    if (!queued) return true;
    const uint64_t taken = c.written() - std::min(*queued, c.written());
    while (!answerEnds.empty() && answerEnds.front() <= taken) answerEnds.pop_front();
    if (answerEnds.size() < limits.answersInFlight) break;
    // The kernel tells no one when a queue shrinks: look again shortly.
    registry.waitingForReader(&c, since);
    const bool more = Clock::now() < since + limits.write && c.pause(std::chrono::milliseconds(20));
    registry.busy(&c);
    if (!more) return false;
  }
  return true;
}

bool Server::Impl::send(Connection& c, const Request& req, Answer& answer, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonPhrase(answer.status) + "\r\n";
  if (!answer.contentType.empty()) head += "Content-Type: " + answer.contentType + "\r\n";
  for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
  head += answer.stream ? "Transfer-Encoding: chunked\r\n"
                        : "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  head += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (answer.stream) return write(c, head) && sendStream(c, answer);
  if (req.method != "HEAD") head += answer.body;
  return write(c, head);
}

bool Server::Impl::sendStream(Connection& c, Answer& answer) {
  bool sent = true;
  std::string piece;
  for (;;) {
    piece.clear();
    const bool more = answer.stream(piece);
    if (!piece.empty()) {
      char size[20];
      const auto end = std::to_chars(size, size + sizeof size, piece.size(), 16).ptr;
      sent = write(c, std::string(size, end) + "\r\n" + piece + "\r\n");
    }
    if (!sent || !more) break;
  }
  if (sent) sent = write(c, "0\r\n\r\n");
  if (answer.streamEnded) answer.streamEnded();
  return sent;
}

// A write waits on the client's reading: while it lasts, the connection is one a full house may
// end.
bool Server::Impl::write(Connection& c, std::string_view bytes) {
  registry.waitingForReader(&c, Clock::now());
  const bool sent = c.writeAll(bytes, Clock::now() + limits.write);
  registry.busy(&c);
  return sent;
}

Server::Server(Handler handler, Limits limits) : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

Server::~Server() {
  close();
  impl_->threads.joinAll();
}

Result<int> Server::bind(const std::string& host, int port) {
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return fail(Error(ErrorKind::other, "dirección " + host + ": " + ec.message()));
  const tcp::endpoint at(address, static_cast<unsigned short>(port));
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(at.protocol(), ec);
#ifndef _WIN32
  // A port of a shell that has just ended is free again at once. (On Windows this option would
  // let another program take the port from under us.)
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor.local_endpoint().port();
  std::error_code ignored;
  acceptor.close(ignored);
  return fail(Error(ErrorKind::other, "escuchar en " + host + ": " + ec.message()));
}

void Server::serve() {
  impl_->accept();
  impl_->io.run();
  impl_->threads.joinAll();
}

void Server::close() {
  asio::post(impl_->io, [this] {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->pause.cancel();
  });
  impl_->registry.close();
}

}  // namespace quorvane::page
