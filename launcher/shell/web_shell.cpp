#include "shell/web_shell.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/page_code.h"
#include "shell/bridge_script.h"
#include "shell/page_files.h"
#include "shell/page_server.h"
#include "shell/single_instance.h"
#include "shell/web_system.h"
#include "shell/workers.h"
#include "store/state.h"

namespace quorvane {

namespace {

using namespace std::chrono_literals;

// The event streams at once (a newer one ends the oldest: a page that went away without closing
// its stream), and the pause after which a quiet stream sends a comment to find a browser that
// has gone.
constexpr size_t kMaxStreams = 16;
constexpr auto kKeepAlive = 15s;
// A tab names itself (bridge_http.js) in at most this many characters.
constexpr size_t kMaxTabName = 64;
// The launcher this one replaces has ended when this one starts, but the system may take a moment
// to give its port back (Windows, which has no address reuse for us): asked this often, this long.
constexpr auto kCarriedBindStep = 100ms;
constexpr int kCarriedBindTries = 30;

// The tab whose bridge call runs on this thread: an address that the call opens goes to that tab
// alone, not to every tab that shows the page.
thread_local std::string callingTab;

struct CallingTab {
  explicit CallingTab(std::string tab) { callingTab = std::move(tab); }
  ~CallingTab() { callingTab.clear(); }
  CallingTab(const CallingTab&) = delete;
  CallingTab& operator=(const CallingTab&) = delete;
};

std::string tabName(std::string given) {
  return given.size() <= kMaxTabName ? given : std::string();
}

// Compared in a time that does not depend on where the texts differ, so that the token cannot be
// guessed a character at a time from how long refusals take.
bool sameSecret(const std::string& given, const std::string& token) {
  if (token.empty() || given.size() != token.size()) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < token.size(); ++i) differ |= static_cast<unsigned char>(given[i] ^ token[i]);
  return differ == 0;
}

std::string dumpAscii(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

page::Answer answerJson(int status, const Json& body) {
  return page::Answer{.status = status,
                      .contentType = "application/json",
                      .body = dumpAscii(body),
                      .headers = {{"Cache-Control", "no-store"}}};
}

Json errorBody(std::string_view code) {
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
    std::string tab;  // the name its page gave itself, or empty
    std::deque<std::string> queue;
    bool greeted = false;
    bool ended = false;  // pushed out by newer streams
    // What this stream last told its page of the close question; only its own thread reads it.
    std::optional<bool> guardSent;
  };

  ShellOptions options;
  const Ctx root = Context::background();
  std::string token;
  std::string host;  // the only Host header accepted
  std::string index;
  // Names this process to the pages: one that sees another name on its stream is now served by
  // the launcher that replaced this one, and loads that one's page.
  std::string instance;
  std::optional<CarriedShell> carried;
  WebShell::Kept kept;
  Workers workers;

  std::mutex mu;
  std::condition_variable changed;  // events queued, dialog answered, closing
  bool closing = false;
  bool guardRunning = false;  // the before-close hook runs for a quit()
  StartGate started;
  page::Server* server = nullptr;
  PageWindow* window = nullptr;  // while run() serves
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  std::map<uint64_t, std::function<void(Json)>> pending;
  uint64_t nextDialog = 1;

  static std::string eventText(const std::string& event, const Json& payload) {
    return "event: " + event + "\ndata: " + dumpAscii(payload) + "\n\n";
  }

  void push(const std::string& event, const Json& payload) { pushTo({}, event, payload); }

  // To the streams of `tab`, or to every stream when `tab` is empty or has none open.
  void pushTo(const std::string& tab, const std::string& event, const Json& payload) {
    std::string message = eventText(event, payload);
    std::lock_guard lock(mu);
    const bool reachable =
        !tab.empty() && std::ranges::any_of(subscribers, [&](const auto& s) { return s->tab == tab; });
    for (auto& s : subscribers) {
      if (!reachable || s->tab == tab) s->queue.push_back(message);
    }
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
  bool authorised(const page::Request& req) const {
    if (req.method == "POST") return sameSecret(req.header("X-Bridge-Token"), token);
    std::string given = req.hasHeader("X-Bridge-Token") ? req.header("X-Bridge-Token") : req.param("token");
    return sameSecret(given, token);
  }

  // Browsers name the page that sent a request in Origin (every POST, and every request made in
  // CORS mode); "null" is a page that hides where it comes from. Clients that are no browser send
  // none.
  bool fromOwnPage(const page::Request& req) const {
    return !req.hasHeader("Origin") || req.header("Origin") == "http://" + host;
  }

  // Only JSON bodies, so that a page of another site cannot send a bridge request as a simple
  // request (a form's types and text/plain go without the preflight that this server never passes).
  static bool sendsJson(const page::Request& req) {
    std::string type = req.header("Content-Type");
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json";
  }

  // Every request: the screen, then the route.
  page::Answer handle(const page::Request& req) {
    if (auto refused = screen(req)) return std::move(*refused);
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (req.method == "POST" && req.path == "/bridge/call") return callMethod(req);
    if (req.method == "POST" && req.path == "/bridge/answer") return answerDialog(req);
    if (get && req.path == "/bridge/events") return streamEvents(tabName(req.param("tab")));
    if (get) return serveFile(req);
    return page::Answer{.status = 404, .contentType = "text/plain; charset=utf-8", .body = "not found"};
  }

  // Before any route: the Host header, and the token for the bridge routes.
  std::optional<page::Answer> screen(const page::Request& req) const {
    // A page of another site whose name has been pointed at 127.0.0.1 sends its own name as Host.
    if (req.header("Host") != host)
      return page::Answer{.status = 403, .contentType = "text/plain", .body = "forbidden"};
    if (!req.path.starts_with("/bridge/")) return std::nullopt;
    if (!fromOwnPage(req) || !authorised(req)) return answerJson(403, errorBody("forbidden"));
    if (req.method == "POST" && !sendsJson(req)) return answerJson(415, errorBody(textOf(PageCode::server)));
    return std::nullopt;
  }

  // POST /bridge/call: one bound method, once the start-up hook has returned.
  page::Answer callMethod(const page::Request& req) {
    if (!started.wait()) return answerJson(503, Bridge::failed(badRequest()));
    if (options.bridge == nullptr) return answerJson(200, Bridge::failed(badRequest()));
    const CallingTab calling(tabName(req.header("X-Bridge-Tab")));
    Bridge::Reply reply = options.bridge->call(std::string_view(req.body));
    return answerJson(reply.request == Bridge::Request::malformed ? 400 : 200, reply.body);
  }

  // POST /bridge/answer: the browser's answer to a dialog that waits in dialog().
  page::Answer answerDialog(const page::Request& req) {
    auto body = parseJson(req.body);
    if (!body || !body->is_object() || !(*body)["id"].is_number_unsigned()) {
      return answerJson(400, errorBody(textOf(PageCode::server)));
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
    return answerJson(200, ok);
  }

  // GET /bridge/events: a server-sent event stream that lives until the browser or the shell goes.
  page::Answer streamEvents(std::string tab) {
    auto sub = std::make_shared<Subscriber>();
    sub->tab = std::move(tab);
    {
      std::lock_guard lock(mu);
      if (subscribers.size() >= kMaxStreams) {
        logf("web: demasiados flujos de eventos, se cierra el más antiguo");
        subscribers.front()->ended = true;
        subscribers.erase(subscribers.begin());
        changed.notify_all();
      }
      subscribers.push_back(sub);
      if (window != nullptr) window->pagesConnected(subscribers.size());
    }
    page::Answer answer{.contentType = "text/event-stream", .headers = {{"Cache-Control", "no-store"}}};
    answer.stream = [this, sub](std::string& piece) { return nextEvents(*sub, piece); };
    answer.streamEnded = [this, sub] {
      std::lock_guard lock(mu);
      std::erase(subscribers, sub);
      if (window != nullptr) window->pagesConnected(subscribers.size());
    };
    return answer;
  }

  // One piece of a stream: the greeting, the events queued meanwhile, or a keep-alive comment;
  // false once the stream ends.
  bool nextEvents(Subscriber& sub, std::string& out) {
    {
      std::unique_lock lock(mu);
      if (!sub.greeted) {
        sub.greeted = true;
        Json hello = Json::object();
        hello["instance"] = instance;
        out = "retry: 1000\n\n" + eventText("shell:hello", hello);
      } else {
        changed.wait_for(lock, kKeepAlive, [&] { return !sub.queue.empty() || closing || sub.ended; });
        if (closing || sub.ended) return false;
        while (!sub.queue.empty()) {
          out += sub.queue.front();
          sub.queue.pop_front();
        }
      }
    }
    // Without the lock: the hook asks the application object, which may be sending an event.
    tellGuard(sub, out);
    // A comment line every so often finds a browser that has gone away.
    if (out.empty()) out = ": ping\n\n";
    return true;
  }

  // "shell:guard" when the close question's need changed since the stream last said. A task's start
  // and end each bring an event (its progress, the library), so looking after each piece finds it.
  void tellGuard(Subscriber& sub, std::string& out) {
    const bool asks = options.hooks.closeAsks && options.hooks.closeAsks();
    if (sub.guardSent == asks) return;
    sub.guardSent = asks;
    Json guard = Json::object();
    guard["ask"] = asks;
    out += eventText("shell:guard", guard);
  }

  // Every other GET: the page, its files, then the art route.
  page::Answer serveFile(const page::Request& req) {
    page::Answer answer = pageFile(req.path);
    answer.headers.emplace_back("Cache-Control", "no-store");
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return answer;
  }

  page::Answer pageFile(const std::string& path) {
    if (path == "/" || path == "/index.html") {
      // The page address carries the token: no other site may learn it from a Referer.
      return page::Answer{
          .contentType = "text/html; charset=utf-8", .body = index, .headers = {{"Referrer-Policy", "no-referrer"}}};
    }
    if (const PageFile* file = findPageFile(path)) {
      return page::Answer{.contentType = std::string(file->type), .body = std::string(file->bytes)};
    }
    return serveOther(path);
  }

  // The art route, for every path that is not a page file.
  page::Answer serveOther(const std::string& path) {
    PageAnswer answer = options.otherRequests ? options.otherRequests(root->child(), path) : PageAnswer{};
    if (answer.status == 404 || answer.contentType.empty()) {
      return page::Answer{.status = 404, .contentType = "text/plain; charset=utf-8", .body = "not found"};
    }
    return page::Answer{.status = answer.status, .contentType = answer.contentType, .body = std::move(answer.body)};
  }

  // The token, and the page with the bridge script that the token opens.
  Status preparePage() {
    token = carried ? carried->token : randomToken();
    instance = randomToken().substr(0, 16);
    if (token.empty() || instance.empty())
      return fail(Error(ErrorKind::other, "no se pudo generar el token del puente"));
    const PageFile* page = findPageFile("/index.html");
    index = withBridge(page != nullptr ? page->bytes : std::string_view("<!doctype html><head></head>"),
                       std::string(httpBridgeScript()));
    return {};
  }

  // Binds `svr` to the address (a free port when it names none); from then on close() stops it.
  Status bind(page::Server& svr, const ListenAddress& listen) {
    auto port = svr.bind(listen.host, listen.port);
    if (!port) {
      const std::string where = listen.port == 0 ? listen.host : listen.authority(listen.port);
      return fail(Error(ErrorKind::other, "no se puede escuchar en " + where + ": " + port.error().message()));
    }
    host = listen.authority(*port);
    std::lock_guard lock(mu);
    server = &svr;
    return {};
  }

  // The address of the launcher this one replaces, when it is free; else `listen`.
  Status bindCarried(page::Server& svr, const ListenAddress& listen) {
    if (carried) {
      auto before = parseListen(carried->listen);
      for (int i = 0; before && i < kCarriedBindTries; ++i) {
        if (i > 0) std::this_thread::sleep_for(kCarriedBindStep);
        if (bind(svr, *before)) return {};
      }
      logf("web: %s no está libre; la página abierta no seguirá a este launcher", carried->listen.c_str());
      token = randomToken();
      if (token.empty()) return fail(Error(ErrorKind::other, "no se pudo generar el token del puente"));
    }
    return bind(svr, listen);
  }

  // Through the before-close hook, as the window's close button: on a worker, since the hook may
  // ask the page and wait for its answer.
  void requestClose() {
    {
      std::lock_guard lock(mu);
      if (closing || guardRunning) return;
      guardRunning = options.hooks.beforeClose != nullptr;
    }
    if (!options.hooks.beforeClose) {
      close();
      return;
    }
    bool queued = workers.start([this] {
      const bool keep = options.hooks.beforeClose(root);
      {
        std::lock_guard lock(mu);
        guardRunning = false;
      }
      if (!keep) close();
    });
    if (!queued) close();
  }

  void forgetServer() {
    std::lock_guard lock(mu);
    server = nullptr;
    window = nullptr;
  }

  void bringWindowForward() {
    std::lock_guard lock(mu);
    if (window != nullptr) window->bringForward();
  }

  void close() {
    page::Server* svr;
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
                          std::ostream& out, PageWindow* window) {
  Impl& s = *impl_;

  SingleInstance instance(configDir());
  auto role = instance.claim(args, cwd);
  if (!role) return fail(role.error());
  if (*role == SingleInstance::Role::handedOver) return 0;

  if (auto ok = s.preparePage(); !ok) return fail(ok.error());
  page::Server svr([&s](const page::Request& req) { return s.handle(req); });
  if (auto ok = s.bindCarried(svr, listen); !ok) return fail(ok.error());

  const std::string address = "http://" + s.host + "/?token=" + s.token;
  out << address << std::endl;
  if (window != nullptr) {
    std::lock_guard lock(s.mu);
    s.window = window;
    // The window's browser has gone, and its page asked before it went: no second question.
    window->open(address, [&s] { s.close(); });
  }

  std::jthread signalWatch = watchEndRequests([&s] { s.close(); });
  s.started.runHook(s.workers, s.options.hooks.startup, s.root);
  instance.listen([&s](const std::vector<std::string>& later, const std::string& dir) {
    if (s.options.hooks.secondInstance) s.options.hooks.secondInstance(later, dir);
  });

  if (!s.root->done()) svr.serve();

  // Stop taking work, cancel, wake whoever waits, join.
  s.close();
  instance.stop();
  signalWatch.request_stop();
  signalWatch.join();
  s.forgetServer();
  s.workers.joinAll();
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
  // Nothing here can open the player's browser, which may run on another desktop or as another
  // user: the page that asked opens the address in a new tab itself, while the player's click
  // still counts for it.
  logf("web: abrir en el navegador: %s", url.c_str());
  Json payload = Json::object();
  payload["url"] = url;
  impl_->pushTo(callingTab, "shell:openUrl", payload);
}

void WebShell::showWindow() {
  impl_->push("shell:focus", nullptr);
  impl_->bringWindowForward();
}

void WebShell::quit() {
  impl_->requestClose();
}

void WebShell::keepOnRestart(Kept kept) {
  impl_->kept = std::move(kept);
}

void WebShell::carryOn(CarriedShell carried) {
  impl_->carried = std::move(carried);
}

StartWith WebShell::restartWith() const {
  const Impl& s = *impl_;
  CarriedShell carried{s.host, s.token, s.kept.session ? s.kept.session() : std::nullopt};
  return StartWith{s.kept.options, {carriedVariable(carried)}};
}

}  // namespace quorvane
