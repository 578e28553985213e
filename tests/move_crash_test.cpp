// A launcher killed in the middle of a move: the process that moves the game is killed outright
// at several moments of a rename (one file system) and of a copy (onto a tmpfs), then the next
// start settles what it left. The game must be whole in exactly one of the two places, the one
// the settings name, with the player's files, the other place gone, and an install there finding
// nothing to fetch.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/install.h"
#include "engine/move.h"
#include "generate.h"
#include "store/state.h"
#include "support/build_paths.h"
#include "support/driver.h"
#include "support/game_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::DriverExit;
using testing::fileTraffic;
using testing::folderTree;
using testing::readFile;
using testing::runDriver;
using testing::TempDir;
using testing::writeFile;

struct Moment {
  std::string name;
  bool otherFileSystem;
  std::string dieAt;
  bool endsAtTheNewPlace;
};

void PrintTo(const Moment& moment, std::ostream* out) {
  *out << moment.name;
}

class MoveCrashTest : public ::testing::TestWithParam<Moment> {};

TEST_P(MoveCrashTest, TheNextStartLeavesTheGameWholeInOnePlace) {
  const Moment& moment = GetParam();
  DevEnv env;
  TempDir shm("/dev/shm");
  testing::ScopedEnv config;
  config.set("APPDATA", (env.tmp / "roaming").string());
  // Hundreds of files, so that copying them takes long enough to be interrupted.
  auto generated = devservice::generateRelease(
      {.dataDir = env.svc.dataDir(), .game = "choque", .size = 24 << 20, .files = 400, .seed = 11});
  ASSERT_TRUE(generated) << generated.error().message();
  const Manifest m = env.manifest("choque");

  const fs::path from = env.tmp / "juegos" / "Choque";
  const fs::path to = (moment.otherFileSystem ? shm.path() : env.tmp.path()) / "destino" / "Choque";
  {
    Installer installer(*env.server, {.retryStep = 10ms});
    Task installing("choque");
    ASSERT_TRUE(installer.install(Context::background(), installing, "choque", from, Verify::byRecord));
  }
  writeFile(from / "partidas" / "uno.sav", "la partida del jugador");
  writeFile(from / "opciones.ini", "volumen=7");
  Settings settings;
  settings.Dirs["choque"] = from.string();
  ASSERT_TRUE(saveSettings(settings));
  const auto whole = folderTree(from);

  DriverExit killed = runDriver(
      "move_driver", {"--game", "choque", "--from", from.string(), "--to", to.string(), "--die-at", moment.dieAt},
      env.tmp / "salida-1.txt");
  ASSERT_TRUE(killed.killed) << "exit " << killed.code << ": " << killed.out;
  DriverExit settled = runDriver("move_driver", {"--settle"}, env.tmp / "salida-2.txt");
  ASSERT_EQ(settled.code, 0) << settled.out;
  EXPECT_EQ(settled.out, "settled 1\n");

  const fs::path here = moment.endsAtTheNewPlace ? to : from;
  const fs::path there = moment.endsAtTheNewPlace ? from : to;
  EXPECT_EQ(folderTree(here), whole);
  EXPECT_EQ(readFile(here / "partidas" / "uno.sav"), "la partida del jugador");
  EXPECT_EQ(loadInstalled(here).Version, m.Version);
  EXPECT_FALSE(fs::exists(there));
  EXPECT_EQ(loadSettings().Dirs.at("choque"), here.string());
  EXPECT_TRUE(unfinishedMoves().empty());

  // Settling again finds nothing to do, and the record vouches for every file where the game is.
  EXPECT_EQ(runDriver("move_driver", {"--settle"}, env.tmp / "salida-3.txt").out, "settled 0\n");
  env.svc.clearRequests();
  Installer installer(*env.server, {.retryStep = 10ms});
  Task again("choque");
  ASSERT_TRUE(installer.install(Context::background(), again, "choque", here, Verify::byRecord));
  EXPECT_EQ(fileTraffic(env.svc.requests(), m).requests, 0);
  EXPECT_EQ(folderTree(here), whole);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, MoveCrashTest,
    ::testing::Values(Moment{"RenameJournal", false, "journal", false}, Moment{"RenameRenamed", false, "renamed", true},
                      Moment{"RenameSwitched", false, "switched", true}, Moment{"CopyJournal", true, "journal", false},
                      Moment{"CopyEarly", true, "copying:1000000", false},
                      Moment{"CopyLate", true, "copying:16000000", false}, Moment{"CopyCopied", true, "copied", false},
                      Moment{"CopyRecorded", true, "recorded", true}, Moment{"CopySwitched", true, "switched", true},
                      Moment{"CopyRemoving", true, "removing", true}),
    [](const auto& moment) { return moment.param.name; });

}  // namespace
}  // namespace quorvane
