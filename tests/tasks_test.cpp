// The task manager of the application object against the stand-in service: background installs,
// pauses, failures, the end of a session, uninstalls, progress reports, and their races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/app.h"
#include "app/language.h"
#include "app/page_messages.h"
#include "store/state.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::fileTraffic;
using testing::folderTree;
using testing::holdsAccount;
using testing::Loops;
using testing::releaseTree;

// An application signed in as the demo account, its catalogue loaded, its games' folders in the
// test's temporary folder. A speed limit of 1'000'000 holds every download to about 1 MB/s, so that
// a task is still downloading when the test acts on it.
class TasksTest : public testing::SignedInAppTest {
 protected:
  void start(double speedLimit = 0, Loops loops = Loops::off) {
    static constexpr const char* kGames[] = {"bruma", "tessaly", "orilla", "vigia"};
    options.install.speedLimit = speedLimit;
    startApp(kGames, loops);
    shell.clear();
  }

  // Whether any task runs: the close guard asks only then, and the recording shell's answer keeps
  // the window open.
  bool anyTaskRuns() { return app->beforeClose(); }
  // The bytes staged so far of a game's largest content (the one that takes longest).
  int64_t staged(const std::string& id) {
    std::string& digest = largest_[id];
    if (digest.empty()) {
      const Manifest m = env.manifest(id);
      digest = std::max_element(m.Files.begin(), m.Files.end(), [](const File& a, const File& b) {
                 return a.Size < b.Size;
               })->SHA256;
    }
    std::error_code ec;
    auto size = fs::file_size(dir(id) / kStateFolder / kStagingFolder / (digest + kStagingSuffix), ec);
    return ec ? 0 : static_cast<int64_t>(size);
  }
  bool ended(size_t libraryEvents) { return shell.waitFor("library", libraryEvents, 15s); }
  // The game's name as the library shows it.
  std::string nameOf(const std::string& id) {
    auto views = app->Library();
    if (!views) return "(" + views.error().message() + ")";
    auto found = std::find_if(views->begin(), views->end(), [&](const GameView& v) { return v.ID == id; });
    return found != views->end() ? found->Name : "(no " + id + ")";
  }

  std::map<std::string, std::string> largest_;  // game -> digest of its largest content
};

TEST_F(TasksTest, AnInstallRunsInTheBackgroundAndTellsThePageWhenItStartsAndEnds) {
  start();
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(shell.count("failed"), 0u);
  EXPECT_EQ(status("bruma"), "play");
  EXPECT_EQ(folderTree(dir("bruma")), releaseTree(env.manifest("bruma")));
}

TEST_F(TasksTest, ARequestForAGameWithATaskIsAbsorbed) {
  start(1'000'000);
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(app->Repair("bruma"));
  ASSERT_TRUE(app->Install("bruma"));
  EXPECT_EQ(shell.count("library"), 1u);
  EXPECT_EQ(status("bruma"), "busy");
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(shell.count("library"), 2u);
  for (const auto& [digest, n] : fileTraffic(env.svc.requests(), env.manifest("bruma")).perContent) EXPECT_EQ(n, 1);
}

TEST_F(TasksTest, RequestsForGamesOutsideTheCatalogueFailWithNotFound) {
  start();
  Bridge bridge;
  app->bind(bridge);
  for (const char* method : {"Install", "Repair", "Uninstall"}) {
    auto got = bridge.call(method, Json::array({"no-existe"}));
    ASSERT_FALSE(got) << method;
    EXPECT_EQ(got.error().message(), "not_found") << method;
  }
  EXPECT_TRUE(bridge.call("Pause", Json::array({"no-existe"})));
  EXPECT_EQ(shell.count("library"), 0u);
}

TEST_F(TasksTest, APauseLeavesAMarkAndTheNextInstallResumesTheStagedBytes) {
  start(1'000'000);
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(eventually([&] { return staged("bruma") > 0; }));
  app->Pause("bruma");
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(shell.count("failed"), 0u);
  EXPECT_EQ(status("bruma"), "paused");
  const int64_t kept = staged("bruma");
  ASSERT_GT(kept, 0);

  env.svc.clearRequests();
  ASSERT_TRUE(app->Install("bruma"));
  EXPECT_NE(status("bruma"), "paused");
  ASSERT_TRUE(ended(4));
  EXPECT_EQ(status("bruma"), "play");
  auto ranges = fileTraffic(env.svc.requests(), env.manifest("bruma")).ranges;
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=" + std::to_string(kept) + "-"), ranges.end());

  // A pause of a game without a task changes nothing.
  app->Pause("bruma");
  EXPECT_EQ(status("bruma"), "play");
}

TEST_F(TasksTest, AFailedTaskSendsItsErrorCode) {
  options.install.freeSpace = [](const fs::path&) -> Result<int64_t> { return 1000; };
  // The command line takes a game that no longer works as ended and reads the failure it heard:
  // the failure must come while the task still works.
  std::atomic<int> workingWhenFailed{-1};
  shell.onEmit = [&](const testing::RecordingShell::Event& e) {
    if (e.name == "failed") workingWhenFailed = app->Working(e.payload["game"]) ? 1 : 0;
  };
  start();
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(ended(2));
  auto events = shell.events();
  auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "failed"; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->payload["game"], "bruma");
  std::string code = failed->payload["code"];
  EXPECT_TRUE(code.starts_with("space:")) << code;
  EXPECT_GT(std::stoll(code.substr(6)), kSpaceMargin - 1000);
  EXPECT_EQ(failed->payload.size(), 2u);
  EXPECT_EQ(workingWhenFailed, 1);
  EXPECT_EQ(status("bruma"), "install");  // a failure leaves no mark
}

// What ended is told outside the window (the shell shows it when the window is not in front): the
// game's name, and which task finished, or failed with the message the page shows for its code. A
// pause, the player's own doing, is not told.
TEST_F(TasksTest, TheEndOfAnInstallUpdateOrRepairIsToldOutsideTheWindowAndAPauseIsNot) {
  const Language language = nativeSpanish() ? Language::spanish : Language::english;
  auto in = [&](const char* spanish, const char* english) {
    return std::string(language == Language::spanish ? spanish : english);
  };
  start(1'000'000);
  // Paused first: nothing to tell.
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(eventually([&] { return staged("bruma") > 0; }));
  app->Pause("bruma");
  ASSERT_TRUE(ended(2));
  EXPECT_TRUE(shell.notices().empty());

  start();
  // An older version in tessaly's folder: its install is an update.
  ASSERT_TRUE(saveInstalled(Installed{.GameID = "tessaly", .Version = "0.0.1", .Launch = "x"}, dir("tessaly")));
  struct Case {
    const char* game;
    Status (App::*task)(const std::string&);
    std::string body;
  };
  const Case cases[] = {
      {"bruma", &App::Install,
       in("Instalación terminada. Ya puedes jugar.", "Installation finished. You can play now.")},
      {"tessaly", &App::Install, in("Actualización terminada. Ya puedes jugar.", "Update finished. You can play now.")},
      {"bruma", &App::Repair, in("Reparación terminada. Ya puedes jugar.", "Repair finished. You can play now.")},
  };
  size_t libraryEvents = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE((app.get()->*c.task)(c.game));
    libraryEvents += 2;
    ASSERT_TRUE(ended(libraryEvents));
    auto notices = shell.notices();
    ASSERT_EQ(notices.size(), libraryEvents / 2);
    EXPECT_EQ(notices.back().tag, c.game);
    EXPECT_EQ(notices.back().title, nameOf(c.game));
    EXPECT_EQ(notices.back().body, c.body);
  }

  // Every file arrives damaged: the install of orilla fails as the page says it.
  env.svc.failFiles(1000, FileFault::wrongBytes);
  ASSERT_TRUE(app->Install("orilla"));
  ASSERT_TRUE(ended(libraryEvents + 2));
  auto notices = shell.notices();
  ASSERT_EQ(notices.size(), std::size(cases) + 1);
  EXPECT_EQ(notices.back().tag, "orilla");
  EXPECT_EQ(notices.back().title, nameOf("orilla"));
  EXPECT_EQ(notices.back().body,
            in("La instalación ha fallado. ", "The installation failed. ") + errorMessage("corrupt", language));
}

TEST_F(TasksTest, ARefusedSessionEndsItForEveryTaskWithoutAFailure) {
  options.install.workers = 1;
  start(1'000'000);
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(eventually([&] { return staged("bruma") > 0; }));
  env.svc.failFiles(1, FileFault::status401);  // the next file request: tessaly's first
  ASSERT_TRUE(app->Install("tessaly"));
  ASSERT_TRUE(ended(4));
  EXPECT_TRUE(shell.waitFor("session", 1, 5s));
  EXPECT_EQ(shell.count("failed"), 0u);
  EXPECT_FALSE(holdsAccount(*app));
  // Signed in again, the player finds the interrupted download paused and the refused one as it was.
  ASSERT_TRUE(app->Login(devservice::kDemoEmail, devservice::kDemoPassword));
  EXPECT_EQ(status("bruma"), "paused");
  EXPECT_EQ(status("tessaly"), "install");
}

TEST_F(TasksTest, SigningOutPausesEveryTask) {
  start(1'000'000);
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(eventually([&] { return staged("bruma") > 0; }));
  app->Logout();
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(shell.count("failed"), 0u);
  EXPECT_FALSE(holdsAccount(*app));
  ASSERT_TRUE(app->Login(devservice::kDemoEmail, devservice::kDemoPassword));
  EXPECT_EQ(status("bruma"), "paused");
}

TEST_F(TasksTest, UninstallRefusesABusyGameAndRemovesAnInstalledOne) {
  start(1'000'000);
  ASSERT_TRUE(app->Install("bruma"));
  auto busy = app->Uninstall("bruma");
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "busy");
  app->Pause("bruma");
  ASSERT_TRUE(ended(2));
  ASSERT_EQ(status("bruma"), "paused");

  // A game that was never installed: success, and the page hears of it; the mark goes.
  ASSERT_TRUE(app->Uninstall("bruma"));
  EXPECT_EQ(shell.count("library"), 3u);
  EXPECT_EQ(status("bruma"), "install");
  EXPECT_FALSE(fs::exists(dir("bruma") / kStateFolder));

  app.reset();
  start();
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(ended(2));
  fs::create_directories(dir("bruma") / "partidas");
  testing::writeFile(dir("bruma") / "partidas" / "1.sav", "mía");
  ASSERT_TRUE(app->Uninstall("bruma"));
  EXPECT_EQ(folderTree(dir("bruma")),
            (std::map<std::string, std::string>{{"partidas/1.sav", "file 0644 " + testing::sha256Hex("mía")}}));
  EXPECT_EQ(status("bruma"), "install");
}

TEST_F(TasksTest, TheReporterSendsOneProgressPerTaskAndTick) {
  options.progress = 20ms;
  options.serverWatch = 1h;  // the watch's reloads are not what this test counts
  start(1'000'000, Loops::run);
  EXPECT_FALSE(shell.waitFor("progress", 1, 100ms)) << "no task, no report";
  ASSERT_TRUE(app->Install("bruma"));
  auto movedYet = [&] {
    for (const auto& e : shell.events()) {
      if (e.name == "progress" && e.payload["speed"].get<double>() > 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(movedYet)) << "no report ever showed a speed";
  app->Pause("bruma");
  ASSERT_TRUE(ended(2));
  app.reset();  // stops and joins the reporter: nothing is sent while the reports are read

  std::vector<Json> reports;
  for (const auto& e : shell.events()) {
    if (e.name == "progress") reports.push_back(e.payload);
  }
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0]["speed"], 0.0);
  EXPECT_EQ(reports[0]["eta"], -1);
  for (const Json& p : reports) {
    EXPECT_EQ(p["game"], "bruma");
    EXPECT_EQ(p["paused"], false);
    std::string phase = p["phase"];
    EXPECT_TRUE(phase == "checking" || phase == "downloading") << phase;
  }
  EXPECT_EQ(dumpJson(reports[0]).find("\"game\""), 1u);  // keys in the record's order
}

// Many threads ask for the same game at once. Two runs on one folder would meet in the free-space
// check, which every run passes once; a lost mark would leave a paused game looking idle.
TEST_F(TasksTest, ConcurrentRequestsNeverRunTwoTasksForOneGameNorLoseAMark) {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  options.install.freeSpace = [&](const fs::path&) -> Result<int64_t> {
    ++runs;
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(3ms);
    --inside;
    return int64_t{1} << 40;
  };
  start(4'000'000);
  // Until enough runs got as far as the check (however slow the build), then once more each
  // thread, so that the sign-out lands among running tasks.
  constexpr int kRuns = 8;
  const auto until = std::chrono::steady_clock::now() + 30s;
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; runs < kRuns && std::chrono::steady_clock::now() < until; ++i) {
        switch ((t + i) % 5) {
          case 0:
            (void)app->Install("bruma");
            break;
          case 1:
            if (i % 3 == 0) app->Pause("bruma");
            break;
          case 2:
            (void)app->Uninstall("bruma");
            break;
          case 3:
            (void)app->Repair("bruma");
            break;
          case 4:
            (void)app->Install("bruma");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (1 + (t * 7 + i) % 5)));
      }
      if (t == 0) app->Logout();
      (void)app->Install("bruma");
    });
  }
  go = true;
  threads.clear();
  ASSERT_TRUE(eventually([&] { return !anyTaskRuns(); }, 30s));
  EXPECT_GE(runs.load(), kRuns);
  EXPECT_EQ(most.load(), 1) << "two runs on one folder at once";

  // Whatever the order was, a task cancelled from here on ends with its mark.
  ASSERT_TRUE(app->Login(devservice::kDemoEmail, devservice::kDemoPassword));
  shell.clear();
  ASSERT_TRUE(app->Install("bruma"));
  app->Pause("bruma");
  ASSERT_TRUE(ended(2));
  EXPECT_EQ(status("bruma"), "paused");
}

}  // namespace
}  // namespace quorvane
