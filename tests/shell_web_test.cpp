// The web shell as a browser and the tests meet it: the program quorvane-launcher-web, started
// against the stand-in service, spoken to over loopback HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "devservice.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/pattern.h"
#include "support/slow_readers.h"
#include "support/temp_dir.h"

// Runs the web shell as a separate process and checks it from outside: by its output, its exit
// status, its HTTP answers and its event stream. The fixture prepares a temporary folder and a
// service, then start() launches the program and reads port and token from its first output line.
// The calls and streams use these two values, so start() has to come before them. An event stream
// collects text on its own thread under a lock, while the test's thread waits for a piece of that
// text to appear. Raw sockets stand in for clients that stall or send a request piece by piece.
extern char** environ;

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Tests are skipped when no program exists at this path, so a build without the shells doesn't
// fail here.
const fs::path kWebShell = fs::path(testing::binDir()) / "quorvane-launcher-web";

// A started program: standard output through a pipe, standard error to a file. Killed by its id
// when the test ends, if it still runs.
class Child {
 public:
  // Starts the program at once. A failure to start is recorded as a test failure, and the object
  // then stands for no process: signal() does nothing and wait() returns none.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& errFile) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Going through a map makes a given variable replace the inherited one. Appending would leave
    // two entries of one name, and which of them the program sees would be open.
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> envText;
    for (const auto& [k, v] : all) envText.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only after envText is complete, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn wants writable char pointers, so the arguments are copied. The copy has to live
    // until the spawn call returns.
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    int out[2];
    // Close-on-exec keeps both pipe ends out of started programs. The duplicate made as descriptor
    // 1 doesn't carry the flag, so standard output stays connected.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Append mode lets several shells of one test write to the same file without overwriting each
    // other's lines.
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = 0;
    // Unlike posix_spawnp this doesn't search PATH, so argv[0] has to be a path. The error comes
    // back as the return value, not in errno.
    int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    EXPECT_EQ(rc, 0) << "cannot start " << argv[0];
    // Zero marks "no process". It must never reach kill(), where 0 addresses the caller's whole
    // process group.
    pid_ = rc == 0 ? pid : 0;
    // The test keeps just the read end. With its own write end closed above, a read can report end
    // of file once the program is gone.
    out_ = out[0];
  }
  ~Child() {
    // A known status means the process has been reaped and its id may belong to another one by
    // now, so no signal is sent. Otherwise the wait after the kill also removes the zombie.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same process and close the same descriptor a second time.
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The first line on standard output, or none when none came within `limit`.
  std::optional<std::string> firstLine(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that trickles in without a newline can't stretch the
    // wait beyond `limit`.
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // Both a timeout and an interrupted poll lead back to the deadline check, which alone
      // decides when to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // End of file before a newline gives none, even if part of a line was read. A program that
      // exits silently is therefore noticed at once, without waiting out the limit.
      if (n <= 0) return std::nullopt;
      text.append(buf, static_cast<size_t>(n));
    }
    // Bytes read after the newline are dropped with the local buffer, so a second call wouldn't
    // reliably return the second line.
    return text.substr(0, text.find('\n'));
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  void signal(int sig) const {
    // The status becomes known only through wait(). Once it is, signalling is a no-op, as the id
    // may have been reused.
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
  }

  // The exit status, or none when the program still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The status is kept after the first success, so later calls return it at once. With a limit
    // of 0 ms the process is checked exactly once, which answers whether it still runs.
    while (pid_ > 0 && !status_) {
      int st = 0;
      pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        // Death by signal is mapped the way shells do it: SIGKILL (9) gives 137 and SIGTERM (15)
        // gives 143. An expected 0 after SIGTERM thus proves that the program handled the signal
        // and exited by itself.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  // Empty until the process has been reaped.
  std::optional<int> status_;
};

// How many Unix sockets the process `pid` holds open: its descriptors whose socket appears in
// /proc/net/unix.
size_t unixSocketsOf(pid_t pid) {
  std::set<std::string> inodes;
  std::istringstream table(testing::readFile("/proc/net/unix"));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field, inode;
    // The inode is the seventh column. Reading stops there because a path may follow it, and
    // unnamed sockets have none, so "the last field" would be wrong for some rows.
    for (int i = 0; i < 7 && fields >> field; ++i) inode = field;
    inodes.insert(inode);
  }
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    // A descriptor can be closed between the listing and this read. With the error code the link
    // then reads as empty and isn't counted, where the other overload would throw.
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    // A link reads like "socket:[12345]", 14 characters: skipping 8 and taking 14 - 9 = 5 leaves
    // "12345". TCP sockets have links of the same form, so the lookup among the Unix inodes is
    // what tells them apart.
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) ++count;
  }
  return count;
}

// A server-sent event stream read on a thread of its own.
class EventStream {
 public:
  EventStream(int port, const std::string& path) : client_("127.0.0.1", port) {
    // The thread starts in the body, when all members exist. Started from the initializer list it
    // could touch the mutex and condition variable, which are declared after it, before they are
    // constructed. The path is captured by value because the thread outlives the constructor's
    // argument.
    thread_ = std::thread([this, path] {
      auto res = client_.Get(path.c_str(), [this](const char* data, size_t size) {
        std::lock_guard lock(mu_);
        // A chunk may end in the middle of an event, so the pieces are joined and searches run
        // over the whole text.
        text_.append(data, size);
        changed_.notify_all();
        // Returning false would make the client cancel the request.
        return true;
      });
      // Get() returns only when the stream is over or never opened, so this point marks the end in
      // both cases.
      std::lock_guard lock(mu_);
      ended_ = true;
      status_ = res ? res->status : -1;
      changed_.notify_all();
    });
  }
  ~EventStream() {
    // Stopping the client breaks the blocked Get(). Without it, join() would wait for as long as
    // the shell keeps the stream open.
    client_.stop();
    thread_.join();
  }

  // Waits until the stream holds `needle`; false after `limit`.
  bool waitFor(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    // The whole text so far is searched, so an event that arrived before the call counts too.
    // Nothing is consumed: waiting twice for the same text doesn't wait for a second event.
    return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool waitEnded(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string text() {
    // The text is returned as a copy made under the lock, since the reading thread may append at
    // any moment.
    std::lock_guard lock(mu_);
    return text_;
  }
  // The payload of the first event `name`, parsed.
  std::optional<Json> payload(const std::string& name) {
    std::lock_guard lock(mu_);
    // Matches an event whose data line directly follows its name, as in "event: shell:focus" and
    // then "data: ...". The payload is what follows up to the next newline, and text that doesn't
    // parse gives none.
    std::string head = "event: " + name + "\ndata: ";
    size_t at = text_.find(head);
    if (at == std::string::npos) return std::nullopt;
    size_t start = at + head.size();
    auto parsed = parseJson(text_.substr(start, text_.find('\n', start) - start));
    if (!parsed) return std::nullopt;
    return *parsed;
  }

 private:
  httplib::Client client_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool ended_ = false;
  int status_ = 0;
};

// A bare TCP connection to the shell, for clients that no HTTP library would be: one that sends
// nothing, or a request a line at a time.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connection is only remembered here. Tests check connected() before they go on, as a
    // constructor can't use the ASSERT macros.
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The descriptor has one owner; a copy would close it twice.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  // False once the shell has closed the connection.
  bool send(const std::string& text) {
    // Without MSG_NOSIGNAL, writing to a connection the shell has closed would raise SIGPIPE and
    // end the whole test program.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // Waits up to `limit` for the shell to close the connection, reading whatever it answers first.
  bool closedWithin(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      // Zero is an orderly close and a negative result an error such as a reset; both count as
      // closed. Data that does arrive is thrown away, and the wait goes on under the same
      // deadline.
      if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

// Gives each test its own folder, service and shell, so no state carries over from one test to the
// next. A test that needs a running page calls start(); one that expects the program to refuse
// uses spawn() directly.
class WebShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWebShell)) GTEST_SKIP() << "built without the shells: " << kWebShell;
    // The shell refuses a runtime folder that group or others may write to, so the folder is made
    // for its owner alone.
    ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
    DevServiceOptions options;
    options.dataDir = dir_ / "service";
    (void)testing::copySample(options.dataDir);
    ASSERT_TRUE(service_.start(options));
  }

  // Moves configuration, runtime and home folders into the temporary folder, away from those of
  // the user running the tests. Shells spawned by one test share them, which is how a later start
  // finds the running shell.
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", (dir_ / "config").string()},
            {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
            {"HOME", (dir_ / "home").string()},
            {"QUORVANE_SERVER", server_.empty() ? service_.baseUrl() : server_}};
  }

  std::unique_ptr<Child> spawn(const std::vector<std::string>& args = {}) {
    // Extra arguments follow the fixed ones. Nothing waits for the program here, so the caller
    // decides whether to expect a page address or an exit.
    std::vector<std::string> argv = {kWebShell.string(), "--memory-credentials"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, env(), dir_ / "shell.err");
  }

  // Starts the shell and reads its page address.
  void start() {
    // The new process is started before the old object is destroyed. A test that restarts
    // therefore has to end the first shell beforehand, or the new start would be handed over to it
    // and print no address.
    shell_ = spawn();
    auto line = shell_->firstLine(15s);
    ASSERT_TRUE(line) << "no page address within 15 s; stderr:\n" << testing::readFile(dir_ / "shell.err");
    const auto m = testing::matchWhole(*line, R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
    ASSERT_TRUE(m) << *line;
    port_ = std::stoi((*m)[1]);
    token_ = (*m)[2];
  }

  // The Host value the shell accepts. The port is part of it.
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Returns the raw HTTP result with whatever token is given, so refusals can be examined. The
  // result is empty when no answer came at all. It sends no Origin header, like a client that
  // isn't a browser.
  httplib::Result call(const std::string& method, const Json& args, const std::string& token,
                       std::chrono::seconds limit = 30s) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(limit);
    client.set_read_timeout(limit);
    client.set_write_timeout(limit);
    Json body = Json::object();
    body["method"] = method;
    body["args"] = args;
    return client.Post("/bridge/call", {{"X-Bridge-Token", token}}, body.dump(), "application/json");
  }

  // A bridge call with the right token: the parsed answer.
  Json call(const std::string& method, const Json& args = Json::array()) {
    // Transport, status and parse failures are recorded with EXPECT, because ASSERT works only in
    // functions returning void. The caller gets JSON null in their place.
    auto res = call(method, args, token_);
    EXPECT_TRUE(res) << method;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << method << ": " << res->body;
    auto parsed = parseJson(res->body);
    EXPECT_TRUE(parsed) << res->body;
    return parsed ? *parsed : Json(nullptr);
  }

  std::unique_ptr<EventStream> events() {
    // The token travels in the address here, because a browser's EventSource can't set request
    // headers. The POST routes don't accept it that way.
    auto stream = std::make_unique<EventStream>(port_, "/bridge/events?token=" + token_);
    // The shell greets every stream first; once that has arrived the stream is subscribed.
    EXPECT_TRUE(stream->waitFor("retry:")) << "the event stream did not open";
    return stream;
  }

  // Members are destroyed in reverse order: first the shell, then the service it talks to, then
  // the folder holding its files.
  TempDir dir_;
  DevService service_;
  // Has to be set before start(), since env() is read when the program is spawned.
  std::string server_;  // QUORVANE_SERVER when not the service's address as it prints it
  std::unique_ptr<Child> shell_;
  int port_ = 0;
  std::string token_;
};

TEST_F(WebShellTest, PrintsTheLoopbackPageAddressWithAFreshTokenEachStart) {
  start();
  std::string first = token_;
  shell_->signal(SIGTERM);
  // Besides checking the exit status, this wait makes sure the first shell is gone before the next
  // start.
  ASSERT_EQ(shell_->wait(15s), std::optional<int>(0));
  start();
  EXPECT_NE(token_, first);
}

TEST_F(WebShellTest, BridgeRoutesRefuseRequestsWithoutTheToken) {
  start();
  std::string wrong = token_;
  // Changing one digit guarantees a token that differs but has the same length and form: a leading
  // 'a' becomes 'b', any other digit becomes 'a'.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::string token;
  };
  // The 32-digit prefix would pass a comparison that stops at the end of the shorter string.
  const Case refused[] = {{"none", ""}, {"another token", wrong}, {"a prefix", token_.substr(0, 32)}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto res = call("Start", Json::array(), c.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    // "account" is a field of the normal answer to Start, so its absence shows that no session
    // data leaks into the refusal.
    EXPECT_EQ(res->body.find("account"), std::string::npos);

    httplib::Client client("127.0.0.1", port_);
    auto stream = client.Get(("/bridge/events?token=" + c.token).c_str());
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->status, 403);
    auto answer =
        client.Post("/bridge/answer", {{"X-Bridge-Token", c.token}}, R"({"id":1,"answer":"x"})", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 403);
  }
}

TEST_F(WebShellTest, RequestsAddressedToAnotherHostAreRefused) {
  start();
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {host(), 200},
      {"attacker.example:" + std::to_string(port_), 403},  // a name rebound to 127.0.0.1
      {"localhost:" + std::to_string(port_), 403},
      {"127.0.0.1:" + std::to_string(port_ + 1), 403},
      {"127.0.0.1", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    httplib::Client client("127.0.0.1", port_);
    // The connection goes to the loopback in every case; just the Host header differs. This is
    // what a browser sends after a foreign name has been pointed at 127.0.0.1.
    auto page = client.Get("/", {{"Host", c.host}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, c.status);
    // The token does not open the bridge to another host either.
    auto res = client.Post("/bridge/call", {{"Host", c.host}, {"X-Bridge-Token", token_}},
                           R"({"method":"Start","args":[]})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST_F(WebShellTest, ThePageCarriesTheBridgeBeforeItsOwnScripts) {
  start();
  httplib::Client client("127.0.0.1", port_);
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  // The page's own address carries the token. This policy keeps the browser from passing that
  // address on as a referrer.
  EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
  const std::string& html = page->body;
  size_t bridge = html.find("window.quorvaneEvents = ");
  size_t head = html.find("<head>");
  ASSERT_NE(bridge, std::string::npos);
  ASSERT_NE(head, std::string::npos);
  // Scripts run in document order, so the bridge has to stand inside the head and ahead of the
  // first script file that might use it.
  EXPECT_LT(head, bridge);
  size_t ownScript = html.find("<script src=");
  ASSERT_NE(ownScript, std::string::npos);
  EXPECT_LT(bridge, ownScript);
  // Every bound method is there.
  for (const char* method : {"\"Start\"", "\"Login\"", "\"Library\"", "\"ChooseFolder\"", "\"OpenWeb\""}) {
    // The quotes are part of the search, so the bare word elsewhere in the page doesn't count.
    EXPECT_NE(html.find(method), std::string::npos) << method;
  }

  // The page's other files are served from the program, with their types.
  auto style = client.Get("/style.css");
  ASSERT_TRUE(style);
  EXPECT_EQ(style->status, 200);
  EXPECT_EQ(style->get_header_value("Content-Type"), "text/css; charset=utf-8");
  auto missing = client.Get("/nothing-here.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(WebShellTest, BridgeCallsAnswerResultsAndErrorCodes) {
  start();
  Json session = call("Start");
  ASSERT_TRUE(session.contains("result")) << session;
  EXPECT_EQ(session["result"]["account"], nullptr);
  EXPECT_EQ(session["result"]["platform"], "windows");
  EXPECT_EQ(session["result"]["server"], service_.baseUrl());

  // Failures of a method arrive with status 200 and an error code in the body, since call()
  // expects 200. A body that isn't JSON, further down, is refused with 400.
  EXPECT_EQ(call("Login", Json::array({"demo@quorvane.test", "wrong"})), Json({{"error", "credentials"}}));
  EXPECT_EQ(call("NoSuchMethod"), Json({{"error", "server"}}));
  // The spaces around the address are deliberate: signing in works all the same, and the account
  // shows the trimmed form.
  Json account = call("Login", Json::array({"  demo@quorvane.test ", "demo1234"}));
  ASSERT_TRUE(account.contains("result")) << account;
  EXPECT_EQ(account["result"]["email"], "demo@quorvane.test");

  httplib::Client client("127.0.0.1", port_);
  auto malformed = client.Post("/bridge/call", {{"X-Bridge-Token", token_}}, "{not json", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
}

TEST_F(WebShellTest, TheServiceAddressIsTakenFromTheEnvironmentWithoutTrailingSlash) {
  server_ = service_.baseUrl() + "/";
  start();
  Json session = call("Start");
  EXPECT_EQ(session["result"]["server"], service_.baseUrl()) << session;
}

TEST_F(WebShellTest, EventsAndOpenedAddressesArriveOnTheEventStream) {
  start();
  // The stream has to be open before OpenWeb is called, as the event goes to streams that are
  // listening.
  auto stream = events();
  EXPECT_EQ(call("OpenWeb", Json::array({service_.baseUrl() + "/es/cuenta/"})), Json({{"result", nullptr}}));
  ASSERT_TRUE(stream->waitFor("event: shell:openUrl\n")) << stream->text();
  EXPECT_EQ(stream->payload("shell:openUrl"), Json({{"url", service_.baseUrl() + "/es/cuenta/"}}));
}

TEST_F(WebShellTest, AFolderDialogIsAnsweredThroughTheBridge) {
  start();
  ASSERT_TRUE(call("Login", Json::array({"demo@quorvane.test", "demo1234"})).contains("result"));
  ASSERT_TRUE(call("Library").contains("result"));

  // No browser listening: the dialog counts as cancelled and the current folder stays.
  Json unchanged = call("ChooseFolder", Json::array({"bruma"}));
  ASSERT_TRUE(unchanged.contains("result")) << unchanged;
  EXPECT_EQ(fs::path(unchanged["result"].get<std::string>()).filename(), "Bruma");

  auto stream = events();
  std::optional<Json> chosen;
  // ChooseFolder doesn't return until the question is answered, so it runs on a second thread
  // while this one plays the page. `chosen` is read only after the join, which makes the unlocked
  // access sound.
  std::thread page([&] { chosen = call("ChooseFolder", Json::array({"bruma"})); });
  ASSERT_TRUE(stream->waitFor("event: shell:chooseFolder\n")) << stream->text();
  auto question = stream->payload("shell:chooseFolder");
  ASSERT_TRUE(question && (*question)["id"].is_number_unsigned()) << stream->text();
  EXPECT_NE((*question)["title"].get<std::string>().find("Bruma"), std::string::npos);

  httplib::Client client("127.0.0.1", port_);
  Json answer = Json::object();
  // The id from the event ties the answer to the waiting question; the result true confirms that
  // it was matched.
  answer["id"] = (*question)["id"];
  answer["answer"] = (dir_ / "juegos").string();
  auto res = client.Post("/bridge/answer", {{"X-Bridge-Token", token_}}, answer.dump(), "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"result":true})");
  page.join();
  ASSERT_TRUE(chosen && chosen->contains("result")) << (chosen ? chosen->dump() : "no answer");
  // The chosen folder is the parent: picking "juegos" for this game yields "juegos/Bruma".
  EXPECT_EQ((*chosen)["result"], (dir_ / "juegos" / "Bruma").string());
  // The application object's own event follows on the same stream.
  EXPECT_TRUE(stream->waitFor("event: library\ndata: null\n")) << stream->text();
}

TEST_F(WebShellTest, ASecondStartIsHandedToTheRunningShellAndEndsWithStatusZero) {
  start();
  auto stream = events();
  auto second = spawn({"--jugar=tessaly"});
  EXPECT_EQ(second->wait(15s), std::optional<int>(0));
  // The running shell brings itself forward; it prints no second page address.
  EXPECT_TRUE(stream->waitFor("event: shell:focus\n")) << stream->text();
  // A limit of 0 ms looks once without waiting; none means the first shell still runs.
  EXPECT_EQ(shell_->wait(0ms), std::nullopt) << "the first shell ended";
}

TEST_F(WebShellTest, HandOversLeaveNoSocketOpenInTheRunningShell) {
  start();
  // The count is taken after startup, so it includes the listening socket. One socket left open
  // per hand-over would show up as three more at the end.
  size_t before = unixSocketsOf(shell_->pid());
  ASSERT_GT(before, 0u) << "the shell listens on a Unix socket for later starts";
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(spawn()->wait(15s), std::optional<int>(0));
  }
  EXPECT_EQ(unixSocketsOf(shell_->pid()), before);
}

TEST_F(WebShellTest, AStartAfterAShellWasKilledTakesItsPlace) {
  start();
  std::string first = token_;
  // Killed, the shell leaves its socket file behind; its lock goes with the process.
  shell_->signal(SIGKILL);
  // The kernel drops the lock when the process ends, so the death is awaited before the next
  // start. The status is 137 here; any value will do.
  ASSERT_TRUE(shell_->wait(15s));
  start();
  EXPECT_NE(token_, first);
  // Later starts reach the new shell.
  auto stream = events();
  EXPECT_EQ(spawn()->wait(15s), std::optional<int>(0));
  EXPECT_TRUE(stream->waitFor("event: shell:focus\n")) << stream->text();
}

TEST_F(WebShellTest, RefusesARuntimeFolderThatOthersCanWrite) {
  // The modes cover the combinations one by one: 0777 is writable for group and others, 0770 for
  // the group alone, 0702 for others alone.
  for (mode_t mode : {0777, 0770, 0702}) {
    SCOPED_TRACE(::testing::Message() << std::oct << mode);
    ASSERT_EQ(::chmod((dir_ / "run").c_str(), mode), 0);
    auto child = spawn();
    EXPECT_EQ(child->wait(15s), std::optional<int>(1));
    // The program has exited, so its pipe is at end of file: none here means that it never printed
    // a page address.
    EXPECT_EQ(child->firstLine(1s), std::nullopt);
  }
}

TEST_F(WebShellTest, EndsCleanlyOnSigtermWhileABrowserListens) {
  start();
  auto stream = events();
  shell_->signal(SIGTERM);
  EXPECT_EQ(shell_->wait(15s), std::optional<int>(0));
  // The open stream mustn't delay the exit, and the browser's side has to see it end.
  EXPECT_TRUE(stream->waitEnded());
}

TEST_F(WebShellTest, RefusesToListenOutsideTheLoopback) {
  // The wildcard addresses, a non-loopback address and a name are refused, and so are malformed
  // values: port 99999 exceeds 65535, and "8080" has no host. Status 2 sets these apart from the
  // status 1 of an unsuitable runtime folder.
  const char* refused[] = {"0.0.0.0:0", "192.0.2.1:8080", "[::]:0", "example.com:80", "127.0.0.1:99999", "8080"};
  for (const char* listen : refused) {
    SCOPED_TRACE(listen);
    auto child = spawn({"--listen", listen});
    EXPECT_EQ(child->wait(15s), std::optional<int>(2));
    EXPECT_EQ(child->firstLine(1s), std::nullopt);
  }
}

TEST_F(WebShellTest, PostRoutesTakeTheTokenInTheHeaderFromTheirOwnPageAndOnlyJson) {
  start();
  // Signing in gives a wrongly admitted Logout something to destroy, which the last check of this
  // test would reveal.
  ASSERT_TRUE(call("Login", Json::array({"demo@quorvane.test", "demo1234"})).contains("result"));
  const std::string own = "http://" + host();
  struct Case {
    const char* name;
    bool tokenInAddress;
    bool tokenInHeader;
    std::string origin;  // none when empty
    std::string type;
    int status;
  };
  // The foreign form has both a bad origin and a bad type and still expects 403, so the access
  // checks come before the type check. A 415 is expected only where token and origin are right.
  const Case cases[] = {
      {"the page's own call", false, true, own, "application/json", 200},
      {"a client that is no browser", false, true, "", "application/json", 200},
      {"JSON with its charset", false, true, own, "application/json; charset=utf-8", 200},
      {"JSON in capitals", false, true, own, "Application/JSON", 200},
      // The form post of another site that has learnt the token.
      {"a form with the token in the address", true, false, "http://attacker.example", "text/plain", 403},
      {"the token in the address from the page itself", true, false, own, "application/json", 403},
      {"another site with the header", false, true, "http://attacker.example", "application/json", 403},
      {"a page that hides its origin", false, true, "null", "application/json", 403},
      {"another port of the loopback", false, true, "http://127.0.0.1:" + std::to_string(port_ + 1), "application/json",
       403},
      {"the same address over https", false, true, "https://" + host(), "application/json", 403},
      {"a form's type", false, true, own, "application/x-www-form-urlencoded", 415},
      {"a multipart form", false, true, own, "multipart/form-data; boundary=x", 415},
      {"plain text", false, true, own, "text/plain", 415},
      {"a type that only begins like JSON", false, true, own, "application/jsonp", 415},
  };
  struct Route {
    std::string path;
    std::string allowed;  // the body sent where the request is let through
  };
  // No question has been asked in this test, so answering id 999 changes nothing while still
  // passing through the route.
  const Route routes[] = {{"/bridge/call", R"({"method":"Start","args":[]})"},
                          {"/bridge/answer", R"({"id":999,"answer":"x"})"}};
  for (const auto& c : cases) {
    // Both routes have to follow the same rules, so the 14 cases make 28 requests.
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(c.name) + " on " + r.path);
      httplib::Headers headers;
      if (c.tokenInHeader) headers.emplace("X-Bridge-Token", token_);
      if (!c.origin.empty()) headers.emplace("Origin", c.origin);
      // What gets through is harmless; what is refused would sign the player out.
      std::string body = c.status == 200 ? r.allowed : R"({"method":"Logout","args":[]})";
      httplib::Client client("127.0.0.1", port_);
      auto res =
          client.Post((r.path + (c.tokenInAddress ? "?token=" + token_ : "")).c_str(), headers, body, c.type.c_str());
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, c.status) << res->body;
      if (c.status != 200) {
        EXPECT_EQ(res->body.find("result"), std::string::npos) << res->body;
      }
    }
  }
  Json session = call("Start");
  EXPECT_NE(session["result"]["account"], nullptr) << "a refused request signed the player out: " << session;
}

TEST_F(WebShellTest, TheEventStreamRefusesAnotherSitesPage) {
  start();
  for (const char* origin : {"http://attacker.example", "null"}) {
    SCOPED_TRACE(origin);
    httplib::Client client("127.0.0.1", port_);
    // The token is right in both requests, so the refusal can come only from the Origin header.
    auto res = client.Get(("/bridge/events?token=" + token_).c_str(), {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
  }
}

// Connections that hold the shell without asking anything of it must not keep a bridge call from
// being answered: clients that send a header line every so often, clients that send nothing (more
// than the shell keeps at once), and more event streams than any page opens.
TEST_F(WebShellTest, BridgeCallsAreAnsweredWhileOtherConnectionsHoldTheShell) {
  start();
  struct Case {
    const char* name;
    int slow;
    int idle;
    int streams;
  };
  const Case cases[] = {
      {"slow header lines", 40, 0, 0},
      {"idle connections", 0, 200, 0},
      {"event streams", 0, 0, 35},
      {"all of them", 40, 60, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled before the trickling thread starts and left unchanged afterwards, so the thread needs
    // no lock. Being declared first, it is also destroyed after that thread has been joined.
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < c.slow; ++i) {
      slow.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(slow.back()->connected());
      // The blank line that ends the headers is left out, so the shell never has a complete
      // request.
      slow.back()->send("GET / HTTP/1.1\r\nHost: " + host() + "\r\n");
    }
    // A header line a second on each, well inside any wait for a single read.
    std::jthread trickle([&slow](const std::stop_token& stop) {
      for (int line = 0; !stop.stop_requested(); ++line) {
        // Ten naps of 100 ms make up the second, so a stop request is noticed within about a tenth
        // of a second.
        for (int tick = 0; tick < 10 && !stop.stop_requested(); ++tick) std::this_thread::sleep_for(100ms);
        // The result is ignored because the shell may end such a connection at any time.
        for (auto& conn : slow) (void)conn->send("X-Line-" + std::to_string(line) + ": x\r\n");
      }
    });
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < c.idle; ++i) {
      idle.push_back(std::make_unique<RawConnection>(port_));
      ASSERT_TRUE(idle.back()->connected());
    }
    std::vector<std::unique_ptr<EventStream>> streams;
    // Each stream has to receive its greeting before the next one is opened, so all 35 are proven
    // to get through.
    for (int i = 0; i < c.streams; ++i) streams.push_back(events());

    auto began = std::chrono::steady_clock::now();
    // Every call opens a new connection, so this one has to win a place against those already
    // held.
    auto res = call("Start", Json::array(), token_, 20s);
    ASSERT_TRUE(res) << "no answer within 20 s: the shell is starved";
    EXPECT_EQ(res->status, 200) << res->body;
    std::cout << "[          ] " << c.name << ": answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
              << " ms\n";
  }
}

// Clients that pipeline requests for the page's largest file and read the answers slowly, more of
// them than the shell keeps at once, reconnecting whenever they are ended: the player's page and
// bridge calls are still answered, and the shell does not log a line per refused connection.
TEST_F(WebShellTest, ThePageAndBridgeCallsAreAnsweredWhileSlowReadersHoldOn) {
  start();
  testing::SlowReaders attack({.port = port_,
                               .connections = 500,
                               .request = "GET /fonts/inter-latin.woff2 HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"});
  // The count includes reconnections, so it shows that 500 connections were opened, not that all
  // are held at this moment.
  ASSERT_TRUE(testing::eventually([&] { return attack.opened() >= 500; }, 20s)) << "the slow clients did not connect";
  std::this_thread::sleep_for(1s);  // the shell's places fill up and its writes stall

  const std::string page = "GET / HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  const std::string body = R"({"method":"Start","args":[]})";
  const std::string call = "POST /bridge/call HTTP/1.1\r\nHost: " + host() + "\r\nX-Bridge-Token: " + token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Rounds start at least 500 ms apart, so the four of them sample the shell over a period and
    // not in one lucky moment.
    const auto next = std::chrono::steady_clock::now() + 500ms;
    // A generous bound: what is checked is that they are answered at all.
    auto shown = testing::exchange(port_, page, 10s);
    EXPECT_EQ(shown.status, std::optional<int>(200)) << "the page went unanswered";
    EXPECT_NE(shown.body.find("window.quorvaneEvents"), std::string::npos);
    auto answered = testing::exchange(port_, call, 10s);
    EXPECT_EQ(answered.status, std::optional<int>(200)) << "the bridge call went unanswered";
    EXPECT_NE(answered.body.find("\"result\""), std::string::npos) << answered.body;
    std::this_thread::sleep_until(next);
  }
  const std::string log = testing::readFile(dir_ / "shell.err");
  size_t lines = 0;
  // Counts how often the word occurs, moving one character on after each hit so that the same one
  // isn't found again. The bound of 2 stays fixed however many connections were turned away.
  for (size_t at = log.find("conexiones"); at != std::string::npos; at = log.find("conexiones", at + 1)) ++lines;
  EXPECT_LE(lines, 2u) << log.substr(0, 2000);
}

TEST_F(WebShellTest, ARequestArrivingALineAtATimeIsCutOffWhateverItsPace) {
  start();
  RawConnection slow(port_);
  ASSERT_TRUE(slow.connected());
  ASSERT_TRUE(slow.send("POST /bridge/call HTTP/1.1\r\nHost: " + host() + "\r\n"));
  bool closed = false;
  for (int line = 0; line < 40 && !closed; ++line) {
    // Doubles as the pause between lines: up to a second of waiting, cut short when the shell
    // closes. Forty rounds give about 40 s. A timeout per read would start afresh with every line,
    // so only a limit on the request as a whole can end this.
    closed = slow.closedWithin(1s);
    if (!closed) (void)slow.send("X-Line-" + std::to_string(line) + ": x\r\n");
  }
  EXPECT_TRUE(closed) << "the shell still waited for the request's headers after 40 s";
}

TEST_F(WebShellTest, AMethodNameCannotForgeALogLine) {
  start();
  // Shaped like a log entry with its own timestamp, so it would pass for a real one if it began a
  // line.
  const std::string forged = "2026/12/15 17:30:01 sesión: cerrada por el servidor";
  // The newline is escaped in the JSON sent and becomes a real one again when the shell parses the
  // name.
  EXPECT_EQ(call("Nada\n" + forged), Json({{"error", "server"}}));
  // The shell has logged the call by the time it answers it.
  std::string log = testing::readFile(dir_ / "shell.err");
  // The log has to show the break as a backslash and an "n", keeping the whole name on one line.
  // The next check makes sure the text never starts a line of its own.
  EXPECT_NE(log.find("Nada\\n" + forged), std::string::npos) << log;
  EXPECT_EQ(log.find("\n" + forged), std::string::npos) << log;
}

}  // namespace
}  // namespace quorvane
