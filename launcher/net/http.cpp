#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/http_status.h"
#include "net/http_common.h"

namespace quorvane::http {

namespace {

using Clock = std::chrono::steady_clock;

// Every C handle lives in a move-only owner with its deleter.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Idle connections kept for one scheme, host and port, and how long one may stay idle.
constexpr size_t kIdlePerHost = 8;
constexpr size_t kIdleTotal = 64;
constexpr auto kIdleFor = std::chrono::seconds(90);
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxRedirects = 10;
// Large reads keep the system calls per gigabyte few; callers read in 256 KiB pieces.
constexpr long kCurlBuffer = 256 * 1024;
// Body bytes that arrived beyond the caller's buffer are held here up to this much; past it the
// transfer is paused until the caller reads, so a slow reader never makes memory grow.
constexpr size_t kSpillLimit = 1024 * 1024;
// The longest a waiting transfer sleeps before it looks at its context again.
constexpr int kPollMs = 50;

void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using detail::currentTestAuthority;
using detail::headerNamed;
using detail::Headers;
using detail::lower;
using detail::originOf;
using detail::trim;

}  // namespace

// ---------------------------------------------------------------------------------------------
// The pool.
//
// Each slot is an easy handle with a multi handle of its own, whose connection cache keeps the
// slot's one idle connection. Slots are lent to one request at a time and come back keyed by the
// origin their connection leads to, so the next request to that origin reuses the connection.
// Sharing one connection cache through CURLSH between threads would be simpler, but libcurl does
// not support concurrent use of a shared connection cache from several threads; a slot is only
// ever touched by the thread that borrowed it. Name lookups and TLS sessions, which libcurl does
// share safely under locks, go through one CURLSH so that new connections still resume TLS.

namespace {
struct Slot {
  MultiPtr multi;
  EasyPtr easy;
  std::string origin;  // where the cached connection leads; empty when there is none
  Clock::time_point idleSince;
};
}  // namespace

struct Client::Pool {
  // Not movable: the share's lock callbacks hold its address.
  explicit Pool(Settings s) : settings(std::move(s)), authority(currentTestAuthority()) {
    ensureGlobalInit();
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Pool::lock);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    // Slots use the share; they go first.
    idle.clear();
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }

  // A slot whose connection leads to `origin` when there is one, else a fresh slot.
  std::unique_ptr<Slot> acquire(const std::string& origin) {
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_ptr<Slot> found;
    {
      std::lock_guard l(mu);
      pruneLocked(expired);
      // The most recently used first: its connection is the likeliest to be alive.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
      if (!found) {
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
          if ((*it)->origin.empty()) {
            found = std::move(*it);
            idle.erase(std::next(it).base());
            break;
          }
        }
      }
    }
    if (found) return found;
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) return nullptr;
    // One cached connection per slot: more would stay open without ever being found again.
    curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    std::vector<std::unique_ptr<Slot>> dropped;
    {
      std::lock_guard l(mu);
      pruneLocked(dropped);
      slot->idleSince = Clock::now();
      size_t same = 0;
      for (const auto& s : idle) same += s->origin == slot->origin ? 1 : 0;
      if (!slot->origin.empty() && same >= kIdlePerHost) {
        dropped.push_back(std::move(slot));
      } else {
        if (idle.size() >= kIdleTotal) {
          dropped.push_back(std::move(idle.front()));
          idle.erase(idle.begin());
        }
        idle.push_back(std::move(slot));
      }
    }
    // Closing connections happens outside the lock.
  }

  // Idle connections are closed after 90 seconds. libcurl's CURLOPT_MAXAGE_CONN already refuses
  // to reuse them; dropping the slot also closes the socket. This runs whenever a request starts
  // or ends, which the launcher's periodic calls make frequent.
  void pruneLocked(std::vector<std::unique_ptr<Slot>>& into) {
    auto cutoff = Clock::now() - kIdleFor;
    for (auto it = idle.begin(); it != idle.end();) {
      if ((*it)->idleSince < cutoff) {
        into.push_back(std::move(*it));
        it = idle.erase(it);
      } else {
        ++it;
      }
    }
  }

  Settings settings;
  std::string authority;  // PEM of the one authority a test trusts; empty: the system's
  SharePtr share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mu;                            // guards idle
  std::vector<std::unique_ptr<Slot>> idle;  // oldest first
};

// ---------------------------------------------------------------------------------------------
// One transfer, driven on the caller's thread through its slot's multi handle: a read lets curl
// work until bytes for the caller arrived, so the body streams at the pace of its reader.

struct Response::Transfer {
  // Not movable: curl's callbacks hold its address.
  Transfer(std::shared_ptr<Client::Pool> p, std::unique_ptr<Slot> s, Ctx c)
      : pool(std::move(p)), slot(std::move(s)), ctx(std::move(c)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  ~Transfer() {
    bool complete = done && result == CURLE_OK;
    detach();
    if (!slot) return;
    // An unfinished transfer's connection was closed by the removal; the slot is still good.
    slot->origin.clear();
    if (complete) {
      char* url = nullptr;
      if (curl_easy_getinfo(slot->easy.get(), CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
        slot->origin = originOf(url);
      }
    }
    pool->release(std::move(slot));
  }

  CURL* easy() const { return slot->easy.get(); }

  Status start(const Request& req);
  void pump(const auto& ready, const std::function<void()>& whileWaiting = {});
  void finish(CURLcode code) {
    if (done) return;
    done = true;
    result = code;
    detach();
  }
  void detach() {
    if (attached) {
      curl_multi_remove_handle(slot->multi.get(), easy());
      attached = false;
    }
  }
  [[nodiscard]] Error failure() const {
    if (auto e = ctx->err()) return *e;
    return offlineError();
  }
  bool headerLimitPassed();
  bool mustStop() { return ctx->done() || headerLimitPassed(); }

  static size_t onHeader(char* p, size_t size, size_t n, void* self);
  static size_t onWrite(char* p, size_t size, size_t n, void* self);
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  std::shared_ptr<Client::Pool> pool;
  std::unique_ptr<Slot> slot;
  Ctx ctx;
  SlistPtr headerList;
  SlistPtr resolve;
  bool attached = false;
  bool done = false;
  CURLcode result = CURLE_OK;

  // The answer's head. Headers of redirects and interim answers are replaced by the next ones.
  bool headersDone = false;
  bool inHead = false;  // a status line arrived and its block has not ended
  std::optional<Clock::time_point> waitingSince;
  long status = 0;
  std::string statusLine;
  Headers headers;  // names in lower case
  bool sawLocation = false;

  // The body: straight into the reader's buffer, the rest into `spill`.
  char* target = nullptr;
  size_t targetCap = 0;
  size_t targetLen = 0;
  std::string spill;
  size_t spillPos = 0;
  bool paused = false;
};

size_t Response::Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t total = size * n;
  if (t->headersDone) return total;  // trailers
  std::string_view line = trim(std::string_view(p, total));
  if (line.starts_with("HTTP/")) {
    t->inHead = true;
    t->waitingSince.reset();
    t->headers.clear();
    t->sawLocation = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
    t->status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    t->statusLine = std::string(rest);
    if (rest.size() <= 3 && *httpReason(t->status) != '\0') {
      t->statusLine = std::to_string(t->status) + " " + httpReason(t->status);
    }
  } else if (line.empty()) {
    t->inHead = false;
    bool followed = t->status >= 300 && t->status < 400 && t->sawLocation;
    if (t->status >= 200 && !followed) {
      t->headersDone = true;
    } else {
      // Another request (the redirect's) or another head (after 100 Continue) follows now.
      t->waitingSince = Clock::now();
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string name = lower(trim(line.substr(0, colon)));
    if (name == "location") t->sawLocation = true;
    t->headers.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  }
  return total;
}

size_t Response::Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t total = size * n;
  t->headersDone = true;
  size_t room = t->target != nullptr ? t->targetCap - t->targetLen : 0;
  if (room == 0 && t->spill.size() - t->spillPos >= kSpillLimit) {
    // libcurl keeps this piece and hands it over again once the transfer is resumed.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = std::min(room, total);
  if (k > 0) {
    std::memcpy(t->target + t->targetLen, p, k);
    t->targetLen += k;
  }
  if (k < total) {
    if (t->spillPos == t->spill.size()) {
      t->spill.clear();
      t->spillPos = 0;
    }
    t->spill.append(p + k, total - k);
  }
  return total;
}

int Response::Transfer::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(self)->mustStop() ? 1 : 0;
}

// libcurl has no limit on the wait for an answer's headers. This one counts from the moment the
// request was sent (libcurl's pre-transfer time: connected and about to write the request) and,
// after a redirect or an interim answer, from the end of that head, until the next status line.
bool Response::Transfer::headerLimitPassed() {
  if (headersDone || inHead) return false;
  if (!waitingSince) {
    curl_off_t pre = 0;
    if (curl_easy_getinfo(easy(), CURLINFO_PRETRANSFER_TIME_T, &pre) == CURLE_OK && pre > 0) {
      waitingSince = Clock::now();
    }
    return false;
  }
  return Clock::now() - *waitingSince > pool->settings.header;
}

void Response::Transfer::pump(const auto& ready, const std::function<void()>& whileWaiting) {
  CURLM* multi = slot->multi.get();
  bool waited = false;
  while (!done && !ready()) {
    if (mustStop()) {
      finish(CURLE_ABORTED_BY_CALLBACK);
      return;
    }
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      finish(CURLE_FAILED_INIT);
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy()) finish(msg->data.result);
    }
    if (done || ready()) return;
    if (!waited && whileWaiting) whileWaiting();
    waited = true;
    int waitMs = kPollMs;
    if (auto deadline = ctx->deadline()) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      waitMs = static_cast<int>(std::clamp<long long>(ms + 1, 0, kPollMs));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
}

Status Response::Transfer::start(const Request& req) {
  CURL* h = easy();
  curl_easy_reset(h);
  auto url = parseUrl(req.url);
  if (!url) return fail(Error(ErrorKind::other, "dirección no válida: " + req.url));

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Threads and signals do not mix; libcurl then needs the threaded resolver, which Debian builds.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects: at most 10. The Authorization header stays with the first host, port and scheme:
  // libcurl drops custom Authorization headers on a redirect elsewhere, as long as
  // CURLOPT_UNRESTRICTED_AUTH stays unset, which it must.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // libcurl's connect time-out covers name lookup, TCP and the TLS handshake as one span; there
  // is no separate TLS limit, so the 15 seconds bound both together, never more than either.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(pool->settings.connect.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(kIdleFor.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kCurlBuffer);
  if (pool->share) curl_easy_setopt(h, CURLOPT_SHARE, pool->share.get());
  if (!pool->authority.empty()) {
    // Only this authority: without the system's bundle and folder, a test proves that trust
    // came from here and nowhere else.
    curl_blob ca{pool->authority.data(), pool->authority.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(h, CURLOPT_USERAGENT, pool->settings.userAgent.c_str());
  // gzip only, as the platform's client offers; the limits apply to the decoded bytes.
  if (req.acceptCompressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");

  // libcurl reads only the lower-case http_proxy (a CGI safeguard) and also ALL_PROXY; the
  // launcher follows the platform's rule instead: the variable of the request's scheme, in
  // either case. An empty value turns libcurl's own environment lookup off. A redirect to the
  // other scheme keeps the first request's proxy.
  const Proxies& px = pool->settings.proxies;
  curl_easy_setopt(h, CURLOPT_PROXY, (url->scheme == "https" ? px.https : px.http).c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, px.noProxy.c_str());
  // The proxy's own CONNECT answer is not the server's.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Development servers are named *.localhost and are reached on the loopback address at the
  // same port, without asking the name service; the Host header and the TLS name stay the
  // original. This is a rule of the dialing step, so it goes into name resolution rather than
  // CURLOPT_CONNECT_TO: through a proxy libcurl resolves nothing and the proxy still gets the name,
  // while CONNECT_TO would make it tunnel to 127.0.0.1 instead. libcurl itself also sends every
  // *.localhost name to the loopback, which keeps redirects to other such names working.
  if (detail::isDevHost(url->host)) {
    std::string port = detail::portOrDefault(url->scheme, url->port);
    resolve.reset(curl_slist_append(nullptr, (url->host + ":" + port + ":127.0.0.1").c_str()));
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
  }

  curl_slist* list = nullptr;
  for (const auto& line : req.headers) list = curl_slist_append(list, line.c_str());
  // A JSON body never waits for 100 Continue, and an empty POST is not a form.
  list = curl_slist_append(list, "Expect:");
  if (!req.body) list = curl_slist_append(list, "Content-Type:");
  headerList.reset(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.body || req.method == "POST") {
      const std::string& body = req.body ? *req.body : std::string();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    }
  }

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  // Cancellation is observed here as well as between polls, so a transfer stops inside libcurl
  // within one progress tick of the context ending.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);

  if (curl_multi_add_handle(slot->multi.get(), h) != CURLM_OK) return fail(offlineError());
  attached = true;
  return {};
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
  Transfer& t = *t_;
  if (size == 0) return 0;
  if (t.spillPos < t.spill.size()) {
    size_t k = std::min(size, t.spill.size() - t.spillPos);
    std::memcpy(buf, t.spill.data() + t.spillPos, k);
    t.spillPos += k;
    return k;
  }
  if (t.done && !t.paused) {
    if (t.result == CURLE_OK) return 0;
    return fail(t.failure());
  }
  t.target = buf;
  t.targetCap = size;
  t.targetLen = 0;
  if (t.paused) {
    // Resuming hands the held piece to onWrite right away, into the buffer set above.
    t.paused = false;
    if (curl_easy_pause(t.easy(), CURLPAUSE_CONT) != CURLE_OK) t.finish(CURLE_RECV_ERROR);
  }
  t.pump([&t] { return t.targetLen > 0; });
  t.target = nullptr;
  size_t got = t.targetLen;
  if (got > 0) return got;
  if (t.spillPos < t.spill.size()) return read(buf, size);
  if (t.done && t.result == CURLE_OK) return 0;
  return fail(t.failure());
}

// ---------------------------------------------------------------------------------------------

Client::Client(Settings settings) : pool_(std::make_shared<Pool>(std::move(settings))) {}
Client::~Client() = default;

Result<std::unique_ptr<Response>> Client::send(const Ctx& ctx, const Request& request) {
  if (auto e = ctx->err()) return fail(*e);
  auto slot = pool_->acquire(originOf(request.url));
  if (!slot) return fail(offlineError());
  auto t = std::make_unique<Response::Transfer>(pool_, std::move(slot), ctx);
  if (auto st = t->start(request); !st) return fail(st.error());
  t->pump([&t] { return t->headersDone; }, request.whileWaiting);
  if (!t->headersDone && !(t->done && t->result == CURLE_OK)) return fail(t->failure());
  if (t->status == 0) {
    long code = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &code);
    t->status = code;
  }
  return std::unique_ptr<Response>(new Response(std::move(t)));
}

}  // namespace quorvane::http
