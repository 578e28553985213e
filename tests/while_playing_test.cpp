// The player's download settings at work in the application object: one limit for every download,
// set by another program in the settings file as the command line sets it, and what downloads do
// while a game runs (started by any program: a running lock the test holds) and once it ends.
#include "app/while_playing.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/app.h"
#include "generate.h"
#include "store/game_lock.h"
#include "store/running_lock.h"
#include "store/state.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/signed_in_app.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::fileTraffic;
using testing::folderTree;
using testing::Loops;
using testing::releaseTree;

TEST(DownloadMode, FollowsTheChoiceWhileAGameRunsAndTheLimitOtherwise) {
  struct Case {
    const char* what;
    int64_t limit;
    const char* choice;
    int64_t playingLimit;
    bool gameRuns;
    DownloadMode want;
  };
  constexpr auto aside = WorkPriority::background;
  const Case cases[] = {
      {"nothing set", 0, "", 0, false, {}},
      {"a limit", 5'000'000, "", 0, false, {.rate = 5e6}},
      {"a limit, a game running", 5'000'000, "", 0, true, {.rate = 5e6, .priority = aside}},
      {"continue", 5'000'000, "continue", 1'000'000, true, {.rate = 5e6, .priority = aside}},
      {"the lower limit", 5'000'000, "limit", 1'000'000, true, {.rate = 1e6, .priority = aside}},
      {"the lower limit without another", 0, "limit", 1'000'000, true, {.rate = 1e6, .priority = aside}},
      {"a limit while playing above the other", 1'000'000, "limit", 5'000'000, true, {.rate = 1e6, .priority = aside}},
      {"the lower limit, no game", 5'000'000, "limit", 1'000'000, false, {.rate = 5e6}},
      {"pause", 5'000'000, "pause", 0, true, {.rate = 5e6, .priority = aside, .hold = true}},
      {"pause, no game", 5'000'000, "pause", 0, false, {.rate = 5e6}},
      {"a choice of a newer launcher", 5'000'000, "turbo", 0, true, {.rate = 5e6, .priority = aside}},
  };
  for (const Case& c : cases) {
    Settings s;
    s.DownloadLimit = c.limit;
    s.WhilePlaying = c.choice;
    s.PlayingLimit = c.playingLimit;
    EXPECT_EQ(downloadMode(s, c.gameRuns), c.want) << c.what;
  }
}

// The threads of this process at the lowest nice value and, with `idleIo`, the idle I/O class too,
// from /proc/self/task/*/stat and ioprio_get: the install work's threads step aside to both.
int threadsAside(bool idleIo = true) {
  int aside = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (stat.empty()) continue;  // ended meanwhile
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    const int tid = std::stoi(task.path().filename().string());
    constexpr int kWhoProcess = 1, kClassIdle = 3;
    const bool idle = (syscall(SYS_ioprio_get, kWhoProcess, tid) >> 13) == kClassIdle;
    if (f.size() > 16 && f[16] == "19" && (idle || !idleIo)) ++aside;
  }
  return aside;
}

// Takes CAP_SYS_NICE out of the calling thread's effective capabilities for its lifetime, and
// with it out of every thread the thread starts meanwhile: such threads may lower their priority
// and not raise it again, as a player's programs. Nothing to take where the test does not run
// as root.
class WithoutRaisingPriority {
 public:
  WithoutRaisingPriority() {
    if (syscall(SYS_capget, &header_, data_) != 0) return;
    saved_ = data_[0].effective;
    data_[0].effective &= ~(1u << CAP_SYS_NICE);
    dropped_ = syscall(SYS_capset, &header_, data_) == 0;
  }
  ~WithoutRaisingPriority() {
    if (!dropped_) return;
    data_[0].effective = saved_;
    (void)syscall(SYS_capset, &header_, data_);
  }
  WithoutRaisingPriority(const WithoutRaisingPriority&) = delete;
  WithoutRaisingPriority& operator=(const WithoutRaisingPriority&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data_[2]{};
  uint32_t saved_ = 0;
  bool dropped_ = false;
};

// A generated game of 8 MB in the demo account's catalogue, installed by an application whose
// loops run, with a short activity watch so that it sees a game start or end within moments.
class WhilePlayingTest : public testing::SignedInAppTest {
 protected:
  static constexpr const char* kGame = "llanura";
  static constexpr int64_t kSize = 8'000'000;

  void SetUp() override {
    auto made =
        devservice::generateRelease({.dataDir = env.tmp / "servicio", .game = kGame, .size = kSize, .files = 8});
    ASSERT_TRUE(made) << made.error().message();
    options.activityWatch = 20ms;
  }
  void start() {
    static constexpr const char* kGames[] = {kGame, "bruma"};
    startApp(kGames, Loops::run);
  }
  // As the command line sets them: through the settings file, which the window reads again.
  static void setDownloads(int64_t limit, const std::string& choice = "", int64_t playingLimit = 0) {
    Settings s = loadSettings();
    s.DownloadLimit = limit;
    s.WhilePlaying = choice;
    s.PlayingLimit = playingLimit;
    ASSERT_TRUE(saveSettings(s));
  }
  // A game that another program started: its running lock held.
  static RunningLock playElsewhere(const std::string& id) {
    auto held = GameLock::take(id);
    auto running = RunningLock::take(id);
    EXPECT_TRUE(held && running);
    return running ? std::move(*running) : RunningLock();
  }
  int64_t staged() const {
    int64_t sum = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir(kGame) / kStateFolder / kStagingFolder, ec)) {
      sum += static_cast<int64_t>(e.file_size(ec));
    }
    return sum;
  }
  bool installed() {
    return eventually([&] { return status(kGame) == "play"; }, 60s);
  }
};

TEST_F(WhilePlayingTest, ALimitSetMidDownloadHoldsTheDownloadsUnderWayAtOnce) {
  struct Way {
    const char* what;
    std::function<void(App&, int64_t)> set;
  };
  const Way ways[] = {
      {"the page", [](App& a, int64_t limit) { ASSERT_TRUE(a.SetDownloadSettings({.Limit = limit})); }},
      {"another program, through the settings file", [](App&, int64_t limit) { setDownloads(limit); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    fs::remove_all(dir(kGame));
    start();
    way.set(*app, 2'000'000);
    ASSERT_TRUE(app->Install(kGame));
    ASSERT_TRUE(eventually([&] { return staged() > 0; }));
    way.set(*app, 20'000);
    // Seen at once or at the watch's next look; what arrives after is a chunk per worker and the
    // budget's burst.
    std::this_thread::sleep_for(200ms);
    const int64_t before = staged();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(staged() - before, 2'000'000);
    EXPECT_EQ(status(kGame), "busy");
    // At 20 kB/s the rest would take minutes.
    way.set(*app, 0);
    EXPECT_TRUE(installed());
    EXPECT_EQ(folderTree(dir(kGame)), releaseTree(env.manifest(kGame)));
    app.reset();
  }
}

TEST_F(WhilePlayingTest, ALimitAnotherProgramWroteHoldsFromTheNextInstallsFirstByte) {
  // Long before the watch's next look: the install itself reads the settings file.
  options.activityWatch = std::chrono::hours(1);
  start();
  setDownloads(20'000);
  ASSERT_TRUE(app->Install(kGame));
  ASSERT_TRUE(eventually([&] { return staged() > 0; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status(kGame), "busy");
  EXPECT_LT(staged(), 2'000'000);
  ASSERT_TRUE(app->SetDownloadSettings({}));
  EXPECT_TRUE(installed());
}

TEST_F(WhilePlayingTest, TwoGamesInstallingAtOnceKeepToTheLimitTogether) {
  constexpr const char* kOther = "meseta";
  auto made = devservice::generateRelease(
      {.dataDir = env.tmp / "servicio", .game = kOther, .size = kSize, .files = 8, .seed = 2});
  ASSERT_TRUE(made) << made.error().message();
  // Kept from an earlier run: the settings the program starts with hold it.
  constexpr int64_t kLimit = 10'000'000;
  saved.DownloadLimit = kLimit;
  static constexpr const char* kGames[] = {kGame, kOther};
  startApp(kGames, Loops::off);
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(app->Install(kGame));
  ASSERT_TRUE(app->Install(kOther));
  for (const char* id : kGames) ASSERT_TRUE(eventually([&] { return status(id) == "play"; }, 60s)) << id;
  // 16 MB at 10 MB/s: 1.6 s, less the budget's burst and a chunk per worker paid after it arrived.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_GE(seconds, (2.0 * kSize - kLimit * 0.05 - 8 * 256 * 1024) / kLimit);
}

TEST_F(WhilePlayingTest, TheChoiceHoldsWhileAGameRunsAndTheDownloadsGoBackWhenItEnds) {
  struct Case {
    const char* choice;
    int64_t playingLimit;
  };
  const Case cases[] = {{"continue", 0}, {"limit", 20'000}, {"pause", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice);
    fs::remove_all(dir(kGame));
    start();
    setDownloads(2'000'000, c.choice, c.playingLimit);
    env.svc.clearRequests();
    ASSERT_TRUE(app->Install(kGame));
    ASSERT_TRUE(eventually([&] { return staged() > 0; }));
    {
      RunningLock game = playElsewhere("bruma");
      // The install's threads step aside while they work; a paused task has none left.
      if (std::string(c.choice) != "pause") {
        EXPECT_TRUE(eventually([&] { return threadsAside() > 0; }));
      }
      const int64_t before = staged();
      if (std::string(c.choice) == "pause") {
        ASSERT_TRUE(eventually([&] { return status(kGame) == "paused"; }));
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(status(kGame), "paused") << "taken up again while the game runs";
      } else if (std::string(c.choice) == "limit") {
        std::this_thread::sleep_for(1s);
        EXPECT_LT(staged() - before, 2'000'000);
        EXPECT_EQ(status(kGame), "busy");
      } else {
        EXPECT_TRUE(installed()) << "held back while the game runs";
      }
    }
    // The last game ended: back to normal, a paused task taken up where it stopped.
    const int64_t kept = staged();
    EXPECT_TRUE(installed());
    EXPECT_TRUE(eventually([&] { return threadsAside() == 0; }));
    EXPECT_EQ(folderTree(dir(kGame)), releaseTree(env.manifest(kGame)));
    if (std::string(c.choice) == "pause") {
      auto ranges = fileTraffic(env.svc.requests(), env.manifest(kGame)).ranges;
      EXPECT_TRUE(
          std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) { return r != "bytes=0-" && !r.empty(); }))
          << ::testing::PrintToString(ranges) << " kept " << kept;
    }
    app.reset();
  }
}

// A player's install threads may step aside for a game but not come back: the install is taken up
// again on new threads once the game ends, and goes on at normal priority from the bytes staged.
TEST_F(WhilePlayingTest, WithoutTheRightToRaiseAPriorityTheInstallIsTakenUpAgainAtNormalPriority) {
  WithoutRaisingPriority player;
  start();
  setDownloads(2'000'000);  // 8 MB: about 4 s
  env.svc.clearRequests();
  ASSERT_TRUE(app->Install(kGame));
  ASSERT_TRUE(eventually([&] { return staged() > 0; }));
  {
    RunningLock game = playElsewhere("bruma");
    ASSERT_TRUE(eventually([&] { return threadsAside(false) > 0; }));
  }
  ASSERT_TRUE(eventually([&] { return threadsAside(false) == 0; }));
  const int64_t now = staged();
  EXPECT_TRUE(now > 0 && now < kSize) << "the install ended before its threads came back: " << now;
  EXPECT_TRUE(installed());
  EXPECT_EQ(folderTree(dir(kGame)), releaseTree(env.manifest(kGame)));
  auto ranges = fileTraffic(env.svc.requests(), env.manifest(kGame)).ranges;
  EXPECT_TRUE(
      std::any_of(ranges.begin(), ranges.end(), [](const std::string& r) { return r != "bytes=0-" && !r.empty(); }))
      << "taken up from the start: " << ::testing::PrintToString(ranges);
}

}  // namespace
}  // namespace quorvane
