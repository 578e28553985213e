// The locks every program of the player shares in the configuration folder: the game's lock that a
// task holds, the probe other programs ask it with, the running lock a started game inherits, and
// what their holders publish beside them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "app/shared_activity.h"
#include "platform/platform.h"
#include "store/game_lock.h"
#include "store/progress_record.h"
#include "store/running_lock.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
namespace fs = std::filesystem;

class GameLocks : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("APPDATA", (tmp_ / "roaming").string()); }

  // A program that runs until the file `gate` appears (or it is killed), as a game started by
  // the launcher, holding whatever descriptor 3 it was given.
  Process startGame(const RunningLock& lock) {
    const fs::path script = tmp_ / "juego.sh";
    testing::writeFile(script, "#!/bin/sh\nwhile [ ! -e \"$1\" ]; do sleep 0.05; done\n");
    fs::permissions(script, fs::perms::owner_all);
    auto started = startProcess(script, {gate().string()}, tmp_.path(), lock.descriptor());
    EXPECT_TRUE(started.has_value());
    return std::move(*started);
  }
  fs::path gate() const { return tmp_ / "fin"; }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
};

TEST_F(GameLocks, TheProbeSeesEveryHolderAndNeverMakesATakeFail) {
  EXPECT_FALSE(GameLock::taken("bruma")) << "no lock file yet";
  {
    auto held = GameLock::take("bruma");
    ASSERT_TRUE(held && held->held());
    EXPECT_TRUE(GameLock::taken("bruma"));
    EXPECT_FALSE(GameLock::taken("tessaly"));
  }
  EXPECT_FALSE(GameLock::taken("bruma"));

  // Another program's window probing all the time: a probe that took the lock for a moment would
  // make some of these takes answer "busy".
  std::atomic<bool> done{false};
  std::jthread prober([&] {
    while (!done) (void)GameLock::taken("bruma");
  });
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    auto held = GameLock::take("bruma");
    if (!held) ++refused;
  }
  done = true;
  EXPECT_EQ(refused, 0);
  EXPECT_FALSE(GameLock::taken("../ajustes")) << "an id that cannot be a game's names no file";
}

// A file of the kind a lock cannot be taken on: a socket opens with ENXIO whoever opens it.
void placeSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.c_str(), path.string().size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST_F(GameLocks, ALockThatCannotBeTakenRefusesEveryTaker) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& lock)> place;
    PageCode code;
  };
  const fs::path elsewhere = tmp_ / "fuera";
  const Case cases[] = {
      {"a folder in the lock's place", [](const fs::path& lock) { fs::create_directories(lock); }, PageCode::busy},
      {"a link to nowhere", [&](const fs::path& lock) { fs::create_symlink(elsewhere, lock); }, PageCode::busy},
      {"a link to a file",
       [&](const fs::path& lock) {
         testing::writeFile(tmp_ / "otro", "");
         fs::create_symlink(tmp_ / "otro", lock);
       },
       PageCode::busy},
      {"a file that will not open", [](const fs::path& lock) { placeSocket(lock); }, PageCode::busy},
      {"the lock folder a file",
       [](const fs::path& lock) {
         fs::remove_all(lock.parent_path());
         testing::writeFile(lock.parent_path(), "");
       },
       PageCode::disk},
  };
  const fs::path lock = lockFolder() / "bruma.lock";
  for (const Case& c : cases) {
    fs::create_directories(lockFolder());
    c.place(lock);
    for (int taker = 0; taker < 2; ++taker) {
      auto held = GameLock::take("bruma");
      ASSERT_FALSE(held) << c.name << ": taker " << taker << " went on without the lock";
      EXPECT_EQ(held.error().pageCode(), c.code) << c.name;
    }
    EXPECT_FALSE(fs::exists(elsewhere)) << c.name << ": made through the link";
    fs::remove_all(lockFolder());
  }
}

TEST_F(GameLocks, AStartedGameKeepsItsRunningLockAfterItsStarterLetsGo) {
  Process game;
  {
    auto lock = RunningLock::take("bruma");
    ASSERT_TRUE(lock);
    ASSERT_GE(lock->descriptor(), 0);
    game = startGame(*lock);
    lock->record(game.pid(), "quorvane");
    auto second = RunningLock::take("bruma");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().pageCode(), PageCode::busy);
  }
  // The starter's copy is closed; the game's own keeps the lock.
  auto running = runningGame("bruma");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, game.pid());
  EXPECT_EQ(running->program, "quorvane");
  EXPECT_FALSE(RunningLock::take("bruma"));

  testing::writeFile(gate(), "");
  ASSERT_TRUE(game.wait().has_value());
  EXPECT_FALSE(runningGame("bruma")) << "the record outlives the game, and says nothing without the lock";
  EXPECT_TRUE(RunningLock::take("bruma"));
}

TEST_F(GameLocks, AGameKilledOutrightLeavesNothingThatSaysRunning) {
  auto lock = RunningLock::take("bruma");
  ASSERT_TRUE(lock);
  Process game = startGame(*lock);
  lock->record(game.pid(), "quorvane-launcher");
  *lock = RunningLock();
  ASSERT_TRUE(runningGame("bruma"));
  ASSERT_EQ(::kill(static_cast<pid_t>(game.pid()), SIGKILL), 0);
  ASSERT_TRUE(game.wait().has_value());
  // Its last `sleep`, which holds the descriptor too, ends within its 50 ms.
  EXPECT_TRUE(eventually([] { return !runningGame("bruma"); }, 5s));
}

TEST_F(GameLocks, PublishedProgressIsBelievedOnlyWhileItsHolderHoldsTheLock) {
  const PublishedProgress progress{"downloading", 400, 1000, 50, 12, "quorvane"};
  {
    auto held = GameLock::take("bruma");
    ASSERT_TRUE(held);
    publishProgress("bruma", progress);
    auto seen = othersProgress("bruma");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->Done, 400);
    EXPECT_EQ(seen->Program, "quorvane");
  }
  // A holder that died before it withdrew the record: the file is there, nobody vouches for it.
  EXPECT_TRUE(publishedProgress("bruma"));
  EXPECT_FALSE(othersProgress("bruma"));
}

TEST_F(GameLocks, WhatEveryProgramSeesJoinsThisProgramsOwnRecord) {
  struct Case {
    const char* name;
    GameActivity own;
    SharedActivity shared;
    GameActivity joined;
  };
  const RunningGame game{.pid = 77, .program = "quorvane", .started = 0};
  const Case cases[] = {
      {"nothing anywhere", {}, {}, {}},
      {"another program's task", {}, {.held = true}, {.task = true}},
      {"another program's game", {}, {.running = game}, {.pid = 77}},
      {"this program's game wins", {.pid = 5}, {.running = game}, {.pid = 5}},
      {"staged with no holder: paused", {}, {.staging = true, .staged = 10}, {.paused = true}},
      {"staged under a holder: its task", {}, {.held = true, .staging = true, .staged = 10}, {.task = true}},
      {"an empty staging folder is nothing", {}, {.staging = true}, {}},
      {"this program's pause mark", {.paused = true}, {}, {.paused = true}},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(c.own, c.shared), c.joined) << c.name;
}

}  // namespace
}  // namespace quorvane
