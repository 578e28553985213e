// Playing a game against the stand-in service: the checks before the start and their order, the
// game's command line and ticket, the tracking of a running game until it exits, and what a closing
// launcher leaves running.
#include "app/play.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "platform/platform.h"
#include "sample.h"
#include "store/game_lock.h"
#include "store/state.h"
#include "support/captured_stderr.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"

namespace quorvane {

// Poses as a launcher the service no longer accepts, and counts the games being tracked.
struct PlayProbe {
  static void requireNewerLauncher(App& app) {
    std::lock_guard lock(app.mu_);
    app.self_.Required = true;
  }
  static size_t running(App& app) {
    std::lock_guard lock(app.mu_);
    return app.activity_.runningGames();
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::readFile;
using testing::writeFile;

const char* const kPlayableGames[] = {"tessaly", "bruma", "orilla", devservice::kWindowsSampleId};

// What a sample game wrote about its start (ejecucion.txt in its working folder).
struct GameRun {
  int64_t pid = 0;
  std::string cwd;
  std::vector<std::string> args;
};

GameRun parseRun(const std::string& text) {
  GameRun run;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : line.substr(eq + 1);
    if (key == "pid") run.pid = std::stoll(value);
    if (key == "cwd") run.cwd = value;
    if (key == "arg") run.args.push_back(value);
  }
  return run;
}

// The fields of /proc/PID/stat after the command name: state, parent, group, session, ...
std::vector<std::string> procStat(int64_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  return {std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
}

// The arguments the process was started with, its program first.
std::vector<std::string> cmdline(int64_t pid) {
  std::string text = readFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    args.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

// An application signed in as the demo account with its catalogue loaded; each game's folder is
// in the test's temporary folder and holds whatever the test installs there.
class PlayTest : public testing::SignedInAppTest {
 protected:
  void TearDown() override {
    // Games still running end, and their waiters see it, before the application goes.
    for (const char* id : kPlayableGames) writeFile(dir(id) / "detener", "");
    if (app) {
      EXPECT_TRUE(eventually([&] { return PlayProbe::running(*app) == 0; })) << "a game did not end";
    }
    SignedInAppTest::TearDown();
  }

  void start(double speedLimit = 0) {
    options.install.speedLimit = speedLimit;
    startApp(kPlayableGames);
    shell.clear();
    env.svc.clearRequests();
  }

  // The sample game's program at `launch` in the game's folder, and the install record naming it.
  void install(const std::string& id, const std::string& launch, const std::string& version = "1.0.0") {
    if (!launch.empty()) {
      fs::path program = dir(id) / launch;
      writeFile(program, devservice::sampleProgram(id, "1.0.0"));
      fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    ASSERT_TRUE(saveInstalled(Installed{.GameID = id, .Version = version, .Launch = launch}, dir(id)));
  }
  void install(const std::string& id) { install(id, devservice::sampleLaunch(id)); }

  fs::path record(const std::string& id) const { return dir(id) / "ejecucion.txt"; }

  // The record of the game's start, once it is there.
  GameRun started(const std::string& id) {
    if (!eventually([&] { return fs::exists(record(id)); })) {
      ADD_FAILURE() << id << " wrote no record";
      return {};
    }
    return parseRun(readFile(record(id)));
  }

  // Ends a running game and waits until the launcher has seen it go.
  void stop(const std::string& id, size_t libraryEvents) {
    writeFile(dir(id) / "detener", "");
    EXPECT_TRUE(shell.waitFor("library", libraryEvents, 15s)) << "the launcher did not see " << id << " exit";
  }

  // How many requests of the service went to `path` with `method`.
  size_t asked(const std::string& method, const std::string& path) const {
    auto requests = env.svc.requests();
    return std::count_if(requests.begin(), requests.end(),
                         [&](const RequestRecord& r) { return r.method == method && r.path == path; });
  }
  size_t askedStates() const { return asked("GET", "/api/launcher/servers"); }
  size_t askedTicket() const { return asked("POST", "/api/launcher/ticket"); }
};

TEST_F(PlayTest, StartsTheGameInItsFolderWithATicketAndTracksItUntilItExits) {
  start();
  install("tessaly");
  ASSERT_TRUE(app->Play("tessaly"));
  GameRun run = started("tessaly");

  ASSERT_EQ(run.args.size(), 3u);
  EXPECT_EQ(run.args[0], "--");
  EXPECT_EQ(run.args[1], "--desde-launcher");
  const std::string prefix = "--quorvane-ticket=";
  ASSERT_TRUE(run.args[2].starts_with(prefix)) << run.args[2];
  auto holder = env.svc.checkTicket(run.args[2].substr(prefix.size()));
  ASSERT_TRUE(holder.has_value()) << "the service does not know the ticket";
  EXPECT_EQ(holder->Email, devservice::kDemoEmail);
  EXPECT_EQ(run.cwd, fs::canonical(dir("tessaly")).string());
  // Its server was asked about right before the start, although the catalogue had just said.
  EXPECT_EQ(askedStates(), 1u);

  // Nothing ties the game to the launcher: no standard streams, a session of its own.
  for (int fd = 0; fd <= 2; ++fd) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(run.pid) + "/fd/" + std::to_string(fd)), "/dev/null")
        << "descriptor " << fd;
  }
  auto stat = procStat(run.pid);
  ASSERT_GE(stat.size(), 4u);
  EXPECT_EQ(stat[3], std::to_string(run.pid)) << "not the leader of its own session";

  EXPECT_EQ(shell.count("library"), 1u);
  EXPECT_EQ(status("tessaly"), "running");
  stop("tessaly", 2);
  EXPECT_EQ(status("tessaly"), "play");
}

// The program named by a launch path in subfolders, written with "/", runs with the game folder
// as its working folder; a game without a server starts without a status request.
TEST_F(PlayTest, AProgramInASubfolderRunsInTheGameFolder) {
  start();
  install("bruma", "juego/x64/bruma");
  ASSERT_TRUE(app->Play("bruma"));
  GameRun run = started("bruma");
  EXPECT_EQ(run.cwd, fs::canonical(dir("bruma")).string());
  auto argv = cmdline(run.pid);
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[1], (dir("bruma") / "juego" / "x64" / "bruma").string());  // after the script's /bin/sh
  EXPECT_EQ(askedStates(), 0u);
  EXPECT_EQ(askedTicket(), 1u);
}

TEST_F(PlayTest, WithoutATicketTheGameStartsWithTheLauncherMarkAlone) {
  start();
  install("bruma");
  ASSERT_TRUE(env.svc.setOffline(true));
  ASSERT_TRUE(app->Play("bruma"));
  EXPECT_EQ(started("bruma").args, (std::vector<std::string>{"--", "--desde-launcher"}));
  ASSERT_TRUE(env.svc.setOffline(false));
}

TEST_F(PlayTest, AGameThatExitsAtOnceStillSendsLibraryAtItsStartAndItsEnd) {
  start();
  install("bruma");
  writeFile(dir("bruma") / "detener", "");
  ASSERT_TRUE(app->Play("bruma"));
  ASSERT_TRUE(shell.waitFor("library", 2, 15s));
  EXPECT_TRUE(fs::exists(record("bruma")));
  EXPECT_EQ(status("bruma"), "play");
  EXPECT_EQ(shell.count("library"), 2u);
}

// Concurrent Play calls for one game start it once; a later one finds it running.
TEST_F(PlayTest, APlayOfARunningGameIsBusy) {
  start();
  install("bruma");
  std::atomic<int> ok{0};
  std::atomic<int> busy{0};
  {
    std::vector<std::jthread> players;
    for (int i = 0; i < 4; ++i) {
      players.emplace_back([&] {
        auto played = app->Play("bruma");
        if (played) ++ok;
        if (!played && played.error().message() == "busy") ++busy;
      });
    }
  }
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(busy.load(), 3);
  auto again = app->Play("bruma");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "busy");
  EXPECT_EQ(shell.count("library"), 1u);
  EXPECT_EQ(PlayProbe::running(*app), 1u);
}

TEST_F(PlayTest, BusyWhileATaskRunsForTheGameOnlyAfterTheServerCheckAndTheTicket) {
  start(200'000);  // a download of about six seconds: the task is still running when Play comes
  install("tessaly");
  ASSERT_TRUE(app->Install("tessaly"));
  env.svc.clearRequests();
  auto played = app->Play("tessaly");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), "busy");
  EXPECT_EQ(askedStates(), 1u);
  EXPECT_EQ(askedTicket(), 1u);
  EXPECT_FALSE(fs::exists(record("tessaly")));
  app->Pause("tessaly");
  EXPECT_TRUE(shell.waitFor("library", 2, 15s)) << "the task did not end";
}

// Another program working on the game (the command line installing it) holds the game's lock.
TEST_F(PlayTest, APlayWhileAnotherProgramWorksOnTheGameIsBusy) {
  start();
  install("bruma");
  {
    auto other = GameLock::take("bruma");
    ASSERT_TRUE(other && other->held());
    auto played = app->Play("bruma");
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), "busy");
    EXPECT_FALSE(fs::exists(record("bruma")));
  }
  ASSERT_TRUE(app->Play("bruma"));
  EXPECT_FALSE(started("bruma").args.empty());
  stop("bruma", 2);
}

// Each failure answers its code, and leaves no game started, no entry and no news for the page. The
// checks come in order: nothing is asked of the service for a game that is not there or not
// installed, and no ticket for a game whose server is down.
TEST_F(PlayTest, AFailedPlayChangesNothing) {
  struct Case {
    const char* name;
    const char* game;
    std::function<void()> prepare;
    const char* code;
    size_t states;   // status requests made
    size_t tickets;  // ticket requests made
  } cases[] = {
      {"not in the catalogue", "no-existe", [] {}, "not_found", 0, 0},
      {"no install record", "bruma", [] {}, "not_installed", 0, 0},
      {"no version", "bruma", [&] { install("bruma", devservice::sampleLaunch("bruma"), ""); }, "not_installed", 0, 0},
      {"no launch path", "bruma", [&] { install("bruma", ""); }, "not_installed", 0, 0},
      {"server down", "orilla", [&] { install("orilla"); }, "server_down", 1, 0},
      {"launcher too old", "bruma",
       [&] {
         install("bruma");
         PlayProbe::requireNewerLauncher(*app);
       },
       "launcher_old", 0, 1},
      {"missing program", "bruma",
       [&] { ASSERT_TRUE(saveInstalled(Installed{.Version = "1.0.0", .Launch = "bin/falta"}, dir("bruma"))); },
       "launch", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(env.tmp / "juegos");
    start();
    c.prepare();
    env.svc.clearRequests();
    testing::CapturedStderr log;
    auto played = app->Play(c.game);
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), c.code);
    EXPECT_EQ(askedStates(), c.states);
    EXPECT_EQ(askedTicket(), c.tickets);
    EXPECT_EQ(shell.count("library"), 0u);
    EXPECT_EQ(PlayProbe::running(*app), 0u);
    EXPECT_FALSE(fs::exists(record(c.game)));
    bool logged =
        log.text().find("jugar bruma: iniciar " + (dir("bruma") / "bin" / "falta").string()) != std::string::npos;
    EXPECT_EQ(logged, std::string(c.code) == "launch") << log.text();
  }
}

// The record's program passes the checks of every path of a release before anything starts: a
// program outside the game folder, or reached through a link, never runs, and one the check refuses
// costs no ticket.
TEST_F(PlayTest, AProgramOutsideTheFolderOrThroughALinkIsNeverStarted) {
  start();
  const fs::path outside = env.tmp / "fuera";
  const fs::path program = outside / "juego.sh";
  writeFile(program, devservice::sampleProgram("bruma", "1.0.0"));
  fs::permissions(program, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string launch;
    std::function<void()> prepare;
    size_t tickets = 0;
  } cases[] = {
      {"climbing out of the folder", "../fuera/juego.sh", [] {}},
      {"an absolute path", program.string(), [] {}},
      {"below a link", "enlace/juego.sh", [&] { fs::create_directory_symlink(outside, dir("bruma") / "enlace"); }},
      {"a link itself", "juego", [&] { fs::create_symlink(program, dir("bruma") / "juego"); }},
      // The system would resolve ".." after the link, to the program outside; the path started is
      // the one checked, read as text: "juego.sh" in the game folder, which is not there.
      {"through a link and back", "enlace/../juego.sh",
       [&] {
         fs::create_directories(outside / "dentro");
         fs::create_directory_symlink(outside / "dentro", dir("bruma") / "enlace");
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir("bruma"));
    fs::create_directories(dir("bruma"));
    c.prepare();
    ASSERT_TRUE(saveInstalled(Installed{.GameID = "bruma", .Version = "1.0.0", .Launch = c.launch}, dir("bruma")));
    env.svc.clearRequests();
    testing::CapturedStderr log;
    auto played = app->Play("bruma");
    ASSERT_FALSE(played);
    EXPECT_EQ(played.error().message(), "launch");
    EXPECT_NE(log.text().find("jugar bruma: "), std::string::npos) << log.text();
    EXPECT_EQ(askedTicket(), c.tickets);
    EXPECT_EQ(shell.count("library"), 0u);
    EXPECT_EQ(PlayProbe::running(*app), 0u);
    EXPECT_FALSE(fs::exists(record("bruma")));
    EXPECT_FALSE(fs::exists(outside / "ejecucion.txt"));
  }
}

TEST_F(PlayTest, WhenTheStatusesCannotBeFetchedPlayIsOffline) {
  start();
  install("tessaly");
  ASSERT_TRUE(env.svc.setOffline(true));
  auto played = app->Play("tessaly");
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().message(), "offline");
  EXPECT_FALSE(fs::exists(record("tessaly")));
  EXPECT_EQ(PlayProbe::running(*app), 0u);
  ASSERT_TRUE(env.svc.setOffline(false));
}

// A closing launcher cancels its context and joins its threads: the game's waiter must give up its
// wait, and the game must go on running.
TEST_F(PlayTest, ClosingTheLauncherEndsTheWaiterAndLeavesTheGameRunning) {
  start();
  install("bruma");
  ASSERT_TRUE(app->Play("bruma"));
  const auto pid = static_cast<pid_t>(started("bruma").pid);
  ASSERT_GT(pid, 0);

  std::atomic<bool> closed{false};
  {
    std::jthread closer([&] {
      app.reset();
      closed = true;
    });
    bool prompt = eventually([&] { return closed.load(); }, 15s);
    if (!prompt) writeFile(dir("bruma") / "detener", "");  // lets the waiter go, so the test can end
    ASSERT_TRUE(prompt) << "the application waited for the game to exit";
  }
  auto stat = procStat(pid);
  ASSERT_FALSE(stat.empty()) << "the game is gone";
  EXPECT_NE(stat[0], "Z") << "the game ended with the launcher";

  // Nobody waits for it any more: the test stops it and reaps it.
  writeFile(dir("bruma") / "detener", "");
  int wstatus = 0;
  EXPECT_TRUE(eventually([&] { return ::waitpid(pid, &wstatus, WNOHANG) == pid; })) << "the game did not end";
}

// A Linux player's Windows game, installed from the service like any other and started through
// the real wine. It needs a booted wine prefix, named by QUORVANE_TEST_WINEPREFIX: booting one takes
// a minute, so the test command's Windows stage, which boots one anyway, runs this test with it.
TEST_F(PlayTest, AWindowsGameInstallsAndPlaysThroughWine) {
  const char* prefix = std::getenv("QUORVANE_TEST_WINEPREFIX");
  if (prefix == nullptr || *prefix == '\0') GTEST_SKIP() << "no wine prefix (QUORVANE_TEST_WINEPREFIX)";
  env_.set("WINEPREFIX", prefix);
  env_.set("WINEDEBUG", "-all");
  const std::string id = devservice::kWindowsSampleId;
  start();
  ASSERT_TRUE(app->Install(id));
  ASSERT_TRUE(shell.waitFor("library", 2, 60s)) << "the install did not end";
  ASSERT_EQ(status(id), "play");

  ASSERT_TRUE(app->Play(id));
  // The first start of a program in a prefix is slow: wine loads its own system first.
  ASSERT_TRUE(eventually([&] { return fs::exists(record(id)); }, 60s)) << "the game wrote no record";
  std::string text = readFile(record(id));
  EXPECT_NE(text.find("game=ambar\nversion=1.0.0\n"), std::string::npos) << text;
  GameRun run = parseRun(text);
  ASSERT_EQ(run.args.size(), 3u) << text;
  EXPECT_EQ(run.args[0], "--");
  EXPECT_EQ(run.args[1], "--desde-launcher");
  EXPECT_EQ(run.args[2].rfind("--quorvane-ticket=", 0), 0u) << run.args[2];
  // Wine names the game folder through its drive for the root of the file system.
  std::string folder = dir(id).string();
  std::replace(folder.begin(), folder.end(), '/', '\\');
  EXPECT_EQ(run.cwd, "Z:" + folder);
  stop(id, 4);
  EXPECT_EQ(status(id), "play");
}

TEST(GameCommand, PutsTheLauncherArgumentsAfterADoubleDashAndRunsInTheGameFolder) {
  struct Case {
    const char* launch;
    std::vector<std::string> args;
    const char* program;
    std::vector<std::string> want;
  } cases[] = {
      {"bin/bruma",
       {"--desde-launcher", "--quorvane-ticket=t"},
       "/juegos/bruma/bin/bruma",
       {"--", "--desde-launcher", "--quorvane-ticket=t"}},
      {"bruma", {}, "/juegos/bruma/bruma", {}},  // no "--" before nothing
      // Joined as text: a leading separator does not lead out of the folder.
      {"/bin/sh", {"--desde-launcher"}, "/juegos/bruma/bin/sh", {"--", "--desde-launcher"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launch);
    GameCommand command = gameCommand("/juegos/bruma", c.launch, c.args);
    EXPECT_EQ(command.program, c.program);
    EXPECT_EQ(command.args, c.want);
    EXPECT_EQ(command.workingDir, "/juegos/bruma");
  }
}

}  // namespace
}  // namespace quorvane
