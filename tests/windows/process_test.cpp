// Programs started through the Windows layer: the arguments and folders cross the UTF-16
// boundary and the command line's quoting whole, whatever characters they hold.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "base/utf8_path.h"
#include "platform/platform.h"
#include "store/game_lock.h"
#include "store/running_lock.h"
#include "support/build_paths.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(WindowsProcess, ArgumentsAndTheWorkingFolderArriveWhole) {
  testing::TempDir tmp;
  const fs::path work = tmp.path() / pathFromUtf8("carpeta ñandú 日本");
  const fs::path out = tmp.path() / pathFromUtf8("salida ñ.txt");
  fs::create_directories(work);
  const std::vector<std::string> args = {
      utf8FromPath(out),     "a b",       "ñandú",     "日本 \xf0\x9f\x8e\xae", "", R"(--quorvane-ticket=a"b)",
      R"(C:\Juegos\Bruma\)", R"(\\"x\\)", "tab\there",
  };
  auto process = startProcess(testing::binDir() + "/args_echo.exe", args, work);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  // Bounded: a program that never ends fails the test with the deadline's error.
  auto code = process->wait(Context::background()->withTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 7);
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]\n";
  expected += "cwd=" + utf8FromPath(fs::absolute(work)) + "\n";
  EXPECT_EQ(readWhole(out), expected);
}

TEST(WindowsProcess, AProgramThatIsNotThereIsAFailureNamingIt) {
  testing::TempDir tmp;
  auto process = startProcess(tmp.path() / pathFromUtf8("no está.exe"), {}, tmp.path());
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().message().find("no está.exe"), std::string::npos) << process.error().message();
}

// A lock dies with the process that took it on Windows, whatever the game inherits: the record's
// process id and creation time tell whether the game runs.
TEST(WindowsRunningGame, TheRecordAnswersWhileTheRecordedProcessLivesAndNotAfter) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("APPDATA", utf8FromPath(tmp.path() / "roaming"));
  const fs::path gate = tmp.path() / "fin";
  auto lock = RunningLock::take("bruma");
  ASSERT_TRUE(lock);
  auto game = startProcess(testing::binDir() + "/args_echo.exe", {"--wait-for", utf8FromPath(gate)}, tmp.path(),
                           lock->descriptor());
  ASSERT_TRUE(game.has_value()) << game.error().message();
  lock->record(game->pid(), "quorvane.exe");
  *lock = RunningLock();
  auto running = runningGame("bruma");
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, game->pid());
  EXPECT_NE(running->started, 0);
  EXPECT_FALSE(RunningLock::take("bruma")) << "a second start is refused while it runs";

  // The same id with another creation time is another process, which reused the id.
  RunningGame other = *running;
  other.started += 1;
  const fs::path record = lockFolder() / "bruma.juego.json";
  const std::string kept = readWhole(record).value_or("");
  ASSERT_TRUE(writeFileAtomic(record, encodeJson(other), 0644));
  EXPECT_FALSE(runningGame("bruma"));
  ASSERT_TRUE(writeFileAtomic(record, kept, 0644));

  ASSERT_TRUE(writeFileAtomic(gate, "", 0644));
  auto code = game->wait(Context::background()->withTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_FALSE(runningGame("bruma"));
  EXPECT_TRUE(RunningLock::take("bruma"));
}

// Other programs ask whether a game's lock is held without taking it: a probe must never make a
// taker's LockFileEx fail.
TEST(WindowsGameLock, TheProbeSeesTheHolderAndNeverMakesATakeFail) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  env.set("APPDATA", utf8FromPath(tmp.path() / "roaming"));
  {
    auto held = GameLock::take("bruma");
    ASSERT_TRUE(held && held->held());
    EXPECT_TRUE(GameLock::taken("bruma"));
    EXPECT_FALSE(GameLock::take("bruma"));
  }
  EXPECT_FALSE(GameLock::taken("bruma"));
  std::atomic<bool> done{false};
  std::thread prober([&] {
    while (!done) (void)GameLock::taken("bruma");
  });
  int refused = 0;
  for (int i = 0; i < 300; ++i) {
    if (!GameLock::take("bruma")) ++refused;
  }
  done = true;
  prober.join();
  EXPECT_EQ(refused, 0);
}

}  // namespace
}  // namespace quorvane
