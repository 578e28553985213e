// The web shell and the command line side by side, against one stand-in service and one set of
// the launcher's folders, as a player runs them: what one program does to a game (plays it,
// downloads it, pauses it) the other sees and respects, also once the first has closed or died.
// Run inside the private keyring of tests/keyring/run.sh, where the command line keeps its
// session; the web shell keeps its own in memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "sample.h"
#include "store/state.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace quorvane::devservice;
using testing::eventually;
using testing::ProcessResult;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

const fs::path kCli = fs::path(testing::binDir()) / "quorvane";
const fs::path kWeb = fs::path(testing::binDir()) / "quorvane-launcher-web";

// A program started in the background with the test's environment, its output in a file (or read
// through a pipe for the web shell's first line). Killed by its id when the test ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out, bool pipeOut = false) {
    int fds[2] = {-1, -1};
    if (pipeOut) {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (pipeOut) {
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipeOut) {
      ::close(fds[1]);
      out_ = fds[0];
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (128 + the signal for a program a signal ended); none at the time limit.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // The first line on the piped standard output; none within `limit`.
  std::optional<std::string> firstLine(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    while (text.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[256];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      text.append(buf, static_cast<size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// The web shell as the page meets it: bridge calls, and the event stream read on a thread.
class WebShell {
 public:
  explicit WebShell(const fs::path& log) : child_({kWeb.string(), "--memory-credentials"}, log, true) {
    auto line = child_.firstLine(20s);
    const auto m = line ? testing::matchWhole(*line, R"(http://127\.0\.0\.1:(\d+)/\?token=(\w+))") : std::nullopt;
    if (!m) {
      ADD_FAILURE() << "no address from the web shell: " << line.value_or("(none)") << readFile(log.string() + ".err");
      return;
    }
    port_ = std::stoi((*m)[1]);
    token_ = (*m)[2];
    events_ = std::thread([this] {
      httplib::Client client("127.0.0.1", port_);
      client.set_read_timeout(120s);
      (void)client.Get(("/bridge/events?token=" + token_).c_str(), [this](const char* data, size_t size) {
        std::lock_guard lock(mu_);
        text_.append(data, size);
        changed_.notify_all();
        return !stopping_;
      });
    });
  }
  ~WebShell() { close(); }
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // {"result": R} or {"error": CODE}.
  Json call(const std::string& method, const Json& args = Json::array()) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60s);
    Json body = {{"method", method}, {"args", args}};
    auto res = client.Post("/bridge/call", {{"X-Bridge-Token", token_}}, body.dump(), "application/json");
    if (!res || res->status != 200) return {{"error", "transport"}};
    return Json::parse(res->body);
  }
  [[nodiscard]] std::string error(const std::string& method, const std::string& id) {
    Json answer = call(method, Json::array({id}));
    return answer.contains("error") ? answer["error"].get<std::string>() : "";
  }
  Json game(const std::string& id) {
    Json list = call("Library");
    for (const Json& g : list.value("result", Json::array())) {
      if (g["id"] == id) return g;
    }
    return nullptr;
  }
  std::string status(const std::string& id) {
    Json g = game(id);
    return g.is_null() ? "(none)" : g["status"].get<std::string>();
  }
  // How many "library" events the page got so far.
  size_t libraryEvents() {
    std::lock_guard lock(mu_);
    size_t count = 0;
    for (size_t at = text_.find("event: library"); at != std::string::npos; at = text_.find("event: library", at + 1)) {
      ++count;
    }
    return count;
  }
  // How much of the event stream arrived so far: a position for the waits below.
  size_t streamSize() {
    std::lock_guard lock(mu_);
    return text_.size();
  }
  // Waits until the page got, past the position `from`, the progress of another program's task of
  // `game`, which the shell sends at each look while that task runs; answers where in the stream
  // it ended, or none.
  std::optional<size_t> othersProgressOf(const std::string& game, size_t from, std::chrono::milliseconds limit = 30s) {
    const std::string wanted = "event: progress\ndata: {\"game\":\"" + game + "\"";
    std::optional<size_t> at;
    (void)eventually(
        [&] {
          std::lock_guard lock(mu_);
          if (size_t found = text_.find(wanted, from); found != std::string::npos) at = found + wanted.size();
          return at.has_value();
        },
        limit);
    return at;
  }
  // Waits until a "library" event came after the position `from` of the stream.
  bool libraryEventPast(size_t from, std::chrono::milliseconds limit = 15s) {
    return eventually(
        [&] {
          std::lock_guard lock(mu_);
          return text_.find("event: library", from) != std::string::npos;
        },
        limit);
  }
  // Waits until the page got more than `seen` "library" events.
  bool libraryEventAfter(size_t seen, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return libraryEvents() > seen; }, limit);
  }
  void close() {
    if (port_ == 0) return;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    child_.signal(SIGTERM);
    (void)child_.wait(20s);
    if (events_.joinable()) events_.join();
    port_ = 0;
  }

 private:
  Child child_;
  int port_ = 0;
  std::string token_;
  std::thread events_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
  bool stopping_ = false;
};

// Whether the output of a command line in the background shows its download a tenth done.
bool downloadedATenth(const fs::path& out) {
  const std::string text = readFile(out);
  constexpr std::string_view kPhase = "Descargando · ";
  for (size_t at = text.find(kPhase); at != std::string::npos; at = text.find(kPhase, at + 1)) {
    const std::string_view percent = std::string_view(text).substr(at + kPhase.size(), 4);
    if (percent.size() == 4 && percent[0] >= '1' && percent[0] <= '9' && percent.substr(2) == " %") return true;
  }
  return false;
}

class CrossProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("QUORVANE_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "needs tests/keyring/run.sh";
    env_.set("HOME", (home_.path() / "home").string());
    env_.set("APPDATA", (home_.path() / "roaming").string());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("XDG_CONFIG_HOME", (home_.path() / "config").string());
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("LANG", "es_ES.UTF-8");
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("QUORVANE_DEV_LIMIT_MB", std::nullopt);
    env_.set("QUORVANE_SAMPLE_MAX_SECONDS", "60");  // a sample game left running ends by itself
    dev_ = std::make_unique<testing::DevEnv>();
    env_.set("QUORVANE_SERVER", dev_->svc.baseUrl());
    ProcessResult in = cli({"login", kDemoEmail, "--password-stdin"}, std::string(kDemoPassword) + "\n");
    ASSERT_EQ(in.exitCode, 0) << in.err;
  }

  ProcessResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kCli.string());
    ProcessResult r = testing::runProcess(args, input, 60s);
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  }
  Json cliGame(const std::string& id) {
    ProcessResult r = cli({"list", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const Json& g : Json::parse(r.out)) {
      if (g["id"] == id) return g;
    }
    return nullptr;
  }
  std::string cliStatus(const std::string& id) {
    Json g = cliGame(id);
    return g.is_null() ? "(none)" : g["status"].get<std::string>();
  }
  std::unique_ptr<WebShell> web(const std::string& name = "web") {
    auto shell = std::make_unique<WebShell>(home_.path() / (name + ".txt"));
    Json in = shell->call("Start");
    if (in["result"]["account"].is_null()) {
      in = shell->call("Login", Json::array({kDemoEmail, kDemoPassword}));
      EXPECT_TRUE(in.contains("result")) << in.dump();
    }
    return shell;
  }
  // Pauses a command line's download of `id` a tenth of the way, with Ctrl-C.
  // With `heardBy`, the pause waits until that web shell has noticed the download, and then the
  // pause: a shell that looked only before the download and after a quick discard of it would
  // rightly see no change. Its own progress event for the game is the proof, since a count of
  // "library" events can be met by a late one about another game.
  void pausedByTheCommandLine(const std::string& id, WebShell* heardBy = nullptr) {
    testing::ScopedEnv slow;
    slow.set("QUORVANE_DEV_LIMIT_MB", "0.3");
    const fs::path out = home_.path() / ("pausa-" + id + ".txt");
    const size_t before = heardBy ? heardBy->streamSize() : 0;
    Child child({kCli.string(), "install", id}, out);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return downloadedATenth(out); }, 30s)) << readFile(out);
    std::optional<size_t> heard;
    if (heardBy) {
      heard = heardBy->othersProgressOf(id, before);
      ASSERT_TRUE(heard) << "the web shell never noticed the download";
    }
    child.signal(SIGINT);
    ASSERT_EQ(child.wait(20s), 130);
    if (heardBy) {
      ASSERT_TRUE(heardBy->libraryEventPast(*heard)) << "the web shell never noticed the pause";
    }
  }
  static fs::path dir(const std::string& name) { return defaultDir(name); }
  static bool gameStarted(const std::string& name) { return fs::exists(dir(name) / "ejecucion.txt"); }
  // The pid the sample game wrote in its record.
  static pid_t gamePid(const std::string& name) {
    const auto m = testing::searchFirst(readFile(dir(name) / "ejecucion.txt"), R"(pid=(\d+))");
    return m ? std::stoi((*m)[1]) : -1;
  }
  // The command line's and the web shell's refusals of any change to a game that runs.
  void everyChangeIsRefusedByTheCommandLine(const std::string& id) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"uninstall", id, "--yes"}, {"install", id}, {"repair", id}, {"play", id}}) {
      const std::string verb = args[0];
      ProcessResult r = cli(args);
      EXPECT_EQ(r.exitCode, 7) << verb << ": " << r.err;
    }
  }
  static void everyChangeIsRefusedByTheWebShell(WebShell& shell, const std::string& id) {
    EXPECT_EQ(shell.error("Uninstall", id), "running");
    EXPECT_EQ(shell.error("Install", id), "running");
    EXPECT_EQ(shell.error("Repair", id), "running");
    EXPECT_EQ(shell.error("Play", id), "busy");
  }

  TempDir home_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::DevEnv> dev_;
};

TEST_F(CrossProgram, AGameTheWebShellStartedRunsEverywhereUntilItEndsEvenAfterTheShellCloses) {
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  auto shell = web();
  ASSERT_TRUE(shell->call("Play", Json::array({"bruma"})).contains("result"));
  ASSERT_TRUE(eventually([] { return gameStarted("Bruma"); }, 15s));
  const auto tree = testing::folderTree(dir("Bruma"));
  EXPECT_EQ(shell->status("bruma"), "running");
  EXPECT_EQ(cliStatus("bruma"), "running");
  everyChangeIsRefusedByTheCommandLine("bruma");
  EXPECT_EQ(testing::folderTree(dir("Bruma")), tree);

  // The starter closes; the game goes on, and so does every refusal.
  shell->close();
  shell = web("web-2");
  EXPECT_EQ(shell->status("bruma"), "running");
  everyChangeIsRefusedByTheCommandLine("bruma");
  EXPECT_EQ(testing::folderTree(dir("Bruma")), tree);

  ProcessResult status = cli({"status", "bruma", "--json"});
  ASSERT_EQ(status.exitCode, 0) << status.err;
  Json report = Json::parse(status.out);
  EXPECT_EQ(report["status"], "running");
  EXPECT_EQ(report["running"]["pid"], gamePid("Bruma")) << status.out;
  EXPECT_EQ(report["running"]["program"], "quorvane-launcher-web");

  // Ended from the command line: the window hears of it without being asked.
  const size_t seen = shell->libraryEvents();
  ProcessResult stopped = cli({"stop", "bruma"});
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_TRUE(shell->libraryEventAfter(seen));
  EXPECT_EQ(shell->status("bruma"), "play");
  EXPECT_EQ(cliStatus("bruma"), "play");
  EXPECT_EQ(cli({"stop", "bruma"}).exitCode, 6);
  EXPECT_EQ(cli({"uninstall", "bruma", "--yes"}).exitCode, 0);
}

TEST_F(CrossProgram, AGameTheCommandLineStartedRunsInTheWebShellToo) {
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  auto shell = web();
  EXPECT_EQ(shell->status("bruma"), "play");
  const size_t seen = shell->libraryEvents();
  ASSERT_EQ(cli({"play", "bruma"}).exitCode, 0);
  ASSERT_TRUE(eventually([] { return gameStarted("Bruma"); }, 15s));
  EXPECT_TRUE(shell->libraryEventAfter(seen)) << "the window never noticed the game";
  EXPECT_EQ(shell->status("bruma"), "running");
  const auto tree = testing::folderTree(dir("Bruma"));
  everyChangeIsRefusedByTheWebShell(*shell, "bruma");
  everyChangeIsRefusedByTheCommandLine("bruma");
  EXPECT_EQ(testing::folderTree(dir("Bruma")), tree);

  // The game ends by itself; both show it playable.
  const size_t before = shell->libraryEvents();
  testing::writeFile(dir("Bruma") / "detener", "");
  EXPECT_TRUE(shell->libraryEventAfter(before));
  EXPECT_EQ(shell->status("bruma"), "play");
  EXPECT_EQ(cliStatus("bruma"), "play");
}

TEST_F(CrossProgram, APausedDownloadIsSeenResumedAndDiscardedByEitherProgram) {
  const Manifest manifest = dev_->manifest("bruma");
  int64_t total = 0;
  for (const auto& f : manifest.Files) total += f.Size;

  // Paused by the command line, seen by the web shell with its staged bytes, resumed there.
  pausedByTheCommandLine("bruma");
  auto shell = web();
  Json paused = shell->game("bruma");
  ASSERT_EQ(paused["status"], "paused") << paused.dump();
  EXPECT_GT(paused["progress"]["done"].get<int64_t>(), 0) << paused.dump();
  EXPECT_NE(cli({"list"}).out.find("en pausa · "), std::string::npos);
  dev_->svc.clearRequests();
  ASSERT_TRUE(shell->call("Install", Json::array({"bruma"})).contains("result"));
  ASSERT_TRUE(eventually([&] { return shell->status("bruma") == "play"; }, 60s));
  EXPECT_EQ(testing::folderTree(dir("Bruma")), testing::releaseTree(manifest));
  EXPECT_LT(testing::fileTraffic(dev_->svc.requests(), manifest).bytes, total);

  // Paused again, discarded by the command line: the space is freed and the window hears of it.
  pausedByTheCommandLine("tessaly", shell.get());
  ASSERT_EQ(shell->status("tessaly"), "paused");
  const size_t seen = shell->libraryEvents();
  EXPECT_EQ(cli({"cancel", "tessaly"}).exitCode, 2) << "without a terminal the question needs --yes";
  EXPECT_TRUE(fs::exists(dir("Tessaly")));
  ProcessResult cancelled = cli({"cancel", "tessaly", "--yes"});
  EXPECT_EQ(cancelled.exitCode, 0) << cancelled.err;
  EXPECT_NE(cancelled.out.find("liberados"), std::string::npos) << cancelled.out;
  EXPECT_FALSE(fs::exists(dir("Tessaly")));
  EXPECT_TRUE(shell->libraryEventAfter(seen));
  EXPECT_EQ(shell->status("tessaly"), "install");
  EXPECT_EQ(cli({"cancel", "tessaly", "--yes"}).exitCode, 6);

  // Discarded by the web shell, as its Uninstall on a paused game.
  pausedByTheCommandLine("tessaly");
  ASSERT_TRUE(shell->call("Uninstall", Json::array({"tessaly"})).contains("result"));
  EXPECT_FALSE(fs::exists(dir("Tessaly")));
  EXPECT_EQ(cliStatus("tessaly"), "install");
}

TEST_F(CrossProgram, AnotherProgramsTaskIsBusyWithItsProgressAndAKilledHolderLeavesNothingStale) {
  auto shell = web();
  {
    testing::ScopedEnv slow;
    slow.set("QUORVANE_DEV_LIMIT_MB", "0.3");
    const fs::path out = home_.path() / "salida.txt";
    Child child({kCli.string(), "install", "bruma"}, out);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return downloadedATenth(out); }, 30s)) << readFile(out);
    // The command line publishes what it has done; the window shows it and refuses the game.
    ASSERT_TRUE(eventually([&] { return !shell->game("bruma")["progress"].is_null(); }, 10s));
    Json busy = shell->game("bruma");
    EXPECT_EQ(busy["status"], "busy");
    EXPECT_GT(busy["progress"]["done"].get<int64_t>(), 0);
    EXPECT_EQ(shell->error("Install", "bruma"), "busy");
    EXPECT_EQ(shell->error("Uninstall", "bruma"), "busy");
    ProcessResult status = cli({"status"});
    EXPECT_NE(status.out.find("bruma  Descargando · "), std::string::npos) << status.out;
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(10s), 128 + SIGKILL);
  }
  // What the killed program staged is a paused download, in both programs; nothing says busy.
  EXPECT_EQ(shell->status("bruma"), "paused");
  EXPECT_EQ(cliStatus("bruma"), "paused");
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);

  // A game killed outright takes its lock along.
  ASSERT_EQ(cli({"play", "bruma"}).exitCode, 0);
  ASSERT_TRUE(eventually([] { return gameStarted("Bruma"); }, 15s));
  EXPECT_EQ(cliStatus("bruma"), "running");
  ASSERT_GT(gamePid("Bruma"), 0);
  ::kill(gamePid("Bruma"), SIGKILL);
  EXPECT_TRUE(eventually([&] { return cliStatus("bruma") == "play"; }, 10s));
  EXPECT_EQ(shell->status("bruma"), "play");
}

}  // namespace
}  // namespace quorvane
