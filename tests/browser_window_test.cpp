// The web shell's own window (shell/browser_window.h): when it counts as closed, which browser it
// finds, the start page that keeps the token out of the browser's arguments, and the program
// quorvane-launcher-web --window with a stand-in Chromium on PATH, as a player meets it.
#include "shell/browser_window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shell/web_restart.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// A path as a file address spells it: spaces as %20.
std::string spacesEscaped(std::string_view path) {
  std::string escaped;
  for (const char c : path) escaped += c == ' ' ? std::string("%20") : std::string(1, c);
  return escaped;
}

TEST(BrowserWindow, ClosesWhenItsBrowserEndsOrItsPageIsGone) {
  struct Case {
    const char* name;
    WindowFacts facts;
    bool closed;
  };
  const auto gone = kPageGoneAfter + 1s;
  const auto late = kFirstPageWithin + 1s;
  const Case cases[] = {
      {"browser running, no page yet", {.browserRunning = true, .sinceOpened = late}, false},
      {"browser running, its page reloading",
       {.browserRunning = true, .pageShown = true, .everConnected = true, .sinceLastPage = 1s},
       false},
      {"browser running, a page elsewhere, none of its own yet",
       {.browserRunning = true, .everConnected = true, .sinceLastPage = gone},
       false},
      // Its windows closed, the browser stays in the background.
      {"browser running on, its page gone",
       {.browserRunning = true, .pageShown = true, .everConnected = true, .sinceLastPage = gone},
       true},
      {"browser ended after showing the page", {.pageShown = true, .everConnected = true}, true},
      {"browser ended after showing it, a page still there",
       {.pageShown = true, .pages = 1, .everConnected = true},
       true},
      // Handed to a browser already running on the profile: the page decides.
      {"browser ended at once, page connected elsewhere",
       {.pages = 1, .everConnected = true, .sinceOpened = late},
       false},
      {"page left just now (a reload)", {.everConnected = true, .sinceLastPage = 1s, .sinceOpened = late}, false},
      {"page gone", {.everConnected = true, .sinceLastPage = gone}, true},
      {"no page yet, just opened", {.sinceOpened = 1s}, false},
      {"no page ever came", {.sinceOpened = late}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(windowClosed(c.facts), c.closed) << c.name;
}

TEST(BrowserWindow, FindsTheFirstChromiumAlongPath) {
  struct Case {
    std::vector<std::string> installed;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{"chromium", "chromium-browser", "google-chrome"}, "chromium"},
      {{"google-chrome", "chromium-browser"}, "chromium-browser"},
      {{"google-chrome"}, "google-chrome"},
      {{"firefox"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir bin;
    for (const auto& name : c.installed) {
      testing::writeFile(bin / name, "#!/bin/sh\n");
      fs::permissions(bin / name, fs::perms::owner_all);
    }
    testing::ScopedEnv env;
    env.set("PATH", bin.path().string());
    auto found = installedBrowser();
    if (c.found) {
      EXPECT_EQ(found, bin / *c.found) << *c.found;
    } else {
      EXPECT_FALSE(found) << (found ? found->string() : "");
    }
  }
}

TEST(BrowserWindow, TheBrowserIsGivenAPrivatePageThatLeadsToTheAddressNotTheToken) {
  TempDir dir;
  const fs::path profile = dir / "Quorvane Launcher/navegador";
  fs::create_directories(profile);
  fs::permissions(profile, fs::perms::all);
  const std::string token(64, 'a');
  const std::string address = "http://127.0.0.1:4000/?token=" + token;

  auto start = startAddress(address, profile);
  ASSERT_TRUE(start) << start.error().message();
  const fs::path page = profile / "quorvane-abrir.html";
  EXPECT_EQ(*start, "file://" + (dir / "Quorvane%20Launcher/navegador/quorvane-abrir.html").string());
  EXPECT_NE(testing::readFile(page).find("location.replace(\"" + address + "\")"), std::string::npos);
  // Others can neither list the folder nor read the page.
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(page).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& arg : appWindowArguments(*start, profile, WindowSettings{})) {
    EXPECT_EQ(arg.find(token), std::string::npos) << arg;
  }
}

// A stand-in for Chromium: writes its arguments to stand-in.txt in its profile folder; a second
// start on the same profile hands over and ends at once, as Chromium's does; the first reads the
// start page, loads the page, calls Start over the bridge, keeps the event stream open ("events"
// once it is), and ends
// (its window closed) once the file "close" appears in the profile folder.
constexpr const char* kStandIn = R"sh(#!/bin/bash
for a; do case $a in --user-data-dir=*) profile=${a#--user-data-dir=};; --app=*) app=${a#--app=};; esac; done
rec="$profile/stand-in.txt"
for a; do echo "arg $a" >>"$rec"; done
if [ -e "$profile/stand-in.running" ]; then echo "handed over" >>"$rec"; exit 0; fi
touch "$profile/stand-in.running"
file=${app#file://}
file=$(printf '%b' "${file//%/\\x}")
address=$(sed -n 's/.*location.replace("\(.*\)").*/\1/p' "$file")
echo "address $address" >>"$rec"
base=${address%%/\?*}
token=${address#*token=}
status=$(curl -s -o "$profile/page.html" -w '%{http_code}' "$address")
grep -q window.quorvane "$profile/page.html" && echo "page $status bridge" >>"$rec"
echo "call $(curl -s -H "X-Bridge-Token: $token" -H 'Content-Type: application/json' -H "Origin: $base" \
  -d '{"method":"Start","args":[]}' "$base/bridge/call")" >>"$rec"
curl -s -N "$base/bridge/events?token=$token" >"$profile/events.txt" &
for i in $(seq 100); do grep -qs retry "$profile/events.txt" && { echo events >>"$rec"; break; }; sleep 0.1; done
for i in $(seq 600); do [ -e "$profile/close" ] && break; sleep 0.1; done
kill $!
rm -f "$profile/stand-in.running"
echo closed >>"$rec"
)sh";

// The web shell started with its window, its standard output and error in files; killed when the
// test ends if it still runs.
class WindowProgram {
 public:
  WindowProgram(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir)
      : out_(dir / "shell.out") {
    std::vector<std::string> argv = {(fs::path(testing::binDir()) / "quorvane-launcher-web").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& s : argv) argp.push_back(s.data());
    argp.push_back(nullptr);
    std::vector<std::string> envText = env;
    std::vector<char*> envp;
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "shell.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~WindowProgram() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)ended(5s);
    }
  }
  WindowProgram(const WindowProgram&) = delete;
  WindowProgram& operator=(const WindowProgram&) = delete;

  // The page address it printed first.
  [[nodiscard]] std::string address() const {
    std::string text = testing::readFile(out_);
    return text.substr(0, text.find('\n'));
  }
  // The exit status, or none while it still runs after `limit`.
  std::optional<int> ended(std::chrono::milliseconds limit) {
    (void)testing::eventually(
        [&] {
          int st = 0;
          if (pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
          return status_.has_value();
        },
        limit);
    return status_;
  }

 private:
  fs::path out_;
  pid_t pid_ = 0;
  std::optional<int> status_;
};

// quorvane-launcher-web --window with the stand-in as the only Chromium, in private folders.
class WindowProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(program_)) GTEST_SKIP() << "built without the shells: " << program_;
    testing::writeFile(dir_ / "bin/chromium", kStandIn);
    fs::permissions(dir_ / "bin/chromium", fs::perms::owner_all);
    ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
  }

  std::unique_ptr<WindowProgram> start(const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> all = env_;
    all.insert(all.end(), extraEnv.begin(), extraEnv.end());
    return std::make_unique<WindowProgram>(std::vector<std::string>{"--memory-credentials", "--window"}, all,
                                           dir_.path());
  }

  // A later start, run to its end.
  testing::ProcessResult startAgain() {
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), env_.begin(), env_.end());
    argv.insert(argv.end(), {program_.string(), "--memory-credentials", "--window"});
    return testing::runProcess(argv);
  }

  bool recorded(const std::string& line) {
    return testing::eventually([&] { return testing::readFile(record_).find(line + "\n") != std::string::npos; }, 30s);
  }

  std::string err() {
    return "stand-in:\n" + testing::readFile(record_) + "shell:\n" + testing::readFile(dir_ / "shell.err");
  }

  void closeWindow() { testing::writeFile(profile_ / "close", ""); }

  const fs::path program_ = fs::path(testing::binDir()) / "quorvane-launcher-web";
  TempDir dir_;
  const std::vector<std::string> env_ = {
      "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "APPDATA=" + (dir_ / "config").string(),
      "LOCALAPPDATA=" + (dir_ / "local").string(),          "HOME=" + (dir_ / "home").string(),
      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),         "QUORVANE_SERVER=http://127.0.0.1:9"};
  const fs::path profile_ = dir_ / "local/Quorvane Launcher/navegador";
  const fs::path record_ = profile_ / "stand-in.txt";
};

TEST_F(WindowProgramTest, ShowsThePageComesBackAndEndsTheLauncherWhenClosed) {
  auto launcher = start();
  ASSERT_TRUE(recorded("events")) << err();
  const std::string address = launcher->address();
  ASSERT_TRUE(testing::matchWhole(address, R"(http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64})")) << address;

  const std::string text = testing::readFile(record_);
  const std::string expected = "arg --app=file://" + spacesEscaped(profile_.string()) +
                               "/quorvane-abrir.html\narg --user-data-dir=" + profile_.string() +
                               "\narg --window-size=1180,720\narg --no-first-run\narg --no-default-browser-check\n"
                               "address " +
                               address + "\npage 200 bridge\n";
  EXPECT_TRUE(text.starts_with(expected)) << err();
  EXPECT_NE(text.find("\ncall {\"result\":{"), std::string::npos) << err();

  // A later start hands over and ends; the running launcher starts the browser again, which
  // shows the window it runs.
  auto second = startAgain();
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(recorded("handed over")) << err();
  EXPECT_TRUE(launcher->ended(0ms) == std::nullopt) << "the launcher ended with the hand-over";

  closeWindow();
  EXPECT_TRUE(recorded("closed")) << err();
  EXPECT_EQ(launcher->ended(30s), 0) << err();
}

TEST_F(WindowProgramTest, AfterASelfUpdateThePageOpenInTheOldWindowIsKeptAndNoOtherOpens) {
  // The address the launcher before the update served, free again.
  int port = 0;
  {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
      port = ntohs(at.sin_port);
    }
    ::close(probe);
  }
  ASSERT_GT(port, 0);
  const CarriedShell before{.listen = "127.0.0.1:" + std::to_string(port), .token = std::string(64, 'c')};
  auto [name, value] = carriedVariable(before);
  auto launcher = start({name + "=" + value});
  ASSERT_TRUE(testing::eventually([&] { return !launcher->address().empty(); }, 30s)) << err();
  EXPECT_EQ(launcher->address(), "http://" + before.listen + "/?token=" + before.token);

  // Asked for the window, it opens the first one of its own (a browser it had started would take
  // this start over); the launcher then ends with it.
  auto second = startAgain();
  EXPECT_EQ(second.exitCode, 0) << second.err;
  ASSERT_TRUE(recorded("events")) << err();
  EXPECT_EQ(testing::readFile(record_).find("handed over"), std::string::npos) << err();
  EXPECT_EQ(testing::readFile(record_).rfind("arg --app="), 0U) << err();
  closeWindow();
  EXPECT_TRUE(recorded("closed")) << err();
  EXPECT_EQ(launcher->ended(30s), 0) << err();
}

}  // namespace
}  // namespace quorvane
