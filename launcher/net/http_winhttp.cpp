// The HTTP client on the system's WinHTTP (Windows builds; Linux uses libcurl, http.cpp).
//
// WinHTTP runs in its asynchronous mode: every step (send, answer's head, a piece of the body)
// is started here and completed by the system's callback, which wakes the caller's thread
// through an event. The caller's thread waits in short slices and looks at its context between
// them; when the context ends or a time limit passes, that same thread closes the request handle
// and returns at once. Whatever the system may still touch after that (the buffer it reads into,
// the body it sends, the event) belongs to a state that the callback keeps alive until the
// handle's last notification, which can come much later: wine ends a pending read only when its
// connection does. In the synchronous mode a blocked call can only be ended by closing the handle
// from another thread, which would race the owner's next use of a handle value the system may
// already have handed out again.
//
// Redirects are followed here, not by WinHTTP: WinHTTP carries every added header, the bearer
// token included, to whatever host a redirect names, and it would resolve *.localhost names and
// apply proxies only for the first address. Each hop is a request of its own with the rules below.
#include "net/http.h"

#include "base/win32.h"
// base/win32.h first: it brings windows.h with the launcher's settings, and winhttp.h uses its types.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/http_status.h"
#include "net/http_common.h"

namespace quorvane::http {

namespace {

using Clock = std::chrono::steady_clock;
using detail::headerNamed;
using detail::Headers;
using detail::isDevHost;
using detail::lower;
using detail::originOf;
using detail::portOrDefault;
using detail::trim;

constexpr int kMaxRedirects = 10;
// The longest a waiting call sleeps before it looks at its context again.
constexpr DWORD kPollMs = 50;
// The largest piece asked of WinHTTP at once; callers read in 256 KiB pieces.
constexpr size_t kMaxPiece = 1024 * 1024;
// The TCP keep-alive period of every connection, as the libcurl form sets it: a probe after this
// long without traffic and again at this interval, so that a connection a router dropped while
// a download sat idle fails soon instead of at the end of the caller's limit.
constexpr ULONG kKeepAliveMs = 30'000;

// WINHTTP_OPTION_TCP_KEEPALIVE (Windows 10 2004 and later), which mingw's winhttp.h does not name;
// it takes the three values of SIO_KEEPALIVE_VALS (struct tcp_keepalive): on, the idle time before
// the first probe and the time between probes, in milliseconds.
constexpr DWORD kOptionTcpKeepAlive = 152;
struct TcpKeepAlive {
  ULONG on;
  ULONG idleMs;
  ULONG intervalMs;
};

struct InternetCloser {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetPtr = std::unique_ptr<void, InternetCloser>;

// What the system's callback reports to the thread that waits, and what the system reads from or
// writes to, shared with the callback through a reference of its own that the callback drops at
// the handle's last notification: it outlives the request handle however late the system is.
struct Signals {
  Handle wake{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  std::string body;          // the request's body, sent from here
  std::vector<char> buffer;  // body bytes of the answer arrive here, then go to the caller
  std::mutex mu;
  bool completed = false;
  DWORD error = 0;
  DWORD bytes = 0;
  std::optional<Clock::time_point> connectedAt;  // the request began to go out
};
using SignalsRef = std::shared_ptr<Signals>;

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* ref = reinterpret_cast<SignalsRef*>(context);
  if (ref == nullptr) return;
  Signals& s = **ref;
  auto complete = [&s](DWORD error, DWORD bytes) {
    {
      std::lock_guard l(s.mu);
      s.completed = true;
      s.error = error;
      s.bytes = bytes;
    }
    SetEvent(s.wake.get());
  };
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST: {
      std::lock_guard l(s.mu);
      if (!s.connectedAt) s.connectedAt = Clock::now();
      break;
    }
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      complete(0, *static_cast<DWORD*>(info));
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      complete(0, length);
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      DWORD error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
      complete(error != 0 ? error : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      // The last notification of the handle: nothing calls back with this context any more.
      delete ref;
      break;
    default:
      break;
  }
}

// NO_PROXY as libcurl reads it: names separated by commas, "*" for every host, and a name that
// covers itself and every name below it (a leading dot changes nothing). WinHTTP's own bypass
// list has other rules (wildcards, "<local>"), so the choice is made here for each hop.
bool bypassesProxy(std::string_view noProxy, std::string host) {
  host = lower(host);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  size_t pos = 0;
  while (pos <= noProxy.size()) {
    size_t comma = noProxy.find(',', pos);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = lower(trim(noProxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry == "*") return true;
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with("." + entry))) return true;
  }
  return false;
}

// "host:port" from a proxy variable ("http://proxy:3128/" or "proxy:3128"), as WinHTTP takes it.
std::string proxyServer(std::string value) {
  if (size_t scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
  if (size_t at = value.rfind('@'); at != std::string::npos) value.erase(0, at + 1);
  if (size_t slash = value.find('/'); slash != std::string::npos) value.resize(slash);
  return value;
}

// The address's path and query as the request line carries them; never the fragment.
std::string target(const Url& u) {
  size_t slash = u.full.find('/', u.scheme.size() + 3);
  std::string t = slash == std::string::npos ? "/" : u.full.substr(slash);
  if (size_t hash = t.find('#'); hash != std::string::npos) t.resize(hash);
  return t;
}

// A Location header against the address it came from (RFC 3986 section 5, without the removal
// of dot segments, which the server at the other end does).
std::string resolveLocation(const Url& base, const std::string& location) {
  if (parseUrl(location)) return location;
  // The parser writes every address with a "/" after its authority.
  std::string origin = base.full.substr(0, base.full.find('/', base.scheme.size() + 3));
  if (location.starts_with("//")) return base.scheme + ":" + location;
  if (location.starts_with("/")) return origin + location;
  std::string path = target(base);
  if (location.starts_with("?")) return origin + path.substr(0, path.find('?')) + location;
  path = path.substr(0, path.find('?'));
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that belong to the first origin and never follow a redirect elsewhere.
bool originBound(std::string_view line) {
  std::string name = lower(trim(line.substr(0, line.find(':'))));
  return name == "authorization" || name == "cookie";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The session: one per client. WinHTTP keeps the idle connections of a session and reuses them
// for later requests to the same server; the connect handles, one per server, are kept here.

struct Client::Pool {
  // How a request leaves: straight to the server, or through the proxy of the first request's
  // scheme. Each has a session of its own, with the proxy given to WinHTTP when it is opened:
  // WinHTTP honours a session's proxy everywhere, a request's own proxy option not on every
  // version of the system that claims to implement it (wine's among them).
  enum Route { kDirect, kHttpProxy, kHttpsProxy, kRoutes };

  explicit Pool(Settings s) : settings(std::move(s)), testAuthority(!detail::currentTestAuthority().empty()) {
    sessions[kDirect] = open(WINHTTP_ACCESS_TYPE_NO_PROXY, "");
    if (!settings.proxies.http.empty()) {
      sessions[kHttpProxy] = open(WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyServer(settings.proxies.http));
    }
    if (!settings.proxies.https.empty()) {
      sessions[kHttpsProxy] = open(WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxyServer(settings.proxies.https));
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Never WINHTTP_ACCESS_TYPE_DEFAULT_PROXY or the automatic one: the proxies are the ones the
  // environment names, and the system's configuration must never take their place unnoticed. No
  // bypass list either: which hosts skip the proxy is decided for each hop (bypassesProxy).
  [[nodiscard]] InternetPtr open(DWORD access, const std::string& proxy) const {
    std::wstring server = widen(proxy);
    InternetPtr h(WinHttpOpen(widen(settings.userAgent).c_str(), access,
                              proxy.empty() ? WINHTTP_NO_PROXY_NAME : server.c_str(), WINHTTP_NO_PROXY_BYPASS,
                              WINHTTP_FLAG_ASYNC));
    if (h) {
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      WinHttpSetOption(h.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
      tuneConnections(h.get());
    }
    return h;
  }

  // The connection settings that WinHTTP lets a session choose. Each is asked for where the
  // system has it; a system without one refuses the option and keeps its own behaviour, which
  // is why a refusal is no failure.
  // - HTTP/2 on every TLS connection, agreed through ALPN; a server that does not offer it gets
  //   HTTP/1.1 on the same connection. WinHTTP speaks HTTP/2 only over TLS (Windows 10 1607 and
  //   later; wine's WinHTTP has no HTTP/2 and refuses the option).
  // - TCP keep-alive probes every 30 s.
  // - No cap on the connections to one server: the download workers, the page's calls and its
  //   pictures run side by side, and a request held back for a free connection would spend its
  //   connect limit waiting. WinHTTP's pool keeps every connection that ends its answer, and
  //   closes idle ones on its own timer: it has no option for the count of idle connections
  //   kept per server nor for how long one may stay idle, which the libcurl form sets.
  static void tuneConnections(HINTERNET session) {
    DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof http2);
    TcpKeepAlive keepAlive{1, kKeepAliveMs, kKeepAliveMs};
    WinHttpSetOption(session, kOptionTcpKeepAlive, &keepAlive, sizeof keepAlive);
    DWORD unlimited = WINHTTP_CONNS_PER_SERVER_UNLIMITED;
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &unlimited, sizeof unlimited);
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &unlimited, sizeof unlimited);
  }

  // The connect handle of one server ("host" and port) on one route, made on first use.
  HINTERNET connection(Route route, const std::string& host, INTERNET_PORT port) {
    if (!sessions[route]) return nullptr;
    std::lock_guard l(mu);
    std::string key = std::to_string(route) + " " + host + ":" + std::to_string(port);
    auto it = connects.find(key);
    if (it != connects.end()) return it->second.get();
    InternetPtr h(WinHttpConnect(sessions[route].get(), widen(host).c_str(), port, 0));
    if (!h) return nullptr;
    return connects.emplace(key, std::move(h)).first->second.get();
  }

  Settings settings;
  // WinHTTP takes its authorities from the system's store only; a test's own authority cannot be
  // given to one client. A client made while a test asks for one refuses https instead of
  // quietly trusting the system's authorities. The Windows tests use plain HTTP.
  bool testAuthority;
  std::array<InternetPtr, kRoutes> sessions;
  std::mutex mu;                                // guards connects
  std::map<std::string, InternetPtr> connects;  // closed before the sessions (declared after them)
};

// ---------------------------------------------------------------------------------------------
// One exchange, with its redirects. Only the thread that sent it touches it.

struct Response::Transfer {
  // One request of the exchange: the first, or one a redirect asked for.
  struct Hop {
    std::string method;
    Url url;
    std::optional<std::string> body;
  };

  Transfer(std::shared_ptr<Client::Pool> p, Ctx c) : pool(std::move(p)), ctx(std::move(c)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { closeRequest(); }

  [[nodiscard]] Error failure() const {
    if (auto e = ctx->err()) return *e;
    return offlineError();
  }

  Status open(const Request& req, const Hop& hop);
  Status setOptions(const Request& req);
  Status addHeaders(const Request& req, const Hop& hop, bool direct);
  Status exchange(const Hop& hop);
  Status readHead();
  Status await(const std::function<std::optional<Clock::time_point>()>& limit);
  void closeRequest();
  Result<DWORD> step(bool started);
  Result<size_t> read(char* buf, size_t size);

  std::shared_ptr<Client::Pool> pool;
  Ctx ctx;
  std::string firstOrigin;
  Client::Pool::Route proxyRoute = Client::Pool::kDirect;  // the first request's scheme's proxy, if any

  HINTERNET request = nullptr;  // closed only through closeRequest
  SignalsRef signals;
  DWORD_PTR context = 0;  // the callback's own reference to `signals`

  long status = 0;
  std::string statusLine;
  Headers headers;  // names in lower case
  bool ended = false;
  std::optional<Error> broken;
};

// Ends the request at once, a step under way included; the callback's reference keeps what the
// system may still touch.
void Response::Transfer::closeRequest() {
  if (request == nullptr) return;
  WinHttpCloseHandle(request);
  request = nullptr;
  context = 0;
  signals.reset();
}

// Waits for the step under way. A context that ends or a limit that passes closes the request,
// which ends the step at once.
Status Response::Transfer::await(const std::function<std::optional<Clock::time_point>()>& limit) {
  for (;;) {
    {
      std::lock_guard l(signals->mu);
      if (signals->completed) {
        signals->completed = false;
        if (signals->error != 0) break;
        return {};
      }
    }
    auto until = limit();
    if (ctx->done() || (until && Clock::now() >= *until)) break;
    WaitForSingleObject(signals->wake.get(), kPollMs);
  }
  Error e = failure();
  closeRequest();
  return fail(e);
}

Status Response::Transfer::open(const Request& req, const Hop& hop) {
  const Url& u = hop.url;
  bool https = u.scheme == "https";
  if (!https && u.scheme != "http") return fail(failure());
  if (https && pool->testAuthority) {
    return fail(Error(ErrorKind::other, "HTTP: la autoridad de certificados de prueba no se admite en Windows"));
  }
  bool direct = proxyRoute == Client::Pool::kDirect || bypassesProxy(pool->settings.proxies.noProxy, u.host);
  // Development servers are named *.localhost and are reached on the loopback address at the
  // same port, without asking the name service; the Host header stays the original. Through a
  // proxy, the proxy gets the name, as the libcurl form does.
  std::string dial = u.host;
  if (direct && isDevHost(u.host)) dial = "127.0.0.1";
  if (dial.size() > 2 && dial.front() == '[') dial = dial.substr(1, dial.size() - 2);
  auto port = static_cast<INTERNET_PORT>(std::stoi(portOrDefault(u.scheme, u.port)));
  HINTERNET connection = pool->connection(direct ? Client::Pool::kDirect : proxyRoute, dial, port);
  if (connection == nullptr) return fail(failure());

  request = WinHttpOpenRequest(connection, widen(hop.method).c_str(), widen(target(u)).c_str(), nullptr,
                               WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0);
  if (request == nullptr) return fail(failure());
  signals = std::make_shared<Signals>();
  auto* ref = new SignalsRef(signals);
  context = reinterpret_cast<DWORD_PTR>(ref);
  DWORD notes =
      WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES | WINHTTP_CALLBACK_FLAG_SEND_REQUEST;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
      WinHttpSetStatusCallback(request, &onStatus, notes, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
    delete ref;
    closeRequest();
    return fail(failure());
  }
  if (hop.body) signals->body = *hop.body;
  if (auto st = setOptions(req); !st) return st;
  return addHeaders(req, hop, direct);
}

Status Response::Transfer::setOptions(const Request& req) {
  const Settings& s = pool->settings;
  // Cookies are not the launcher's to keep, redirects are followed above, and the system never
  // answers an authentication challenge with the user's Windows logon.
  DWORD off = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_AUTHENTICATION;
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  bool ok = WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off) &&
            WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon);
  // The system's limits back up the ones kept in await: name lookup and connection within the
  // connect limit, the answer's head within the header limit; the body has none (the caller's
  // context bounds it), so the receive limit is infinite (0).
  auto connectMs = static_cast<int>(s.connect.count());
  auto headerMs = static_cast<int>(s.header.count());
  ok = ok && WinHttpSetTimeouts(request, connectMs, connectMs, headerMs, 0);
  DWORD headMs = static_cast<DWORD>(headerMs);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof headMs);
  // gzip only, as the libcurl form offers, and never for a range, whose offsets are the file's.
  // Windows before 8.1 lacks the option: the answer then comes uncompressed.
  bool ranged = std::ranges::any_of(req.headers, [](const std::string& h) { return lower(h).starts_with("range:"); });
  if (req.acceptCompressed && !ranged) {
    DWORD gzip = WINHTTP_DECOMPRESSION_FLAG_GZIP;
    WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &gzip, sizeof gzip);
  }
  if (!ok) {
    Error e = failure();
    closeRequest();
    return fail(e);
  }
  return {};
}

Status Response::Transfer::addHeaders(const Request& req, const Hop& hop, bool direct) {
  const Url& u = hop.url;
  bool sameOrigin = originOf(u.full) == firstOrigin;
  std::string text;
  for (const auto& line : req.headers) {
    // The token and cookies stay with the first scheme, host and port, as libcurl keeps them.
    if (!sameOrigin && originBound(line)) continue;
    text += line + "\r\n";
  }
  std::string host;
  if (direct && isDevHost(u.host)) {
    host = "Host: " + u.host;
    if (!u.port.empty() && u.port != portOrDefault(u.scheme, "")) host += ":" + u.port;
  }
  auto add = [this](const std::string& lines, DWORD how) {
    std::wstring wide = widen(lines);
    return lines.empty() || WinHttpAddRequestHeaders(request, wide.c_str(), static_cast<DWORD>(wide.size()), how);
  };
  // The caller's headers as given, repeated names included; the Host of a development name in
  // place of the dialled loopback address.
  if (!add(text, WINHTTP_ADDREQ_FLAG_ADD) || !add(host, WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    Error e = failure();
    closeRequest();
    return fail(e);
  }
  return {};
}

// Sends the hop's request and waits for its answer's head. The connect limit runs until the
// request begins to go out, the header limit from then until the head has arrived.
Status Response::Transfer::exchange(const Hop& hop) {
  const Settings& s = pool->settings;
  auto started = Clock::now();
  auto limit = [this, &s, started]() -> std::optional<Clock::time_point> {
    std::lock_guard l(signals->mu);
    if (signals->connectedAt) return *signals->connectedAt + s.header;
    return started + s.connect;
  };
  void* body = hop.body ? signals->body.data() : WINHTTP_NO_REQUEST_DATA;
  auto length = static_cast<DWORD>(signals->body.size());
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, length, length, context)) {
    Error e = failure();
    closeRequest();
    return fail(e);
  }
  if (auto st = await(limit); !st) return st;
  {
    // Without the system's note of the request going out, the header limit counts from here.
    std::lock_guard l(signals->mu);
    if (!signals->connectedAt) signals->connectedAt = Clock::now();
  }
  if (!WinHttpReceiveResponse(request, nullptr)) {
    Error e = failure();
    closeRequest();
    return fail(e);
  }
  if (auto st = await(limit); !st) return st;
  return readHead();
}

// The head of the answer: status line and headers, as the system hands them back.
Status Response::Transfer::readHead() {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                      &bytes, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(raw.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
    Error e = failure();
    closeRequest();
    return fail(e);
  }
  raw.resize(bytes / sizeof(wchar_t));
  std::string head = narrow(raw);
  headers.clear();
  status = 0;
  size_t pos = 0;
  for (bool first = true; pos < head.size(); first = false) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    std::string_view line = trim(std::string_view(head).substr(pos, eol - pos));
    pos = eol + 1;
    if (first) {
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
      status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
      statusLine = std::string(rest);
      if (rest.size() <= 3 && *httpReason(status) != '\0') {
        statusLine = std::to_string(status) + " " + httpReason(status);
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      headers.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  }
  if (status < 100) {
    closeRequest();
    return fail(failure());
  }
  return {};
}

// The count that the step just started reports when it completes, or its failure, which ends the
// answer for good.
Result<DWORD> Response::Transfer::step(bool started) {
  if (!started) {
    broken = failure();
    closeRequest();
    return fail(*broken);
  }
  if (auto st = await([] { return std::optional<Clock::time_point>(); }); !st) {
    broken = st.error();
    return fail(st.error());
  }
  std::lock_guard l(signals->mu);
  return signals->bytes;
}

Result<size_t> Response::Transfer::read(char* buf, size_t size) {
  if (size == 0 || ended) return 0;
  if (broken) return fail(*broken);
  if (request == nullptr) return fail(failure());
  // WinHttpReadData may wait until the whole buffer is filled (wine's does). Asking first how much
  // has arrived makes each read return what there is, so the body streams at the sender's pace.
  // In the asynchronous mode the counts arrive with the completions, never through the last
  // arguments.
  auto available = step(WinHttpQueryDataAvailable(request, nullptr));
  if (!available) return fail(available.error());
  DWORD got = 0;
  if (*available > 0) {
    auto want = static_cast<DWORD>(std::min({size, static_cast<size_t>(*available), kMaxPiece}));
    SignalsRef keep = signals;
    if (keep->buffer.size() < want) keep->buffer.resize(want);
    auto n = step(WinHttpReadData(request, keep->buffer.data(), want, nullptr));
    if (!n) return fail(n.error());
    got = std::min(*n, want);
    std::memcpy(buf, keep->buffer.data(), got);
  }
  if (got == 0) {
    // The whole answer was read: its connection goes back to the session's idle ones.
    ended = true;
    closeRequest();
  }
  return static_cast<size_t>(got);
}

// ---------------------------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Response::~Response() = default;

long Response::status() const {
  return t_->status;
}
const std::string& Response::statusLine() const {
  return t_->statusLine;
}

std::string Response::header(std::string_view name) const {
  return headerNamed(t_->headers, name);
}

Result<size_t> Response::read(char* buf, size_t size) {
  return t_->read(buf, size);
}

// ---------------------------------------------------------------------------------------------

Client::Client(Settings settings) : pool_(std::make_shared<Pool>(std::move(settings))) {}
Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::send(const Ctx& ctx, const Request& request) {
  if (auto e = ctx->err()) return fail(*e);
  auto url = parseUrl(request.url);
  if (!url) return fail(Error(ErrorKind::other, "dirección no válida: " + request.url));
  auto t = std::make_unique<Response::Transfer>(pool_, ctx);
  t->firstOrigin = originOf(url->full);
  // A redirect to the other scheme keeps the first request's proxy, as the libcurl form does.
  const Proxies& px = pool_->settings.proxies;
  if (!(url->scheme == "https" ? px.https : px.http).empty()) {
    t->proxyRoute = url->scheme == "https" ? Client::Pool::kHttpsProxy : Client::Pool::kHttpProxy;
  }
  Response::Transfer::Hop hop{request.method, *url, request.body};
  if (!hop.body && hop.method == "POST") hop.body = std::string();
  for (int redirects = 0;; ++redirects) {
    if (auto st = t->open(request, hop); !st) return fail(st.error());
    if (auto st = t->exchange(hop); !st) return fail(st.error());
    std::string location;
    for (const auto& [k, v] : t->headers) {
      if (k == "location") location = v;
    }
    if (!isRedirect(t->status) || location.empty()) break;
    auto next = parseUrl(resolveLocation(hop.url, location));
    if (redirects == kMaxRedirects || !next) return fail(t->failure());
    // 303 asks for a GET; browsers and libcurl also turn a POST answered by 301 or 302 into one.
    bool toGet =
        (t->status == 303 && hop.method != "HEAD") || ((t->status == 301 || t->status == 302) && hop.method == "POST");
    if (toGet) {
      hop.method = "GET";
      hop.body.reset();
    }
    hop.url = std::move(*next);
    t->closeRequest();
  }
  return std::unique_ptr<Response>(new Response(std::move(t)));
}

}  // namespace quorvane::http
