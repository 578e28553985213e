#include "shell/web_shell.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/digest.h"
#include "base/log.h"
#include "base/signals.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "shell/single_instance.h"
#include "shell/workers.h"
#include "store/state.h"

namespace quorvane {

namespace {

using namespace std::chrono_literals;

// Every connection has a thread of its own (ConnectionThreads), so idle connections, event streams
// and dialogs that wait for the player never hold back a bridge call. These bound what a client
// can hold: the connections at once, the time a request may take to arrive after its first byte
// (a client that trickles header lines is cut off, whatever its pace), the wait for a next request
// on a kept-alive connection, and the event streams (a newer one ends the oldest: a page that went
// away without closing its stream).
constexpr size_t kMaxConnections = 128;
constexpr auto kRequestTime = 10s;
constexpr auto kIdleTime = 5s;
constexpr auto kWriteTime = 5s;
constexpr size_t kMaxStreams = 16;
constexpr auto kKeepAlive = 15s;

std::string randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return toHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

bool sameSecret(const std::string& given, const std::string& token) {
  return !token.empty() && given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

std::string dumpAscii(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

void answerJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(dumpAscii(body), "application/json");
}

Json errorBody(const std::string& code) {
  Json body = Json::object();
  body["error"] = code;
  return body;
}

// index.html with the bridge script as the first thing in <head>, so that it runs before any of
// the page's own scripts.
std::string withBridge(std::string_view page, const std::string& script) {
  std::string tag = "<script>" + script + "</script>";
  std::string lower(page);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t at = std::string::npos;
  for (size_t pos = lower.find("<head"); pos != std::string::npos; pos = lower.find("<head", pos + 1)) {
    char next = pos + 5 < lower.size() ? lower[pos + 5] : '\0';
    if (next == '>' || std::isspace(static_cast<unsigned char>(next))) {
      at = lower.find('>', pos);
      if (at != std::string::npos) ++at;
      break;
    }
  }
  if (at == std::string::npos) {
    // No <head>: after the doctype, which must stay first.
    at = lower.starts_with("<!doctype") ? lower.find('>') + 1 : 0;
  }
  std::string out(page);
  out.insert(at, tag);
  return out;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes; true when ready (a hung-up or
// failed socket counts as ready, so that the read or write that follows reports it).
bool pollUntil(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

void describeEndpoint(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    port = ntohs(v4.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    port = ntohs(v6.sin6_port);
  }
  ip = text;
}

// The connections being served, so that a full house and the shutdown can end the ones that wait
// for a request. A socket is shut down only while it is registered, that is before its thread
// closes it (after which its number may belong to another file).
class Connections {
 public:
  // Registers `fd` as waiting for a request. At the limit the connection that has waited longest
  // for its request is shut down to make room; when every connection is busy answering, `fd` is
  // refused (false).
  [[nodiscard]] bool admit(int fd) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (entries_.size() >= kMaxConnections && !shutDownOldestWaiting()) {
      logf("web: demasiadas conexiones (%zu), se rechaza una", entries_.size());
      return false;
    }
    entries_[fd] = Clock::now();
    return true;
  }
  // `fd` waits for a request that it began to wait for at `since`.
  void waiting(int fd, Clock::time_point since) { mark(fd, since); }
  // `fd` has what it waited for: it is being answered.
  void busy(int fd) { mark(fd, std::nullopt); }
  void release(int fd) {
    std::lock_guard lock(mu_);
    entries_.erase(fd);
  }
  // The shell closes: refuses new connections and ends those that wait for a request. Those being
  // answered finish their answer (a bound method that quits the shell still gets its result back).
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [fd, since] : entries_) {
      if (since) ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  void mark(int fd, std::optional<Clock::time_point> since) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(fd);
    if (it == entries_.end()) return;
    it->second = since;
    // Shut down while the thread was between two waits: the next wait must end at once too.
    if (closed_ && since) ::shutdown(fd, SHUT_RDWR);
  }
  // Called with mu_ held.
  bool shutDownOldestWaiting() {
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second && (oldest == entries_.end() || *it->second < *oldest->second)) oldest = it;
    }
    if (oldest == entries_.end()) return false;
    ::shutdown(oldest->first, SHUT_RDWR);
    // No longer a candidate: its thread unregisters it as soon as it sees the end.
    oldest->second.reset();
    return true;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::map<int, std::optional<Clock::time_point>> entries_;  // waiting since, or none while busy
};

// A connection's socket as cpp-httplib's request parser reads it: buffered, with every read of a
// request ending at that request's deadline. (cpp-httplib's own stream waits up to its read
// timeout for each byte, so a client sending a header line every few seconds held its connection
// and a thread for as long as it liked.)
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, Connections& connections) : fd_(fd), connections_(connections) {}

  // Waits until `deadline` for the first byte of a next request; false when none came.
  [[nodiscard]] bool awaitRequest(Clock::time_point deadline) {
    since_ = Clock::now();
    deadline_ = deadline;
    return begin_ != end_ || awaitReadable();
  }
  // The request that has begun must have arrived whole by `deadline`.
  void startRequest(Clock::time_point deadline) { deadline_ = deadline; }

  bool is_readable() const override { return begin_ != end_ || awaitReadable(); }
  bool is_writable() const override { return pollUntil(fd_, POLLOUT, Clock::now() + kWriteTime); }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!awaitReadable()) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL: a browser that went away is an error here, not a SIGPIPE for the process.
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describeEndpoint(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) describeEndpoint(addr, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  // The wait counts as waiting for a request, so that a full house may end it.
  bool awaitReadable() const {
    connections_.waiting(fd_, since_);
    bool ready = pollUntil(fd_, POLLIN, deadline_);
    connections_.busy(fd_);
    return ready;
  }

  const int fd_;
  Connections& connections_;
  Clock::time_point since_ = Clock::now();
  Clock::time_point deadline_ = Clock::now();
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// One thread per connection, joined when the server stops: a connection that waits (an event
// stream, a dialog, a slow client) never keeps another from being served, as a fixed pool did.
class ConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    // Refused only once the server has stopped; the job then ends at once and closes its socket.
    if (!threads_.start(Workers::Job(fn))) fn();
  }
  void shutdown() override { threads_.joinAll(); }

 private:
  Workers threads_;
};

// cpp-httplib's server with its connection loop replaced: a thread per connection, a deadline for
// each request, a limit on connections that ends the longest-waiting one first.
class ShellServer final : public httplib::Server {
 public:
  ShellServer() {
    new_task_queue = [] { return new ConnectionThreads; };
  }

  // Stops listening and ends the connections that wait for a request.
  void close() {
    stop();
    connections_.close();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool ok = connections_.admit(sock) && serve(sock);
    connections_.release(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  // The requests of one kept-alive connection.
  bool serve(int sock) {
    ConnectionStream stream(sock, connections_);
    for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
      if (!stream.awaitRequest(Clock::now() + kIdleTime)) return true;
      stream.startRequest(Clock::now() + kRequestTime);
      bool closed = false;
      if (!process_request(stream, left == 1, closed, nullptr)) return false;
      if (closed) return true;
    }
    return true;
  }

  Connections connections_;
};

}  // namespace

std::string ListenAddress::authority(int boundPort) const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + std::to_string(boundPort);
}

Result<ListenAddress> parseListen(const std::string& text) {
  auto refuse = [&](const std::string& why) { return fail(Error(ErrorKind::other, "--listen " + text + ": " + why)); };
  std::string host;
  std::string port;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return refuse("se esperaba [IPV6]:PUERTO");
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return refuse("se esperaba HOST:PUERTO");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return refuse("puerto no válido");
  }
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return refuse("solo se escucha en la dirección de bucle local");
  } else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return refuse("solo se escucha en la dirección de bucle local");
    host = "::1";
  } else {
    return refuse("la dirección debe ser numérica");
  }
  return ListenAddress{host, std::stoi(port)};
}

struct WebShell::Impl {
  explicit Impl(ShellOptions o) : options(std::move(o)) {}

  struct Subscriber {
    std::deque<std::string> queue;
    bool greeted = false;
    bool ended = false;  // pushed out by newer streams
  };

  ShellOptions options;
  const Ctx root = Context::background();
  std::string token;
  std::string host;  // the only Host header accepted
  std::string index;
  Workers workers;

  std::mutex mu;
  std::condition_variable changed;  // events queued, dialog answered, closing
  bool closing = false;
  StartGate started;
  ShellServer* server = nullptr;
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::map<uint64_t, std::function<void(Json)>> pending;
  uint64_t nextDialog = 1;

  void push(const std::string& event, const Json& payload) {
    std::string message = "event: " + event + "\ndata: " + dumpAscii(payload) + "\n\n";
    std::lock_guard lock(mu);
    for (auto& s : subscribers) s->queue.push_back(message);
    changed.notify_all();
  }

  // Sends a dialog to the browser and waits for its answer; `dismissed` when no browser listens
  // or the shell closes first.
  Json dialog(const std::string& event, Json question, const Json& dismissed) {
    auto answer = std::make_shared<std::optional<Json>>();
    uint64_t id;
    {
      std::lock_guard lock(mu);
      if (closing || subscribers.empty()) return dismissed;
      id = nextDialog++;
      pending[id] = [this, answer](Json value) {
        // Called with `mu` held.
        if (!*answer) *answer = std::move(value);
        changed.notify_all();
      };
    }
    question["id"] = id;
    push(event, question);
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return answer->has_value() || closing; });
    pending.erase(id);
    return answer->has_value() ? std::move(**answer) : dismissed;
  }

  // POST routes take the token from the header only: a page of another site can send a form, or a
  // request with the token in its address, without asking first, but no request with a header of
  // ours. The event stream takes it from the address, as EventSource sends no headers of its own.
  bool authorised(const httplib::Request& req) const {
    if (req.method == "POST") return sameSecret(req.get_header_value("X-Bridge-Token"), token);
    std::string given =
        req.has_header("X-Bridge-Token") ? req.get_header_value("X-Bridge-Token") : req.get_param_value("token");
    return sameSecret(given, token);
  }

  // Browsers name the page that sent a request in Origin (every POST, and every request made in
  // CORS mode); "null" is a page that hides where it comes from. Clients that are no browser send
  // none.
  bool fromOwnPage(const httplib::Request& req) const {
    return !req.has_header("Origin") || req.get_header_value("Origin") == "http://" + host;
  }

  // Only JSON bodies, so that a page of another site cannot send a bridge request as a simple
  // request (a form's types and text/plain go without the preflight that this server never passes).
  static bool sendsJson(const httplib::Request& req) {
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json";
  }

  using HandlerResponse = httplib::Server::HandlerResponse;

  void routes(ShellServer& svr) {
    svr.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });
    svr.Post("/bridge/call", [this](const httplib::Request& req, httplib::Response& res) { callMethod(req, res); });
    svr.Post("/bridge/answer", [this](const httplib::Request& req, httplib::Response& res) { answerDialog(req, res); });
    svr.Get("/bridge/events", [this](const httplib::Request&, httplib::Response& res) { streamEvents(res); });
    svr.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { serveFile(req, res); });
  }

  // Before any route: the Host header, and the token for the bridge routes.
  HandlerResponse screen(const httplib::Request& req, httplib::Response& res) const {
    // A page of another site whose name has been pointed at 127.0.0.1 sends its own name as Host.
    if (req.get_header_value("Host") != host) {
      res.status = 403;
      res.set_content("forbidden", "text/plain");
      return HandlerResponse::Handled;
    }
    if (!req.path.starts_with("/bridge/")) return HandlerResponse::Unhandled;
    if (!fromOwnPage(req) || !authorised(req)) {
      answerJson(res, 403, errorBody("forbidden"));
      return HandlerResponse::Handled;
    }
    if (req.method == "POST" && !sendsJson(req)) {
      answerJson(res, 415, errorBody("server"));
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  }

  // POST /bridge/call: one bound method, once the start-up hook has returned.
  void callMethod(const httplib::Request& req, httplib::Response& res) {
    auto body = parseJson(req.body);
    if (!body || !body->is_object() || !body->contains("method") || !(*body)["method"].is_string()) {
      return answerJson(res, 400, errorBody("server"));
    }
    // Moved, not copied: copying a value recurses once per level of its nesting.
    Json args = body->contains("args") ? std::move((*body)["args"]) : Json::array();
    if (!started.wait()) return answerJson(res, 503, errorBody("server"));
    auto result = options.bridge != nullptr ? options.bridge->call((*body)["method"].get<std::string>(), args)
                                            : Result<Json>(fail(Error(ErrorKind::other, "server")));
    if (!result) return answerJson(res, 200, errorBody(result.error().message()));
    Json ok = Json::object();
    ok["result"] = std::move(*result);
    answerJson(res, 200, ok);
  }

  // POST /bridge/answer: the browser's answer to a dialog that waits in dialog().
  void answerDialog(const httplib::Request& req, httplib::Response& res) {
    auto body = parseJson(req.body);
    if (!body || !body->is_object() || !(*body)["id"].is_number_unsigned()) {
      return answerJson(res, 400, errorBody("server"));
    }
    bool known = false;
    {
      std::lock_guard lock(mu);
      auto it = pending.find((*body)["id"].get<uint64_t>());
      if (it != pending.end()) {
        known = true;
        it->second(body->contains("answer") ? std::move((*body)["answer"]) : Json(nullptr));
      }
    }
    Json ok = Json::object();
    ok["result"] = known;
    answerJson(res, 200, ok);
  }

  // GET /bridge/events: a server-sent event stream that lives until the browser or the shell goes.
  void streamEvents(httplib::Response& res) {
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(mu);
      if (subscribers.size() >= kMaxStreams) {
        logf("web: demasiados flujos de eventos, se cierra el más antiguo");
        subscribers.front()->ended = true;
        subscribers.erase(subscribers.begin());
        changed.notify_all();
      }
      subscribers.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream", [this, sub](size_t, httplib::DataSink& sink) { return sendEvents(*sub, sink); },
        [this, sub](bool) {
          std::lock_guard lock(mu);
          std::erase(subscribers, sub);
        });
  }

  // One piece of a stream: the greeting, the events queued meanwhile, or a keep-alive comment.
  bool sendEvents(Subscriber& sub, httplib::DataSink& sink) {
    std::string out;
    {
      std::unique_lock lock(mu);
      if (!sub.greeted) {
        sub.greeted = true;
        out = "retry: 1000\n\n";
      } else {
        changed.wait_for(lock, kKeepAlive, [&] { return !sub.queue.empty() || closing || sub.ended; });
        if (closing || sub.ended) {
          lock.unlock();
          sink.done();
          return true;
        }
        while (!sub.queue.empty()) {
          out += sub.queue.front();
          sub.queue.pop_front();
        }
      }
    }
    // A comment line every so often finds a browser that has gone away.
    if (out.empty()) out = ": ping\n\n";
    return sink.write(out.data(), out.size());
  }

  // Every other GET: the page, its files, then the art route.
  void serveFile(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    if (req.path == "/" || req.path == "/index.html") {
      // The page address carries the token: no other site may learn it from a Referer.
      res.set_header("Referrer-Policy", "no-referrer");
      res.set_content(index, "text/html; charset=utf-8");
      return;
    }
    if (const PageFile* file = findPageFile(req.path)) {
      res.set_content(std::string(file->bytes), std::string(file->type));
      return;
    }
    serveOther(req.path, res);
  }

  // The art route, for every path that is not a page file.
  void serveOther(const std::string& path, httplib::Response& res) {
    PageAnswer answer = options.otherRequests ? options.otherRequests(root->child(), path) : PageAnswer{};
    if (answer.status == 404 || answer.contentType.empty()) {
      res.status = 404;
      res.set_content("not found", "text/plain; charset=utf-8");
      return;
    }
    res.status = answer.status;
    res.set_content(std::move(answer.body), answer.contentType);
  }

  // The token, and the page with the bridge script that the token opens.
  Status preparePage() {
    token = randomToken();
    if (token.empty()) return fail(Error(ErrorKind::other, "no se pudo generar el token del puente"));
    std::vector<std::string> methods = options.bridge != nullptr ? options.bridge->names() : std::vector<std::string>{};
    const PageFile* page = findPageFile("/index.html");
    index = withBridge(page != nullptr ? page->bytes : std::string_view("<!doctype html><head></head>"),
                       bridgeScript(BridgeTransport::http, methods));
    return {};
  }

  // Binds `svr` with every route to the address (a free port when it names none); from then on
  // close() stops it.
  Status bind(ShellServer& svr, const ListenAddress& listen) {
    svr.set_payload_max_length(1 << 20);
    routes(svr);
    int port = listen.port;
    if (port == 0) {
      port = svr.bind_to_any_port(listen.host);
      if (port < 0) return fail(Error(ErrorKind::other, "no se puede escuchar en " + listen.host));
    } else if (!svr.bind_to_port(listen.host, port)) {
      return fail(Error(ErrorKind::other, "no se puede escuchar en " + listen.authority(port)));
    }
    host = listen.authority(port);
    std::lock_guard lock(mu);
    server = &svr;
    return {};
  }

  void forgetServer() {
    std::lock_guard lock(mu);
    server = nullptr;
  }

  // Takes SIGINT and SIGTERM (blocked in every thread) and ends the shell through close(), until
  // a stop request.
  std::jthread watchSignals(sigset_t signals) {
    return std::jthread([this, signals](const std::stop_token& stop) {
      timespec step{0, 200'000'000};
      while (!stop.stop_requested()) {
        int sig = sigtimedwait(&signals, nullptr, &step);
        if (sig == SIGINT || sig == SIGTERM) {
          logf("web: señal %d, cerrando", sig);
          close();
          return;
        }
      }
    });
  }

  void close() {
    ShellServer* svr;
    {
      std::lock_guard lock(mu);
      closing = true;
      svr = server;
      changed.notify_all();
    }
    root->cancel();
    started.end();
    if (svr != nullptr) svr->close();
  }
};

WebShell::WebShell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

WebShell::~WebShell() {
  impl_->close();
  impl_->workers.joinAll();
}

Result<int> WebShell::run(const ListenAddress& listen, const std::vector<std::string>& args, const std::string& cwd,
                          std::ostream& out) {
  Impl& s = *impl_;

  SingleInstance instance(SingleInstance::socketFor(configDir()));
  auto role = instance.claim(args, cwd);
  if (!role) return fail(role.error());
  if (*role == SingleInstance::Role::handedOver) return 0;

  sigset_t signals = blockEndSignals();
  if (auto ok = s.preparePage(); !ok) return fail(ok.error());
  ShellServer svr;
  if (auto ok = s.bind(svr, listen); !ok) return fail(ok.error());

  out << "http://" << s.host << "/?token=" << s.token << std::endl;

  std::jthread signalWatch = s.watchSignals(signals);
  s.started.runHook(s.workers, s.options.hooks.startup, s.root);
  instance.listen([&s](const std::vector<std::string>& later, const std::string& dir) {
    if (s.options.hooks.secondInstance) s.options.hooks.secondInstance(later, dir);
  });

  bool served = true;
  if (!s.root->done()) served = svr.listen_after_bind();

  // Stop taking work, cancel, wake whoever waits, join.
  s.close();
  instance.stop();
  signalWatch.request_stop();
  signalWatch.join();
  s.forgetServer();
  s.workers.joinAll();
  if (!served && !s.root->done()) return fail(Error(ErrorKind::other, "el servidor de la página se detuvo"));
  return 0;
}

void WebShell::emit(const std::string& event, const Json& payload) {
  impl_->push(event, payload);
}

std::string WebShell::ask(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons) {
  Json question = Json::object();
  question["title"] = title;
  question["message"] = message;
  question["buttons"] = buttons;
  Json answer = impl_->dialog("shell:ask", question, Json(""));
  // Only one of the offered labels counts as a choice.
  if (answer.is_string()) {
    for (const auto& b : buttons) {
      if (b == answer.get<std::string>()) return b;
    }
  }
  return "";
}

std::optional<std::string> WebShell::chooseFolder(const std::string& title, const std::string& start) {
  Json question = Json::object();
  question["title"] = title;
  question["start"] = start;
  Json answer = impl_->dialog("shell:chooseFolder", question, Json(nullptr));
  if (answer.is_string() && !answer.get<std::string>().empty()) return answer.get<std::string>();
  return std::nullopt;
}

void WebShell::openUrl(const std::string& url) {
  // A browser page cannot be handed a URL to open in the system browser without the player's
  // click; the address is logged and announced, and the page or a test may act on it.
  logf("web: abrir en el navegador: %s", url.c_str());
  Json payload = Json::object();
  payload["url"] = url;
  impl_->push("shell:openUrl", payload);
}

void WebShell::showWindow() {
  impl_->push("shell:focus", nullptr);
}

void WebShell::quit() {
  impl_->close();
}

}  // namespace quorvane
