#include "devservice.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fd.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "crypto.h"
#include "release_chunks.h"
#include "sample.h"
#include "store.h"

namespace fs = std::filesystem;
using httplib::Request;
using httplib::Response;

namespace quorvane {

using namespace devservice;

namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr size_t kMaxLog = 10'000;
constexpr size_t kExtraBytes = 1024;

Error notStarted() {
  return Error(ErrorKind::other, "el servicio no está en marcha");
}

void answerJson(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(dumpJson(body), "application/json; charset=utf-8");
}

void answerError(Response& res, const Error& err) {
  if (const Error* s = find(err, ErrorKind::server_answer)) {
    Json body = Json::object();
    body["error"] = s->code();
    if (err.message() != s->code()) body["message"] = err.message();
    answerJson(res, static_cast<int>(s->status()), body);
    return;
  }
  logf("devservice: %s", err.message().c_str());
  answerJson(res, 500, Json{{"error", "server"}, {"message", err.message()}});
}

void answerCode(Response& res, int status, const char* code, const std::string& message = {}) {
  answerError(res, message.empty() ? Error::serverAnswer(status, code)
                                   : Error::wrap(message, Error::serverAnswer(status, code)));
}

// The request body as a JSON object; an empty body reads as an empty object.
Result<Json> bodyObject(const Request& req) {
  if (req.body.empty()) return Json::object();
  auto parsed = parseJson(req.body);
  if (!parsed)
    return fail(Error::wrap("JSON no válido: " + parsed.error().message(), Error::serverAnswer(400, "bad_request")));
  if (!parsed->is_object())
    return fail(Error::wrap("se esperaba un objeto JSON", Error::serverAnswer(400, "bad_request")));
  return *parsed;
}

// Reads a member of a knob's body with the given type; absent leaves `out` as it is.
template <class T>
Status member(const Json& body, const char* key, T& out) {
  const Json* v = json_detail::member(body, key);
  if (v == nullptr || v->is_null()) return {};
  if (auto st = fromJson(*v, out); !st)
    return fail(Error::wrap(std::string("miembro \"") + key + "\": " + st.error().message(),
                            Error::serverAnswer(400, "bad_request")));
  return {};
}

std::string bearer(const Request& req) {
  std::string h = req.get_header_value("Authorization");
  if (h.size() > 7 && (h.compare(0, 7, "Bearer ") == 0 || h.compare(0, 7, "bearer ") == 0)) return h.substr(7);
  return {};
}

bool loopbackPeer(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// The host part of a Host header is a loopback name: a page elsewhere cannot reach the knobs by
// rebinding its own name to 127.0.0.1.
bool loopbackHost(std::string host) {
  if (host.starts_with("["))
    host = host.substr(0, host.find(']') + 1);
  else if (auto colon = host.rfind(':'); colon != std::string::npos)
    host = host.substr(0, colon);
  if (host == "localhost" || host == "[::1]" || host.ends_with(".localhost")) return true;
  // Only a numeric address in 127.0.0.0/8: a name such as 127.example.com could point anywhere.
  in_addr addr{};
  return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

struct ByteRange {
  int64_t start = 0, length = 0;
};
enum class RangeAnswer { whole, part, unsatisfiable };

// The single range of a "Range: bytes=..." header against a content of `size` bytes. Several
// ranges are answered with the whole content, which the standard allows.
RangeAnswer parseRange(const std::string& header, int64_t size, ByteRange& out) {
  out = {0, size};
  if (header.empty() || !header.starts_with("bytes=") || header.find(',') != std::string::npos)
    return RangeAnswer::whole;
  std::string spec = header.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string::npos) return RangeAnswer::whole;
  auto number = [](const std::string& s, int64_t& v) {
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    v = std::stoll(s);
    return true;
  };
  std::string first = spec.substr(0, dash), last = spec.substr(dash + 1);
  int64_t a = 0, b = 0;
  if (first.empty()) {  // the last N bytes
    if (!number(last, b)) return RangeAnswer::whole;
    if (b == 0 || size == 0) return RangeAnswer::unsatisfiable;
    out = {size - std::min(b, size), std::min(b, size)};
    return RangeAnswer::part;
  }
  if (!number(first, a)) return RangeAnswer::whole;
  if (!last.empty()) {
    if (!number(last, b) || b < a) return RangeAnswer::whole;
  } else {
    b = size - 1;
  }
  if (a >= size) return RangeAnswer::unsatisfiable;
  b = std::min(b, size - 1);
  out = {a, b - a + 1};
  return RangeAnswer::part;
}

// Several ranges of a "Range: bytes=A-B,C-D,..." header, in the header's order, each as the
// single-range rule reads it; unsatisfiable ones are left out. None when the header is not a list
// of ranges this reads (then the whole content is answered) or holds more than kMaxRanges.
constexpr size_t kMaxRanges = 1000;
std::optional<std::vector<ByteRange>> parseRanges(const std::string& header, int64_t size) {
  if (!header.starts_with("bytes=") || header.find(',') == std::string::npos) return std::nullopt;
  std::vector<ByteRange> out;
  size_t at = 6, count = 0;
  while (at <= header.size()) {
    size_t comma = header.find(',', at);
    std::string spec = header.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    spec.erase(0, spec.find_first_not_of(' '));
    spec.erase(spec.find_last_not_of(' ') + 1);
    if (++count > kMaxRanges) return std::nullopt;
    ByteRange r;
    RangeAnswer kind = parseRange("bytes=" + spec, size, r);
    if (kind == RangeAnswer::whole) return std::nullopt;
    if (kind == RangeAnswer::part) out.push_back(r);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// One piece of a multipart/byteranges body: a part's heading, or a range of the file.
struct BodyPiece {
  std::string text;
  ByteRange range;
  [[nodiscard]] int64_t length() const { return text.empty() ? range.length : static_cast<int64_t>(text.size()); }
};

std::vector<BodyPiece> multipartPieces(const std::vector<ByteRange>& ranges, int64_t size,
                                       const std::string& boundary) {
  std::vector<BodyPiece> pieces;
  for (const ByteRange& r : ranges) {
    pieces.push_back({"\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
                          std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
                          std::to_string(size) + "\r\n\r\n",
                      {}});
    pieces.push_back({"", r});
  }
  pieces.push_back({"\r\n--" + boundary + "--\r\n", {}});
  return pieces;
}

// The log entry of the request this worker thread is answering: cpp-httplib answers a request,
// from its screening to its last body byte, on one thread.
thread_local uint64_t tCurrentRequest = 0;

// An open release file and how to answer it, shared by the content provider's calls.
struct FileBody {
  UniqueFd fd;
  std::vector<char> buf = std::vector<char>(kChunk);
  ByteRange range;
  std::vector<BodyPiece> pieces;  // a multipart answer: its pieces in order, else empty
  std::optional<FileFault> fault;
  std::chrono::milliseconds stall{};
  uint64_t startEpoch = 0;  // a stall ends early when the service stops or goes offline
};

enum class Method { get, post, del };

void addRoute(httplib::Server& s, Method method, const char* pattern, httplib::Server::Handler handler) {
  switch (method) {
    case Method::get:
      s.Get(pattern, std::move(handler));
      return;
    case Method::post:
      s.Post(pattern, std::move(handler));
      return;
    case Method::del:
      s.Delete(pattern, std::move(handler));
      return;
  }
}

// The library's own refusals (no route, a request it cannot parse) in the service's JSON form.
httplib::Server::HandlerResponse answerLibraryError(const Request&, Response& res) {
  if (!res.body.empty() || res.status == 416) return httplib::Server::HandlerResponse::Unhandled;
  if (res.status == 404)
    answerJson(res, 404, Json{{"error", "not_found"}});
  else if (res.status == 400)
    answerJson(res, 400, Json{{"error", "bad_request"}});
  else
    return httplib::Server::HandlerResponse::Unhandled;
  return httplib::Server::HandlerResponse::Handled;
}

void answerException(const Request& req, Response& res, std::exception_ptr ep) {
  std::string what = "excepción";
  try {
    if (ep) std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logf("devservice: %s %s: %s", req.method.c_str(), req.path.c_str(), what.c_str());
  answerJson(res, 500, Json{{"error", "server"}});
}

// A public address: "http://" or "https://", a host, and nothing after an optional path, so that
// the addresses built on it stay addresses.
bool validPublicBase(const std::string& address) {
  auto scheme = address.find("://");
  if (scheme == std::string::npos || (address.substr(0, scheme) != "http" && address.substr(0, scheme) != "https"))
    return false;
  const size_t host = scheme + 3;
  return host < address.size() && address[host] != '/' && address[host] != ':' &&
         address.find_first_of("?# ", host) == std::string::npos;
}

// The address with another host; its scheme, port and path stay.
std::string withHost(const std::string& address, const std::string& host) {
  const size_t start = address.find("://") + 3;
  const size_t end = std::min(address.find('/', start), address.size());
  const size_t bracket = address.rfind(']', end);
  size_t colon = address.rfind(':', end - 1);
  if (colon < start || (bracket != std::string::npos && bracket > start && colon < bracket)) colon = end;
  return address.substr(0, start) + host + address.substr(colon);
}

}  // namespace

std::optional<FileFault> fileFaultNamed(std::string_view name) {
  static const std::pair<const char*, FileFault> names[] = {
      {"drop", FileFault::drop},     {"wrong-bytes", FileFault::wrongBytes}, {"extra-bytes", FileFault::extraBytes},
      {"500", FileFault::status500}, {"401", FileFault::status401},          {"ignore-range", FileFault::ignoreRange},
      {"stall", FileFault::stall},   {"404", FileFault::status404}};
  for (const auto& [n, f] : names)
    if (name == n) return f;
  return std::nullopt;
}

const char* fileFaultName(FileFault fault) {
  switch (fault) {
    case FileFault::drop:
      return "drop";
    case FileFault::wrongBytes:
      return "wrong-bytes";
    case FileFault::extraBytes:
      return "extra-bytes";
    case FileFault::status500:
      return "500";
    case FileFault::status401:
      return "401";
    case FileFault::ignoreRange:
      return "ignore-range";
    case FileFault::stall:
      return "stall";
    case FileFault::status404:
      return "404";
  }
  return "";
}

struct DevService::Impl {
  DevServiceOptions options;
  std::unique_ptr<Store> store;
  std::string host;
  int port = 0;
  std::string base;        // where the service listens
  std::string publicBase;  // where clients reach it: the start of every address handed out
  std::string filesBase;   // the start of release file addresses

  // Listening: replaced as a whole when going offline and online again.
  std::mutex listenMu;
  std::unique_ptr<httplib::Server> http;
  std::jthread listener;  // joined by stopListening before the server it runs goes
  bool isOffline = false;
  bool running = false;  // between start and stop

  // Ends a timed offline spell (POST /dev/offline): going offline stops the very server that
  // answers the knob, so a thread of its own does it.
  std::jthread controller;
  std::mutex ctlMu;
  std::condition_variable_any ctlWake;
  std::optional<std::chrono::steady_clock::time_point> offlineUntil;

  // Wakes stalled answers when the service stops or goes offline.
  std::mutex wakeMu;
  std::condition_variable wake;
  std::atomic<uint64_t> epoch{0};

  std::mutex mu;  // guards the fields below
  int faultCount = 0;
  FileFault fault = FileFault::drop;
  int indexFaultCount = 0;
  FileFault indexFault = FileFault::drop;
  std::chrono::milliseconds indexStallFor{30'000};
  bool chunkIndexes = true;  // manifests name the indexes
  uint64_t logged = 0;       // requests logged since the start: the last entry's number
  std::chrono::milliseconds stallFor{30'000};
  std::deque<RequestRecord> log;

  // The last manifest answer of each release: a 100,000-file manifest is tens of megabytes of
  // text, and downloads fetch it again whenever an address expired.
  struct ManifestText {
    std::shared_ptr<const ReleaseRecord> release;
    std::string key;
    bool chunks = false;
    std::shared_ptr<const std::string> text;
  };
  std::mutex manifestMu;
  std::map<std::string, ManifestText> manifests;
  std::shared_ptr<const std::string> manifestText(const std::string& id, std::shared_ptr<const ReleaseRecord> r);
  // Only contents of the indexes' size are looked for: a manifest of 100,000 small files costs no
  // look-up per file.
  bool hasChunkIndex(const File& f) const {
    if (!f.Link.empty() || f.Size < kDefaultChunksMinSize) return false;
    auto path = store->chunkIndexPath(f.SHA256);
    std::error_code ec;
    return path && fs::is_regular_file(*path, ec);
  }

  // bind() makes the server and takes the port; serve() starts answering on it. listen() is both.
  Status bind();
  void serve();
  Status listen() {
    if (auto st = bind(); !st) return st;
    serve();
    return {};
  }
  void stopListening();
  Status setOffline(bool offline);
  void control(std::stop_token stop);
  void routes(httplib::Server& s);
  std::optional<FileFault> takeFault(std::chrono::milliseconds& stall, bool index);
  // Adds to the body bytes of the log entry `request`, when the log still holds it.
  void countBytes(uint64_t request, int64_t bytes);

  std::string absolute(const std::string& address) const {
    return address.starts_with("/") ? publicBase + address : address;
  }
  std::string fileUrl(const std::string& digest) const {
    return filesBase + "/files/" + digest + "?k=" + store->linkKey();
  }
  std::string chunkIndexUrl(const std::string& digest) const { return fileUrl(chunkIndexName(digest)); }

  Result<AccountRecord> signedIn(const Request& req) { return store->authenticate(bearer(req)); }

  Result<Manifest> publish(const std::string& id, const Publication& p);

  // --- routes: one group per subject, each with its test knobs (under /dev/, loopback only)
  using Handler = void (Impl::*)(const Request&, Response&);
  // A knob reads a JSON object (an empty body reads as {}) and answers JSON.
  using Knob = Result<Json> (Impl::*)(const Request&, const Json&);
  void on(httplib::Server& s, Method method, const char* pattern, Handler handler);
  void knob(httplib::Server& s, Method method, const char* pattern, Knob handler);

  void screenRequests(httplib::Server& s);
  httplib::Server::HandlerResponse screen(const Request& req, Response& res);

  void sessionRoutes(httplib::Server& s);
  void login(const Request& req, Response& res);
  void me(const Request& req, Response& res);
  void logout(const Request& req, Response& res);
  Result<Json> banKnob(const Request& req, const Json& body);
  Result<Json> unlockKnob(const Request& req, const Json& body);

  void catalogueRoutes(httplib::Server& s);
  void games(const Request& req, Response& res);
  Result<Json> ownershipKnob(const Request& req, const Json& body);

  void gameServerRoutes(httplib::Server& s);
  void servers(const Request& req, Response& res);
  Result<Json> serverStateKnob(const Request& req, const Json& body);

  void releaseRoutes(httplib::Server& s);
  void manifest(const Request& req, Response& res);
  Result<Json> publishGameKnob(const Request& req, const Json& body);
  Result<Json> publishLauncherKnob(const Request& req, const Json& body);
  Result<Json> publishFromBody(const std::string& id, const Json& body);

  void releaseFileRoutes(httplib::Server& s);
  void file(const Request& req, Response& res);
  void answerRanges(Response& res, const std::shared_ptr<FileBody>& body, const std::vector<ByteRange>& ranges,
                    int64_t size);
  bool sendBody(FileBody& body, size_t offset, size_t length, httplib::DataSink& sink);
  bool sendPieces(FileBody& body, size_t offset, size_t length, httplib::DataSink& sink);
  bool sendCounted(const char* data, size_t size, httplib::DataSink& sink);
  Result<Json> expireLinksKnob(const Request& req, const Json& body);
  Result<Json> setFaultsKnob(const Request& req, const Json& body);
  Result<Json> clearFaultsKnob(const Request& req, const Json& body);
  Result<Json> chunkIndexesKnob(const Request& req, const Json& body);

  void ticketRoutes(httplib::Server& s);
  void ticket(const Request& req, Response& res);
  Result<Json> checkTicketKnob(const Request& req, const Json& body);

  void artAndPageRoutes(httplib::Server& s);
  void art(const Request& req, Response& res);
  void page(const Request& req, Response& res);

  void serviceKnobs(httplib::Server& s);
  Result<Json> offlineKnob(const Request& req, const Json& body);
  Result<Json> requestLogKnob(const Request& req, const Json& body);
  Result<Json> clearRequestLogKnob(const Request& req, const Json& body);
};

// --- listening

Status DevService::Impl::bind() {
  auto srv = std::make_unique<httplib::Server>();
  routes(*srv);
  // Keep-alive connections hold a worker each; the launcher alone keeps up to 8 idle ones.
  srv->new_task_queue = [] { return new httplib::ThreadPool(48); };
  srv->set_payload_max_length(4 << 20);
  srv->set_write_timeout(60, 0);
  // An idle keep-alive connection holds its worker, and stopping (or going offline) waits for
  // the workers: a short wait keeps both quick. Clients reconnect on loopback at no cost.
  srv->set_keep_alive_timeout(1);
  // A file host answers many requests on one connection (nginx: 1,000 by default); the library's
  // default of 5 made every client open a connection per five small files.
  srv->set_keep_alive_max_count(1000);
  // Small answers on a kept connection would otherwise wait ~40 ms each for the client's delayed
  // acknowledgement (Nagle); a release of 20,000 small files then takes minutes instead of seconds.
  srv->set_tcp_nodelay(true);
  if (port == 0) {
    port = srv->bind_to_any_port(host);
    if (port <= 0) {
      port = 0;
      return fail(Error(ErrorKind::other, "no se puede escuchar en " + host));
    }
  } else if (!srv->bind_to_port(host, port)) {
    return fail(Error(ErrorKind::other, "no se puede escuchar en " + host + ":" + std::to_string(port)));
  }
  http = std::move(srv);
  return {};
}

void DevService::Impl::serve() {
  httplib::Server* raw = http.get();
  listener = std::jthread([raw] { raw->listen_after_bind(); });
  // stop() only works once the accept loop runs; wait for it so that a quick stop cannot hang.
  for (int i = 0; i < 5000 && !raw->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DevService::Impl::stopListening() {
  if (!http) return;
  epoch++;
  { std::lock_guard lock(wakeMu); }
  wake.notify_all();
  http->stop();
  if (listener.joinable()) listener.join();
  http.reset();
}

DevService::DevService() : impl_(std::make_unique<Impl>()) {}

DevService::~DevService() {
  stop();
}

Status DevService::start(const DevServiceOptions& options) {
  Impl& d = *impl_;
  std::lock_guard lock(d.listenMu);
  if (d.running) return fail(Error(ErrorKind::other, "el servicio ya está en marcha"));
  d.options = options;
  auto colon = options.listen.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return fail(Error(ErrorKind::other, "dirección de escucha no válida (HOST:PUERTO): " + options.listen));
  d.host = options.listen.substr(0, colon);
  if (d.host.starts_with("[") && d.host.ends_with("]")) d.host = d.host.substr(1, d.host.size() - 2);
  const std::string portText = options.listen.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), ::isdigit) ||
      std::stoi(portText) > 65535)
    return fail(Error(ErrorKind::other, "puerto no válido: " + portText));
  d.port = std::stoi(portText);
  if (options.dataDir.empty()) return fail(Error(ErrorKind::other, "falta la carpeta de datos"));
  std::string publicBase = options.publicBase;
  while (publicBase.ends_with("/")) publicBase.pop_back();
  if (!publicBase.empty() && !validPublicBase(publicBase))
    return fail(Error(ErrorKind::other, "dirección pública no válida (http:// o https://): " + options.publicBase));

  d.store = std::make_unique<Store>(options.dataDir, options.keyFile.empty() ? defaultDevKey() : options.keyFile);
  if (auto st = d.store->open(); !st) return st;
  // The addresses the answers carry are set before the first request can be answered: a client
  // that finds the port as soon as it is bound (a reused one) must not read them half-written.
  if (auto st = d.bind(); !st) return st;

  std::string shown = d.host;
  if (shown == "0.0.0.0" || shown.empty())
    shown = "127.0.0.1";
  else if (shown == "::")
    shown = "[::1]";
  else if (shown.find(':') != std::string::npos)
    shown = "[" + shown + "]";
  d.base = "http://" + shown + ":" + std::to_string(d.port);
  d.publicBase = publicBase.empty() ? d.base : publicBase;
  d.filesBase = options.filesHost.empty() ? d.publicBase : withHost(d.publicBase, options.filesHost);
  d.isOffline = false;
  d.serve();
  d.running = true;
  d.controller = std::jthread([&d](std::stop_token stop) { d.control(stop); });
  return {};
}

void DevService::stop() {
  Impl& d = *impl_;
  d.controller = std::jthread();  // asks the controller to stop and joins it
  std::lock_guard lock(d.listenMu);
  d.stopListening();
  d.isOffline = false;
  d.running = false;
}

std::string DevService::baseUrl() const {
  return impl_->base;
}
std::string DevService::publicBaseUrl() const {
  return impl_->publicBase;
}
std::string DevService::filesBaseUrl() const {
  return impl_->filesBase;
}
int DevService::port() const {
  return impl_->port;
}
fs::path DevService::dataDir() const {
  return impl_->store ? impl_->store->dir() : fs::path();
}
std::string DevService::fileUrl(const std::string& sha256) const {
  return impl_->store ? impl_->fileUrl(sha256) : std::string();
}

Status DevService::Impl::setOffline(bool offline) {
  std::lock_guard lock(listenMu);
  if (!running) return fail(notStarted());
  if (offline == isOffline) return {};
  if (offline) {
    stopListening();
    isOffline = true;
    return {};
  }
  if (auto st = listen(); !st) return st;
  isOffline = false;
  return {};
}

void DevService::Impl::control(std::stop_token stop) {
  std::unique_lock lock(ctlMu);
  while (!stop.stop_requested()) {
    if (!offlineUntil) {
      ctlWake.wait(lock, stop, [&] { return offlineUntil.has_value(); });
      continue;
    }
    auto until = *offlineUntil;
    lock.unlock();
    if (auto st = setOffline(true); !st) logf("devservice: %s", st.error().message().c_str());
    lock.lock();
    if (ctlWake.wait_until(lock, stop, until, [&] { return offlineUntil != until; })) continue;
    if (stop.stop_requested()) break;
    offlineUntil.reset();
    lock.unlock();
    if (auto st = setOffline(false); !st) logf("devservice: %s", st.error().message().c_str());
    lock.lock();
  }
}

Status DevService::setOffline(bool offline) {
  {
    std::lock_guard lock(impl_->ctlMu);
    impl_->offlineUntil.reset();  // a direct call ends a timed spell
  }
  impl_->ctlWake.notify_all();
  return impl_->setOffline(offline);
}

bool DevService::offline() const {
  std::lock_guard lock(impl_->listenMu);
  return impl_->isOffline;
}

// --- knobs

Status DevService::setServerState(const std::string& game, const std::string& state) {
  if (!impl_->store) return fail(notStarted());
  return impl_->store->setServerState(game, state);
}
Status DevService::setOwned(const std::string& email, const std::string& game, bool owned) {
  if (!impl_->store) return fail(notStarted());
  return impl_->store->setOwned(email, game, owned);
}
Status DevService::setBanned(const std::string& email, bool banned) {
  if (!impl_->store) return fail(notStarted());
  return impl_->store->setBanned(email, banned);
}
void DevService::unlockSignIn(const std::string& email) {
  if (impl_->store) impl_->store->unlock(email);
}
void DevService::expireLinks() {
  if (impl_->store) impl_->store->expireLinks();
}
std::optional<Account> DevService::checkTicket(const std::string& ticket) {
  if (!impl_->store) return std::nullopt;
  return impl_->store->redeemTicket(ticket);
}

Result<Manifest> DevService::Impl::publish(const std::string& id, const Publication& p) {
  if (!store) return fail(notStarted());
  if (!validVersion(p.version))
    return fail(Error::wrap("versión no válida: " + p.version, Error::serverAnswer(400, "bad_request")));
  PublishInfo info{p.version, p.notes, p.launch, p.required};
  if (!p.folder.empty()) return store->publish(id, p.folder, info);

  // No folder: the generated sample release of that version.
  std::string name = id;
  if (id != kLauncherId) {
    auto g = store->game(id);
    if (!validID(id)) return fail(Error::serverAnswer(400, "bad_id"));
    if (!g) return fail(Error::serverAnswer(404, "not_found"));
    name = g->Name;
  }
  fs::path work = store->dir() / (".tmp-publish-" + randomHex(4));
  Status written =
      id == kLauncherId ? writeSampleLauncher(work, p.version) : writeSampleRelease(work, id, name, p.version);
  Result<Manifest> result = fail(Error(ErrorKind::other, ""));
  if (written) {
    if (info.launch.empty()) info.launch = id == kLauncherId ? std::string(kLauncherId) : sampleLaunch(id);
    result = store->publish(id, work, info);
  } else {
    result = fail(written.error());
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return result;
}

Result<Manifest> DevService::publishGame(const std::string& game, const Publication& publication) {
  if (game == kLauncherId) return fail(Error::serverAnswer(404, "not_found"));
  return impl_->publish(game, publication);
}

Result<Manifest> DevService::publishLauncher(const Publication& publication) {
  return impl_->publish(kLauncherId, publication);
}

void DevService::failFiles(int count, FileFault fault, std::chrono::milliseconds stall) {
  std::lock_guard lock(impl_->mu);
  impl_->faultCount = std::max(0, count);
  impl_->fault = fault;
  impl_->stallFor = stall;
}

void DevService::failChunkIndexes(int count, FileFault fault, std::chrono::milliseconds stall) {
  std::lock_guard lock(impl_->mu);
  impl_->indexFaultCount = std::max(0, count);
  impl_->indexFault = fault;
  impl_->indexStallFor = stall;
}

void DevService::serveChunkIndexes(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->chunkIndexes = on;
}

std::optional<FileFault> DevService::Impl::takeFault(std::chrono::milliseconds& stall, bool index) {
  std::lock_guard lock(mu);
  int& count = index ? indexFaultCount : faultCount;
  if (count <= 0) return std::nullopt;
  count--;
  stall = index ? indexStallFor : stallFor;
  return index ? indexFault : fault;
}

void DevService::Impl::countBytes(uint64_t request, int64_t bytes) {
  std::lock_guard lock(mu);
  if (request == 0 || request > logged || logged - request >= log.size()) return;
  log[log.size() - 1 - (logged - request)].bytes += bytes;
}

std::string DevService::chunkIndexUrl(const std::string& sha256) const {
  return impl_->store ? impl_->chunkIndexUrl(sha256) : std::string();
}

std::vector<RequestRecord> DevService::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

void DevService::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

// --- the API

void DevService::Impl::login(const Request& req, Response& res) {
  auto body = bodyObject(req);
  if (!body) return answerError(res, body.error());
  std::string email, password;
  if (auto st = member(*body, "email", email); !st) return answerError(res, st.error());
  if (auto st = member(*body, "password", password); !st) return answerError(res, st.error());
  auto signIn = store->login(email, password);
  if (!signIn) return answerError(res, signIn.error());
  answerJson(res, 200, Json{{"account", toJson(signIn->account)}, {"token", signIn->token}});
}

void DevService::Impl::games(const Request& req, Response& res) {
  auto who = signedIn(req);
  if (!who) return answerError(res, who.error());
  if (!req.has_param("platform") || req.get_param_value("platform").empty())
    return answerCode(res, 400, "bad_request", "falta platform");
  const bool windows = req.get_param_value("platform") == kPlatform;
  Json list = Json::array();
  for (const GameRecord& g : store->games()) {
    Game out;
    out.ID = g.ID;
    out.Name = g.Name;
    out.Tagline = g.Tagline;
    out.Site = absolute(g.Site);
    for (const char* file : {"cover.webp", "icon.webp", "logo.svg", "mark.svg"}) {
      std::string key(file);
      out.Art[key.substr(0, key.find('.'))] = publicBase + "/shared/games/" + g.ID + "/" + file;
    }
    out.Owned = std::find(g.Owners.begin(), g.Owners.end(), who->Email) != g.Owners.end();
    out.Price = g.Price;
    out.Store = absolute(g.Store);
    out.Notes = g.Notes;
    out.Server = g.Server;
    if (auto r = windows ? store->release(g.ID) : nullptr)
      out.Rel = Release{r->Man.Version, r->Man.Size, r->Man.Notes, r->Published};
    list.push_back(toJson(out));
  }
  Json launcher = nullptr;
  if (auto r = windows ? store->release(kLauncherId) : nullptr)
    launcher = toJson(SelfRelease{r->Man.Version, r->Man.Size, r->Man.Notes, r->Required});
  answerJson(res, 200, Json{{"games", list}, {"launcher", launcher}});
}

void DevService::Impl::manifest(const Request& req, Response& res) {
  const std::string id = req.matches[1], platform = req.matches[2];
  // The launcher's own release is public, as its download page is; games need a session.
  std::optional<AccountRecord> who;
  if (id != kLauncherId) {
    auto a = signedIn(req);
    if (!a) return answerError(res, a.error());
    who = *a;
    if (!validID(id)) return answerCode(res, 400, "bad_id");
    auto g = store->game(id);
    if (!g) return answerCode(res, 404, "not_found");
    if (std::find(g->Owners.begin(), g->Owners.end(), who->Email) == g->Owners.end())
      return answerCode(res, 403, "not_owned");
  }
  auto r = platform == kPlatform ? store->release(id) : nullptr;
  if (!r) return answerCode(res, 404, "not_found");
  auto text = manifestText(id, r);
  res.status = 200;
  res.set_content(*text, "application/json; charset=utf-8");
}

std::shared_ptr<const std::string> DevService::Impl::manifestText(const std::string& id,
                                                                  std::shared_ptr<const ReleaseRecord> r) {
  const std::string key = store->linkKey();
  bool chunks = false;
  {
    std::lock_guard lock(mu);
    chunks = chunkIndexes;
  }
  {
    std::lock_guard lock(manifestMu);
    auto it = manifests.find(id);
    if (it != manifests.end() && it->second.release == r && it->second.key == key && it->second.chunks == chunks)
      return it->second.text;
  }
  // Written by hand in the record's member order: building a JSON tree of every file first
  // costs seconds for the largest releases.
  const Manifest& m = r->Man;
  auto str = [](const std::string& v) { return dumpJson(Json(v)); };
  auto text = std::make_shared<std::string>();
  text->reserve(256 + m.Files.size() * 260);
  *text += "{\"game\":" + str(m.GameID) + ",\"platform\":" + str(m.Platform) + ",\"version\":" + str(m.Version) +
           ",\"launch\":" + str(m.Launch) + ",\"notes\":" + str(m.Notes) + ",\"size\":" + std::to_string(m.Size) +
           ",\"files\":[";
  const std::string urlPrefix = filesBase + "/files/", urlSuffix = "?k=" + key;
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const File& f = m.Files[i];
    if (i > 0) *text += ',';
    *text += "{\"path\":" + str(f.Path) + ",\"size\":" + std::to_string(f.Size) + ",\"sha256\":" + str(f.SHA256) +
             ",\"mode\":" + std::to_string(f.Mode) + ",\"link\":" + str(f.Link) +
             ",\"url\":" + (f.Link.empty() ? str(urlPrefix + f.SHA256 + urlSuffix) : std::string("\"\""));
    if (chunks && hasChunkIndex(f)) *text += ",\"chunks\":" + str(urlPrefix + chunkIndexName(f.SHA256) + urlSuffix);
    *text += "}";
  }
  *text += "],\"signature\":" + str(m.Signature) + "}";
  std::lock_guard lock(manifestMu);
  manifests[id] = ManifestText{std::move(r), key, chunks, text};
  return text;
}

// Several ranges as one multipart/byteranges answer (RFC 7233, 4.1): a part per range, each with
// its Content-Range; none satisfiable is 416.
void DevService::Impl::answerRanges(Response& res, const std::shared_ptr<FileBody>& body,
                                    const std::vector<ByteRange>& ranges, int64_t size) {
  if (ranges.empty()) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  const std::string boundary = "quorvane-" + randomHex(8);
  body->pieces = multipartPieces(ranges, size, boundary);
  int64_t total = 0;
  for (const BodyPiece& p : body->pieces) total += p.length();
  res.status = 206;
  res.set_content_provider(static_cast<size_t>(total), "multipart/byteranges; boundary=" + boundary,
                           [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sendPieces(*body, offset, length, sink);
                           });
}

// The next piece of a multipart answer: a heading, or a part of a range read from the file.
bool DevService::Impl::sendPieces(FileBody& body, size_t offset, size_t length, httplib::DataSink& sink) {
  auto at = static_cast<int64_t>(offset);
  for (const BodyPiece& p : body.pieces) {
    if (at >= p.length()) {
      at -= p.length();
      continue;
    }
    if (!p.text.empty()) return sendCounted(p.text.data() + at, p.text.size() - static_cast<size_t>(at), sink);
    size_t want = std::min({length, kChunk, static_cast<size_t>(p.range.length - at)});
    ssize_t n = ::pread(body.fd.get(), body.buf.data(), want, p.range.start + at);
    if (n <= 0) return false;
    return sendCounted(body.buf.data(), static_cast<size_t>(n), sink);
  }
  return false;
}

// Counted before they go: a client that has read an answer's last byte finds it in the log.
bool DevService::Impl::sendCounted(const char* data, size_t size, httplib::DataSink& sink) {
  countBytes(tCurrentRequest, static_cast<int64_t>(size));
  if (sink.write(data, size)) return true;
  countBytes(tCurrentRequest, -static_cast<int64_t>(size));
  return false;
}

void DevService::Impl::file(const Request& req, Response& res) {
  // cpp-httplib 0.11 answers ranges wrongly (206 with a whole content, 416 without
  // Content-Range): the ranges of release files are answered here, and the library must not
  // apply them a second time. The request object is not const where the library made it.
  const_cast<Request&>(req).ranges.clear();
  res.set_header("Accept-Ranges", "bytes");

  const std::string name = req.matches[1];
  const bool index = name.ends_with(".chunks");
  const std::string digest = index ? name.substr(0, name.size() - 7) : name;
  auto path = index ? store->chunkIndexPath(digest) : store->contentPath(digest);
  if (!path) return answerCode(res, 400, "bad_request", "resumen no válido");
  const std::string key = req.get_param_value("k");
  if (key.empty() || !sameSecret(key, store->linkKey())) return answerCode(res, 403, "expired");
  auto body = std::make_shared<FileBody>();
  body->fd.reset(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!body->fd.ok()) return answerCode(res, 404, "not_found");
  struct stat st {};
  if (::fstat(body->fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return answerCode(res, 404, "not_found");
  const int64_t size = st.st_size;

  body->fault = takeFault(body->stall, index);
  if (body->fault == FileFault::status500) return answerCode(res, 500, "server");
  if (body->fault == FileFault::status401) return answerCode(res, 401, "login");
  if (body->fault == FileFault::status404) return answerCode(res, 404, "not_found");
  if (options.multipartRanges && !body->fault) {
    if (auto ranges = parseRanges(req.get_header_value("Range"), size)) return answerRanges(res, body, *ranges, size);
  }

  RangeAnswer kind = parseRange(body->fault == FileFault::ignoreRange ? std::string() : req.get_header_value("Range"),
                                size, body->range);
  if (kind == RangeAnswer::unsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  const ByteRange& range = body->range;
  res.status = kind == RangeAnswer::part ? 206 : 200;
  if (kind == RangeAnswer::part)
    res.set_header("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                        std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));

  const int64_t declared =
      range.length + (body->fault == FileFault::extraBytes ? static_cast<int64_t>(kExtraBytes) : 0);
  if (declared == 0 && body->fault != FileFault::stall) {
    // A provider of length 0 would make the library send neither a length nor an end.
    res.set_content("", "application/octet-stream");
    return;
  }
  body->startEpoch = epoch.load();
  res.set_content_provider(static_cast<size_t>(declared), "application/octet-stream",
                           [this, body](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sendBody(*body, offset, length, sink);
                           });
}

// One call of the content provider: the next piece of the range, spoilt as the fault says.
bool DevService::Impl::sendBody(FileBody& body, size_t offset, size_t length, httplib::DataSink& sink) {
  const auto off = static_cast<int64_t>(offset);
  const ByteRange& range = body.range;
  if (body.fault == FileFault::stall) {
    std::unique_lock lock(wakeMu);
    wake.wait_for(lock, body.stall, [&] { return epoch.load() != body.startEpoch; });
    return false;  // closes the connection without a byte of the body
  }
  if (body.fault == FileFault::drop && off >= range.length / 2) return false;
  if (off >= range.length) {  // only extraBytes promised more than the range
    if (body.fault != FileFault::extraBytes) return false;
    std::string extra(std::min(length, kExtraBytes), 'x');
    return sendCounted(extra.data(), extra.size(), sink);
  }
  size_t want = std::min({length, kChunk, static_cast<size_t>(range.length - off)});
  if (body.fault == FileFault::drop) want = std::min(want, static_cast<size_t>(range.length / 2 - off));
  ssize_t n = ::pread(body.fd.get(), body.buf.data(), want, range.start + off);
  if (n <= 0) return false;
  if (body.fault == FileFault::wrongBytes)
    for (ssize_t i = 0; i < n; ++i) body.buf[i] = static_cast<char>(~body.buf[i]);
  return sendCounted(body.buf.data(), static_cast<size_t>(n), sink);
}

void DevService::Impl::art(const Request& req, Response& res) {
  const std::string id = req.matches[1], name = req.matches[2];
  auto path = store->artPath(id, name);
  if (!path) return answerCode(res, 404, "not_found");
  auto bytes = readWhole(*path);
  if (!bytes) return answerCode(res, 404, "not_found");
  res.status = 200;
  res.set_content(*bytes, artContentType(name));
}

// The service's web pages (sign-up, account, store, a game's site): a plain page each, so that the
// links the launcher opens in the browser lead somewhere while developing.
void DevService::Impl::page(const Request& req, Response& res) {
  res.set_content(
      "<!doctype html><meta charset=\"utf-8\"><title>Quorvane</title>"
      "<p>Página del servicio de desarrollo: " +
          htmlEscape(req.path) + "</p>\n",
      "text/html; charset=utf-8");
}

void DevService::Impl::me(const Request& req, Response& res) {
  auto who = signedIn(req);
  if (!who) return answerError(res, who.error());
  answerJson(res, 200, Json{{"account", toJson(Account{who->ID, who->Name, who->Email, who->Role})}});
}

void DevService::Impl::logout(const Request& req, Response& res) {
  if (auto st = store->logout(bearer(req)); !st) return answerError(res, st.error());
  answerJson(res, 200, Json::object());
}

void DevService::Impl::servers(const Request& req, Response& res) {
  auto who = signedIn(req);
  if (!who) return answerError(res, who.error());
  Json servers = Json::object();
  for (const GameRecord& g : store->games())
    if (!g.Server.empty()) servers[g.ID] = g.Server;
  answerJson(res, 200, Json{{"servers", servers}});
}

void DevService::Impl::ticket(const Request& req, Response& res) {
  auto who = signedIn(req);
  if (!who) return answerError(res, who.error());
  answerJson(res, 200, Json{{"ticket", store->issueTicket(who->ID)}});
}

// --- the test knobs

Result<Json> DevService::Impl::banKnob(const Request&, const Json& body) {
  std::string email;
  bool banned = true;
  for (auto st : {member(body, "email", email), member(body, "banned", banned)})
    if (!st) return fail(st.error());
  if (auto st = store->setBanned(email, banned); !st) return fail(st.error());
  return Json{{"email", normalizeEmail(email)}, {"banned", banned}};
}

Result<Json> DevService::Impl::unlockKnob(const Request&, const Json& body) {
  std::string email;
  if (auto st = member(body, "email", email); !st) return fail(st.error());
  store->unlock(email);
  return Json{{"email", normalizeEmail(email)}};
}

Result<Json> DevService::Impl::ownershipKnob(const Request&, const Json& body) {
  std::string email, game;
  bool owned = true;
  for (auto st : {member(body, "email", email), member(body, "game", game), member(body, "owned", owned)})
    if (!st) return fail(st.error());
  if (auto st = store->setOwned(email, game, owned); !st) return fail(st.error());
  return Json{{"email", normalizeEmail(email)}, {"game", game}, {"owned", owned}};
}

Result<Json> DevService::Impl::serverStateKnob(const Request& req, const Json& body) {
  std::string state;
  if (auto st = member(body, "state", state); !st) return fail(st.error());
  if (auto st = store->setServerState(req.matches[1].str(), state); !st) return fail(st.error());
  return Json{{"game", req.matches[1].str()}, {"state", state}};
}

Result<Json> DevService::Impl::publishGameKnob(const Request& req, const Json& body) {
  if (req.matches[1].str() == kLauncherId) return fail(Error::serverAnswer(404, "not_found"));
  return publishFromBody(req.matches[1].str(), body);
}

Result<Json> DevService::Impl::publishLauncherKnob(const Request&, const Json& body) {
  return publishFromBody(kLauncherId, body);
}

Result<Json> DevService::Impl::publishFromBody(const std::string& id, const Json& body) {
  Publication p;
  std::string folder;
  for (auto st : {member(body, "version", p.version), member(body, "notes", p.notes), member(body, "folder", folder),
                  member(body, "launch", p.launch), member(body, "required", p.required)})
    if (!st) return fail(st.error());
  // A relative folder would be taken from wherever the service happened to start.
  if (!folder.empty() && fs::path(folder).is_relative())
    return fail(Error::wrap("folder debe ser una ruta absoluta", Error::serverAnswer(400, "bad_request")));
  p.folder = folder;
  if (id != kLauncherId) p.required.clear();
  auto m = publish(id, p);
  if (!m) return fail(m.error());
  return toJson(*m);
}

Result<Json> DevService::Impl::expireLinksKnob(const Request&, const Json&) {
  store->expireLinks();
  return Json::object();
}

Result<Json> DevService::Impl::setFaultsKnob(const Request&, const Json& body) {
  std::string kind, target = "files";
  int64_t count = 1, stallMs = 30'000;
  for (auto st : {member(body, "kind", kind), member(body, "count", count), member(body, "stallMs", stallMs),
                  member(body, "target", target)})
    if (!st) return fail(st.error());
  auto named = fileFaultNamed(kind);
  if (!named || count < 0 || stallMs < 0)
    return fail(Error::wrap("kind: drop, wrong-bytes, extra-bytes, 500, 401, 404, ignore-range o stall",
                            Error::serverAnswer(400, "bad_request")));
  if (target != "files" && target != "chunks")
    return fail(Error::wrap("target: files o chunks", Error::serverAnswer(400, "bad_request")));
  const int n = static_cast<int>(std::min<int64_t>(count, 1'000'000));
  std::lock_guard lock(mu);
  (target == "chunks" ? indexFaultCount : faultCount) = n;
  (target == "chunks" ? indexFault : fault) = *named;
  (target == "chunks" ? indexStallFor : stallFor) = std::chrono::milliseconds(stallMs);
  if (target == "chunks") return Json{{"kind", kind}, {"count", n}, {"target", target}};
  return Json{{"kind", kind}, {"count", n}};
}

Result<Json> DevService::Impl::clearFaultsKnob(const Request&, const Json&) {
  std::lock_guard lock(mu);
  faultCount = 0;
  indexFaultCount = 0;
  return Json::object();
}

Result<Json> DevService::Impl::chunkIndexesKnob(const Request&, const Json& body) {
  bool serve = true;
  if (auto st = member(body, "serve", serve); !st) return fail(st.error());
  std::lock_guard lock(mu);
  chunkIndexes = serve;
  return Json{{"serve", serve}};
}

Result<Json> DevService::Impl::checkTicketKnob(const Request&, const Json& body) {
  std::string ticket;
  if (auto st = member(body, "ticket", ticket); !st) return fail(st.error());
  auto account = store->redeemTicket(ticket);
  if (!account) return fail(Error::serverAnswer(404, "not_found"));
  return Json{{"account", toJson(*account)}};
}

Result<Json> DevService::Impl::offlineKnob(const Request&, const Json& body) {
  int64_t ms = 0;
  if (auto st = member(body, "ms", ms); !st) return fail(st.error());
  if (ms <= 0 || ms > 600'000) return fail(Error::wrap("ms: de 1 a 600000", Error::serverAnswer(400, "bad_request")));
  {
    std::lock_guard lock(ctlMu);
    offlineUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  }
  ctlWake.notify_all();
  return Json{{"offline", true}, {"ms", ms}};
}

Result<Json> DevService::Impl::requestLogKnob(const Request&, const Json&) {
  Json list = Json::array();
  std::lock_guard lock(mu);
  for (const auto& r : log)
    list.push_back(Json{{"method", r.method},
                        {"host", r.host},
                        {"path", r.path},
                        {"range", r.range},
                        {"authorization", r.authorization},
                        {"bytes", r.bytes}});
  return Json{{"requests", list}};
}

Result<Json> DevService::Impl::clearRequestLogKnob(const Request&, const Json&) {
  std::lock_guard lock(mu);
  log.clear();
  return Json::object();
}

// --- the route table

void DevService::Impl::on(httplib::Server& s, Method method, const char* pattern, Handler handler) {
  addRoute(s, method, pattern, [this, handler](const Request& req, Response& res) { (this->*handler)(req, res); });
}

void DevService::Impl::knob(httplib::Server& s, Method method, const char* pattern, Knob handler) {
  addRoute(s, method, pattern, [this, handler](const Request& req, Response& res) {
    auto body = bodyObject(req);
    if (!body) return answerError(res, body.error());
    auto out = (this->*handler)(req, *body);
    if (!out) return answerError(res, out.error());
    answerJson(res, 200, *out);
  });
}

// Every request is logged first; the knobs then answer only this machine.
httplib::Server::HandlerResponse DevService::Impl::screen(const Request& req, Response& res) {
  RequestRecord rec{req.method, req.get_header_value("Host"), req.path, req.get_header_value("Range"),
                    req.has_header("Authorization")};
  {
    std::lock_guard lock(mu);
    log.push_back(std::move(rec));
    if (log.size() > kMaxLog) log.pop_front();
    tCurrentRequest = ++logged;
  }
  if (req.path.starts_with("/dev/") &&
      (!loopbackPeer(req.remote_addr) || !loopbackHost(req.get_header_value("Host")))) {
    answerCode(res, 403, "forbidden", "los mandos de /dev/ solo atienden a este equipo");
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

void DevService::Impl::screenRequests(httplib::Server& s) {
  s.set_pre_routing_handler([this](const Request& req, Response& res) { return screen(req, res); });
  // Runs once the answer is settled, before it is written: a body held whole is counted here,
  // one made by a content provider as it goes out (sendCounted).
  s.set_post_routing_handler([this](const Request& req, Response& res) {
    if (req.method != "HEAD") countBytes(tCurrentRequest, static_cast<int64_t>(res.body.size()));
  });
  s.set_error_handler(httplib::Server::HandlerWithResponse(answerLibraryError));
  s.set_exception_handler(answerException);
}

void DevService::Impl::sessionRoutes(httplib::Server& s) {
  on(s, Method::post, "/api/auth/login", &Impl::login);
  on(s, Method::get, "/api/me", &Impl::me);
  on(s, Method::post, "/api/auth/logout", &Impl::logout);
  knob(s, Method::post, "/dev/ban", &Impl::banKnob);
  knob(s, Method::post, "/dev/unlock", &Impl::unlockKnob);
}

void DevService::Impl::catalogueRoutes(httplib::Server& s) {
  on(s, Method::get, "/api/launcher/games", &Impl::games);
  knob(s, Method::post, "/dev/ownership", &Impl::ownershipKnob);
}

void DevService::Impl::gameServerRoutes(httplib::Server& s) {
  on(s, Method::get, "/api/launcher/servers", &Impl::servers);
  knob(s, Method::post, R"(/dev/servers/([^/]+))", &Impl::serverStateKnob);
}

// The games' releases and the launcher's own.
void DevService::Impl::releaseRoutes(httplib::Server& s) {
  on(s, Method::get, R"(/api/launcher/games/([^/]+)/([^/]+))", &Impl::manifest);
  knob(s, Method::post, R"(/dev/games/([^/]+)/publish)", &Impl::publishGameKnob);
  knob(s, Method::post, "/dev/launcher/publish", &Impl::publishLauncherKnob);
}

void DevService::Impl::releaseFileRoutes(httplib::Server& s) {
  on(s, Method::get, R"(/files/([^/]+))", &Impl::file);
  knob(s, Method::post, "/dev/expire-links", &Impl::expireLinksKnob);
  knob(s, Method::post, "/dev/faults", &Impl::setFaultsKnob);
  knob(s, Method::del, "/dev/faults", &Impl::clearFaultsKnob);
  knob(s, Method::post, "/dev/chunks", &Impl::chunkIndexesKnob);
}

void DevService::Impl::ticketRoutes(httplib::Server& s) {
  on(s, Method::post, "/api/launcher/ticket", &Impl::ticket);
  knob(s, Method::post, "/dev/tickets/check", &Impl::checkTicketKnob);
}

void DevService::Impl::artAndPageRoutes(httplib::Server& s) {
  on(s, Method::get, R"(/shared/games/([^/]+)/([^/]+))", &Impl::art);
  on(s, Method::get, R"(/(es|en|juegos)(/.*)?)", &Impl::page);
}

// The service's own state: reachability and the request log.
void DevService::Impl::serviceKnobs(httplib::Server& s) {
  knob(s, Method::post, "/dev/offline", &Impl::offlineKnob);
  knob(s, Method::get, "/dev/requests", &Impl::requestLogKnob);
  knob(s, Method::del, "/dev/requests", &Impl::clearRequestLogKnob);
}

void DevService::Impl::routes(httplib::Server& s) {
  screenRequests(s);
  sessionRoutes(s);
  catalogueRoutes(s);
  gameServerRoutes(s);
  releaseRoutes(s);
  releaseFileRoutes(s);
  ticketRoutes(s);
  artAndPageRoutes(s);
  serviceKnobs(s);
}

}  // namespace quorvane
