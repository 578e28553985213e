// Moving a game through the application object: the folder asked for as "Cambiar carpeta de
// instalación" asks, the move run as a task (busy in the library, its progress reported) and the
// settings switched; the refusals while the game runs or is worked on; and the start-up hook
// settling a move a kill cut short.
#include <gtest/gtest.h>

#include <any>
#include <functional>

#include "app/app.h"
#include "engine/move.h"
#include "store/game_lock.h"
#include "store/running_lock.h"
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
using testing::folderTree;
using testing::readFile;
using testing::writeFile;

class MovingTest : public testing::SignedInAppTest {
 protected:
  void start(double speedLimit = 0, testing::Loops loops = testing::Loops::off) {
    static constexpr const char* kGames[] = {"bruma", "tessaly"};
    options.install.speedLimit = speedLimit;
    options.progress = 20ms;
    startApp(kGames, loops);
  }
  void installBruma() {
    shell.clear();
    ASSERT_TRUE(app->Install("bruma"));
    ASSERT_TRUE(shell.waitFor("library", 2, 30s));
    ASSERT_EQ(status("bruma"), "play");
    writeFile(dir("bruma") / "partidas" / "uno.sav", "la partida del jugador");
    shell.clear();
  }
  std::string folderOf(const std::string& id) {
    auto views = app->Library();
    if (!views) return "(" + views.error().message() + ")";
    for (const GameView& v : *views) {
      if (v.ID == id) return v.Dir;
    }
    return {};
  }
  fs::path journals() const { return env.tmp / "roaming" / kConfigFolderName / kMoveJournalFolder; }

  testing::TempDir shm{"/dev/shm"};
};

TEST_F(MovingTest, AGameMovesToTheChosenFolderAsATaskAndTheSettingsFollow) {
  start(0, testing::Loops::run);
  installBruma();
  const auto whole = folderTree(dir("bruma"));
  shell.answerFolder((shm / "Juegos").string());
  auto moved = app->Move("bruma");
  ASSERT_TRUE(moved) << moved.error().message();
  const fs::path to = shm / "Juegos" / "Bruma";
  EXPECT_EQ(*moved, to.string());
  ASSERT_TRUE(shell.waitFor("library", 2, 30s));
  EXPECT_EQ(shell.count("failed"), 0u);
  ASSERT_FALSE(shell.dialogTitles().empty());
  EXPECT_TRUE(shell.dialogTitles().back().ends_with(" Bruma")) << shell.dialogTitles().back();

  EXPECT_EQ(folderTree(to), whole);
  EXPECT_EQ(readFile(to / "partidas" / "uno.sav"), "la partida del jugador");
  EXPECT_FALSE(fs::exists(dir("bruma")));
  EXPECT_EQ(folderOf("bruma"), to.string());
  EXPECT_EQ(status("bruma"), "play");
  // Written through at once, for every other program and the next start.
  EXPECT_EQ(loadSettings().Dirs.at("bruma"), to.string());

  // A folder that already bears the game's name is the game's folder itself, as when choosing one.
  shell.answerFolder((shm / "Otra" / "Bruma").string());
  ASSERT_TRUE(app->Move("bruma"));
  ASSERT_TRUE(eventually([&] { return folderOf("bruma") == (shm / "Otra" / "Bruma").string(); }, 30s));
  EXPECT_EQ(folderTree(shm / "Otra" / "Bruma"), whole);
}

TEST_F(MovingTest, AMoveIsRefusedWhileTheGameRunsOrIsWorkedOnAndWhenItCannotGo) {
  start();
  installBruma();
  const auto whole = folderTree(dir("bruma"));
  writeFile(shm / "Llena" / "Bruma" / "algo.txt", "de otro");
  struct Case {
    const char* name;
    const char* game;
    std::optional<std::string> folder;  // none: refused before the folder is asked for
    std::function<std::any()> hold;     // what stands in the way while Move is asked
    const char* code;
  };
  const Case cases[] = {
      {"not in the catalogue", "no-existe", std::nullopt, [] { return std::any(); }, "not_found"},
      {"not installed", "tessaly", std::nullopt, [] { return std::any(); }, "not_installed"},
      {"a folder with files", "bruma", (shm / "Llena").string(), [] { return std::any(); }, "not_empty"},
      {"inside the game's folder", "bruma", (dir("bruma") / "datos").string(), [] { return std::any(); }, "not_empty"},
      {"the game runs", "bruma", std::nullopt,
       [] { return std::any(std::make_shared<RunningLock>(*RunningLock::take("bruma"))); }, "running"},
      {"another program works on it", "bruma", std::nullopt,
       [] { return std::any(std::make_shared<GameLock>(*GameLock::take("bruma"))); }, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::any held = c.hold();
    const size_t asked = shell.dialogTitles().size();
    if (c.folder) shell.answerFolder(*c.folder);
    auto moved = app->Move(c.game);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message(), c.code);
    EXPECT_EQ(shell.dialogTitles().size(), asked + (c.folder ? 1 : 0));
    EXPECT_EQ(folderTree(dir("bruma")), whole);
    EXPECT_EQ(folderOf("bruma"), dir("bruma").string());
    EXPECT_TRUE(unfinishedMoves().empty());
  }
  EXPECT_EQ(readFile(shm / "Llena" / "Bruma" / "algo.txt"), "de otro");

  // No folder chosen: nothing happens, and the answer is where the game is.
  shell.answerFolder(std::nullopt);
  auto kept = app->Move("bruma");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, dir("bruma").string());
  EXPECT_EQ(shell.count("library"), 0u);
}

TEST_F(MovingTest, AMoveWaitsForTheGamesTask) {
  start(200'000);
  installBruma();
  // The repair downloads what is gone, for seconds at this rate.
  fs::remove_all(dir("bruma") / "datos");
  ASSERT_TRUE(app->Repair("bruma"));
  auto moved = app->Move("bruma");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "busy");
  EXPECT_TRUE(shell.dialogTitles().empty());
  app->Pause("bruma");
  EXPECT_TRUE(shell.waitFor("library", 2, 15s));
}

TEST_F(MovingTest, TheStartUpHookSettlesAMoveAKillCutShort) {
  start();
  installBruma();
  const auto whole = folderTree(dir("bruma"));
  // What a kill right after the record was written at the new place leaves: the game whole in
  // both places, the settings still naming the old one.
  const fs::path to = shm / "Juegos" / "Bruma";
  fs::create_directories(to);
  fs::copy(dir("bruma"), to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const MoveJournal journal{"bruma", dir("bruma").string(), to.string()};
  ASSERT_TRUE(writeFileAtomic(journals() / "bruma.json", encodeJson(journal, 2), 0600));

  {
    // Another program holding the game is still moving it: its journal is not settled here.
    auto other = GameLock::take("bruma");
    ASSERT_TRUE(other);
    app.reset();
    start(0, testing::Loops::run);
    EXPECT_EQ(folderOf("bruma"), dir("bruma").string());
    EXPECT_EQ(unfinishedMoves().size(), 1u);
  }
  app.reset();
  start(0, testing::Loops::run);
  EXPECT_EQ(folderOf("bruma"), to.string());
  EXPECT_EQ(folderTree(to), whole);
  EXPECT_FALSE(fs::exists(dir("bruma")));
  EXPECT_TRUE(unfinishedMoves().empty());
  EXPECT_EQ(loadSettings().Dirs.at("bruma"), to.string());
}

}  // namespace
}  // namespace quorvane
