#include "net/server.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "net/http.h"
#include "records/plain_json.h"

namespace quorvane {

namespace {

std::string userAgent() {
  return std::string("QuorvaneLauncher/") + kVersion + " (" + kPlatform + ")";
}

// RFC 9110 token characters: anything else would let a method split the request line.
bool validMethod(const std::string& m) {
  if (m.empty()) return false;
  for (unsigned char c : m) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

struct ErrorBody {
  std::string Error;
};
template <class V>
void describe(V& v, ErrorBody& b) {
  v("error", b.Error);
}

struct LoginAnswer {
  std::optional<Account> Acct;
  std::string Token;
};
template <class V>
void describe(V& v, LoginAnswer& a) {
  v("account", a.Acct);
  v("token", a.Token);
}

struct MeAnswer {
  std::optional<Account> Acct;
};
template <class V>
void describe(V& v, MeAnswer& a) {
  v("account", a.Acct);
}

struct GamesAnswer {
  std::vector<Game> Games;
  std::optional<SelfRelease> Launcher;
};
template <class V>
void describe(V& v, GamesAnswer& a) {
  v("games", a.Games);
  v("launcher", a.Launcher);
}

struct ServersAnswer {
  std::map<std::string, std::string> Servers;
};
template <class V>
void describe(V& v, ServersAnswer& a) {
  v("servers", a.Servers);
}

struct TicketAnswer {
  std::string Ticket;
};
template <class V>
void describe(V& v, TicketAnswer& a) {
  v("ticket", a.Ticket);
}

template <class T>
std::function<Status(const Json&)> into(T& record) {
  return [&record](const Json& j) { return fromJson(j, record); };
}

class OpenDownload final : public Download {
 public:
  explicit OpenDownload(std::unique_ptr<http::Response> r) : r_(std::move(r)) {}
  [[nodiscard]] long status() const override { return r_->status(); }
  [[nodiscard]] std::string statusLine() const override { return r_->statusLine(); }
  [[nodiscard]] std::string header(const std::string& name) const override { return r_->header(name); }
  [[nodiscard]] Result<size_t> read(char* buf, size_t size) override { return r_->read(buf, size); }

 private:
  std::unique_ptr<http::Response> r_;
};

}  // namespace

struct Server::Impl {
  explicit Impl(http::Settings s) : client(std::move(s)) {}
  http::Client client;

  // Builds a request: the body as JSON with sorted members, the User-Agent, and the token only
  // for addresses of the service itself, so that a file host never sees it.
  static Result<http::Request> newRequest(const Server& s, const std::string& method, const std::string& url,
                                          const Json* body) {
    http::Request req;
    if (body != nullptr) {
      // nlohmann::json keeps object members in a sorted map, so re-reading the text sorts them
      // at every depth.
      auto sorted = nlohmann::json::parse(dumpJson(*body), nullptr, false);
      if (sorted.is_discarded()) return fail(Error(ErrorKind::other, "cuerpo JSON no válido"));
      req.body = sorted.dump();
    }
    if (!validMethod(method)) return fail(Error(ErrorKind::other, "método no válido: " + method));
    if (!http::parseUrl(url)) return fail(Error(ErrorKind::other, "dirección no válida: " + url));
    req.method = method;
    req.url = url;
    if (req.body) req.headers.emplace_back("Content-Type: application/json");
    std::string token = s.token();
    if (!token.empty() && s.ours(url)) req.headers.push_back("Authorization: Bearer " + token);
    return req;
  }
};

namespace {
std::string withoutTrailingSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}
}  // namespace

Server::Server(std::string base, ServerTimeouts timeouts)
    : base_(withoutTrailingSlashes(std::move(base))), timeouts_(timeouts) {
  http::Settings settings;
  settings.connect = timeouts_.connect;
  settings.header = timeouts_.header;
  settings.userAgent = userAgent();
  settings.proxies = http::proxiesFromEnvironment();
  impl_ = std::make_unique<Impl>(std::move(settings));
}

Server::~Server() = default;

void Server::setToken(std::string token) {
  std::lock_guard l(mu_);
  token_ = std::move(token);
}

std::string Server::token() const {
  std::lock_guard l(mu_);
  return token_;
}

bool Server::ours(const std::string& url) const {
  auto a = http::parseUrl(url);
  auto b = http::parseUrl(base_);
  if (!a || !b) return false;
  // Host and port byte for byte: "https://x:443" and "https://x" are different addresses here.
  return a->scheme == b->scheme && a->host == b->host && a->port == b->port;
}

namespace {

// Only the caller's own cancellation is reported as such; a lost connection, a time limit (ours or
// the caller's) and every other transport failure are "offline".
Error transportError(const Ctx& cctx) {
  if (auto e = cctx->err(); e && e->kind() == ErrorKind::cancelled) return *e;
  return offlineError();
}

// The error of a non-2xx answer: the service's code from its body, else "server".
Error answerError(long status, std::string_view body) {
  ErrorBody eb;
  if (!decodeJson(body, eb) || eb.Error.empty()) return Error::serverAnswer(status, "server");
  return Error::serverAnswer(status, eb.Error);
}

std::string tooLongMessage(size_t limit) {
  return "respuesta de más de " + std::to_string(limit) + " bytes";
}

}  // namespace

Status Server::call(const Ctx& ctx, const std::string& method, const std::string& path, const Json* body,
                    const std::function<Status(const Json&)>& result) {
  Ctx cctx = ctx->withTimeout(timeouts_.call);
  auto req = Impl::newRequest(*this, method, base_ + path, body);
  if (!req) return fail(req.error());
  req->acceptCompressed = true;

  auto answer = impl_->client.send(cctx, *req);
  if (!answer) return fail(transportError(cctx));
  std::string data;
  if (auto st = (*answer)->readAll(kAnswerLimit, data); !st) {
    // A broken body is decoded as far as it came, except when the caller cancelled: a stopped
    // task must read as stopped, not as a garbled answer.
    if (auto e = cctx->err(); e && e->kind() == ErrorKind::cancelled) return fail(*e);
  }
  long status = (*answer)->status();
  answer->reset();

  if (status >= 200 && status <= 299) {
    if (!result) return {};
    auto parsed = parseJson(data);
    if (!parsed) return fail(Error::wrapPrefix("respuesta del servidor", parsed.error()));
    if (auto st = result(*parsed); !st) return fail(Error::wrapPrefix("respuesta del servidor", st.error()));
    return {};
  }
  return fail(answerError(status, data));
}

namespace {

// The length of an answer's body as its headers tell it, when it is not compressed (then the text
// is longer), and never more than `limit`; 0 when unknown.
size_t bodyLength(const http::Response& r, size_t limit) {
  if (!r.header("Content-Encoding").empty()) return 0;
  const std::string told = r.header("Content-Length");
  size_t length = 0;
  auto [end, ec] = std::from_chars(told.data(), told.data() + told.size(), length);
  if (ec != std::errc() || end != told.data() + told.size()) return 0;
  return std::min(length, limit);
}

}  // namespace

Status Server::callStreamed(const Ctx& ctx, const std::string& path, size_t limit,
                            const std::function<Status(const JsonReader&, size_t)>& decode) {
  Ctx cctx = ctx->withTimeout(timeouts_.call);
  auto req = Impl::newRequest(*this, "GET", base_ + path, nullptr);
  if (!req) return fail(req.error());
  req->acceptCompressed = true;

  auto answer = impl_->client.send(cctx, *req);
  if (!answer) return fail(transportError(cctx));
  http::Response& r = **answer;
  long status = r.status();
  if (status < 200 || status > 299) {
    std::string data;
    if (auto st = r.readAll(kAnswerLimit, data); !st) {
      if (auto e = cctx->err(); e && e->kind() == ErrorKind::cancelled) return fail(*e);
    }
    return fail(answerError(status, data));
  }

  // The body goes to the decoder piece by piece. One byte past the limit is asked for, so that an
  // answer of exactly `limit` bytes is told from a longer one; a longer one is refused as such,
  // never decoded as if it ended there. A broken body ends the text where it broke, as `call`
  // decodes what came.
  size_t total = 0;
  bool tooLong = false;
  JsonReader read = [&](char* buf, size_t size) -> size_t {
    if (tooLong) return 0;
    size_t want = std::min(size, limit + 1 - total);
    auto n = r.read(buf, want);
    if (!n) return 0;
    total += *n;
    if (total > limit) {
      tooLong = true;
      return 0;
    }
    return *n;
  };
  Status decoded = decode(read, bodyLength(r, limit));
  if (auto e = cctx->err(); e && e->kind() == ErrorKind::cancelled) return fail(*e);
  if (tooLong) return fail(Error(ErrorKind::other, "respuesta del servidor: " + tooLongMessage(limit)));
  if (!decoded) return fail(Error::wrapPrefix("respuesta del servidor", decoded.error()));
  return {};
}

Result<Server::SignIn> Server::login(const Ctx& ctx, const std::string& email, const std::string& password) {
  Json body = Json::object();
  body["client"] = "launcher";
  body["email"] = email;
  body["password"] = password;
  LoginAnswer a;
  if (auto st = call(ctx, "POST", "/api/auth/login", &body, into(a)); !st) return fail(st.error());
  if (!a.Acct || a.Token.empty()) return fail(Error::serverAnswer(500, "server"));
  return SignIn{std::move(*a.Acct), std::move(a.Token)};
}

Result<std::optional<Account>> Server::me(const Ctx& ctx) {
  MeAnswer a;
  if (auto st = call(ctx, "GET", "/api/me", nullptr, into(a)); !st) return fail(st.error());
  return std::move(a.Acct);
}

Status Server::logout(const Ctx& ctx) {
  return call(ctx, "POST", "/api/auth/logout", nullptr, nullptr);
}

Result<Server::Catalogue> Server::games(const Ctx& ctx) {
  GamesAnswer a;
  if (auto st = call(ctx, "GET", std::string("/api/launcher/games?platform=") + kPlatform, nullptr, into(a)); !st) {
    return fail(st.error());
  }
  return Catalogue{std::move(a.Games), std::move(a.Launcher)};
}

Result<std::map<std::string, std::string>> Server::servers(const Ctx& ctx) {
  Ctx sctx = ctx->withTimeout(timeouts_.servers);
  ServersAnswer a;
  if (auto st = call(sctx, "GET", "/api/launcher/servers", nullptr, into(a)); !st) return fail(st.error());
  return std::move(a.Servers);
}

Result<Manifest> Server::manifest(const Ctx& ctx, const std::string& gameID) {
  // A release of a hundred thousand files has a manifest of about 30 MB: its text is held only
  // while it is decoded, the quick way when it is in the service's plain form, and never as a
  // document.
  Manifest m;
  std::string path = "/api/launcher/games/" + http::escapeSegment(gameID) + "/" + kPlatform;
  const ManifestLimits& limits = gameID == kLauncherReleaseID ? kLauncherManifestLimits : kGameManifestLimits;
  auto decode = [&m, &limits](const JsonReader& read, size_t length) {
    return decodeLarge(readAllText(read, length), m, JsonStreamLimits{.listEntries = limits.entries});
  };
  const size_t bytes = std::min(timeouts_.manifestLimit, limits.bytes);
  if (auto st = callStreamed(ctx, path, bytes, decode); !st) return fail(st.error());
  return m;
}

Result<std::string> Server::ticket(const Ctx& ctx) {
  TicketAnswer a;
  if (auto st = call(ctx, "POST", "/api/launcher/ticket", nullptr, into(a)); !st) return fail(st.error());
  return std::move(a.Ticket);
}

Result<std::unique_ptr<Download>> Server::download(const Ctx& ctx, const std::string& url, int64_t offset,
                                                   std::function<void()> whileWaiting) {
  return get(ctx, url, offset > 0 ? "Range: bytes=" + std::to_string(offset) + "-" : std::string(),
             std::move(whileWaiting));
}

Result<std::unique_ptr<Download>> Server::downloadRange(const Ctx& ctx, const std::string& url, int64_t first,
                                                        int64_t last) {
  return get(ctx, url, "Range: bytes=" + std::to_string(first) + "-" + std::to_string(last));
}

Result<std::unique_ptr<Download>> Server::get(const Ctx& ctx, const std::string& url, const std::string& range,
                                              std::function<void()> whileWaiting) {
  auto req = Impl::newRequest(*this, "GET", url, nullptr);
  if (!req) return fail(req.error());
  if (!range.empty()) req->headers.push_back(range);
  req->whileWaiting = std::move(whileWaiting);
  // No limit of its own: release files take as long as they take; the caller's context bounds it.
  auto answer = impl_->client.send(ctx, *req);
  if (!answer) return fail(answer.error());
  return std::unique_ptr<Download>(std::make_unique<OpenDownload>(std::move(*answer)));
}

Result<std::string> Server::fetch(const Ctx& ctx, const std::string& url) {
  Ctx fctx = ctx->withTimeout(timeouts_.fetch);
  auto req = Impl::newRequest(*this, "GET", url, nullptr);
  if (!req) return fail(req.error());
  req->acceptCompressed = true;
  auto answer = impl_->client.send(fctx, *req);
  if (!answer) return fail(offlineError());
  if ((*answer)->status() != 200) return fail(Error(ErrorKind::other, url + ": " + (*answer)->statusLine()));
  // One byte past the limit tells a picture of exactly 16 MiB from a longer one cut there: a cut
  // picture is broken, and caching it would serve the broken copy for a day.
  std::string data;
  if (auto st = (*answer)->readAll(kFetchLimit + 1, data); !st) return fail(offlineError());
  if (data.size() > kFetchLimit) return fail(Error(ErrorKind::other, url + ": " + tooLongMessage(kFetchLimit)));
  return data;
}

std::string serverBaseFromEnv() {
  const char* base = std::getenv("QUORVANE_SERVER");
  return base != nullptr && *base != '\0' ? std::string(base) : std::string(kDefaultServer);
}

}  // namespace quorvane
