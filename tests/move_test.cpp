// Moving an installed game: by rename on one file system, by a checked copy onto another (a tmpfs
// in /dev/shm beside the disk of the temporary folder), the refusals that change nothing, and a
// move undone when the new folder cannot be recorded.
#include "engine/move.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/install.h"
#include "store/state.h"
#include "support/file_stat.h"
#include "support/game_folder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::fileTraffic;
using testing::folderTree;
using testing::mtimeOf;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

struct stat statOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st;
}

enum class Place { sameFileSystem, otherFileSystem };

std::string placeName(Place place) {
  return place == Place::sameFileSystem ? "SameFileSystem" : "OtherFileSystem";
}
void PrintTo(Place place, std::ostream* out) {
  *out << placeName(place);
}

// The sample game "bruma" (links, a content shared by two paths, an empty file) installed in the
// temporary folder, with files of the player's own beside the release's.
class MoveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.set("APPDATA", (env.tmp / "roaming").string());
    ASSERT_NE(statOf(env.tmp.path()).st_dev, statOf(shm.path()).st_dev) << "/dev/shm is on the temporary folder's disk";
    Installer installer(*env.server, {.retryStep = 10ms});
    Task installing(game);
    ASSERT_TRUE(installer.install(Context::background(), installing, game, from, Verify::byRecord));
    writeFile(from / "partidas" / "uno.sav", "la partida del jugador");
    writeFile(from / "opciones.ini", "volumen=7");
    fs::create_directory(from / "capturas");  // an empty folder of the player's
    before = folderTree(from);
  }

  fs::path target(Place place) const {
    return (place == Place::sameFileSystem ? env.tmp.path() : shm.path()) / "otro disco" / "Bruma";
  }

  Status move(const fs::path& to, const std::function<Status()>& switchTo, const MoveOptions& options = {}) {
    task = std::make_unique<Task>(game);
    return moveGame(Context::background(), *task, game, from, to, switchTo, options);
  }

  // What a later install at `dir` has to fetch: nothing, when the record vouches for every file.
  int requestsOfAnInstallAt(const fs::path& dir) {
    env.svc.clearRequests();
    Installer installer(*env.server, {.retryStep = 10ms});
    Task again(game);
    EXPECT_TRUE(installer.install(Context::background(), again, game, dir, Verify::byRecord));
    return fileTraffic(env.svc.requests(), env.manifest(game)).requests;
  }

  bool journalLeft() const {
    std::error_code ec;
    return !fs::is_empty(env.tmp / "roaming" / kConfigFolderName / kMoveJournalFolder, ec) && !ec;
  }

  DevEnv env;
  TempDir shm{"/dev/shm"};
  testing::ScopedEnv config_;
  std::string game = "bruma";
  fs::path from = env.tmp / "juegos" / "Bruma";
  std::map<std::string, std::string> before;
  std::unique_ptr<Task> task;
};

class MoveToTest : public MoveTest, public ::testing::WithParamInterface<Place> {};

TEST_P(MoveToTest, TheWholeGameMovesWithThePlayersFilesAndPlaysFromThere) {
  const fs::path to = target(GetParam());
  const ino_t inode = statOf(from / "opciones.ini").st_ino;
  int switches = 0;
  ASSERT_TRUE(move(to, [&] {
    ++switches;
    // Recorded only once the new place is whole: the old copy is still there.
    EXPECT_TRUE(fs::exists(from) || GetParam() == Place::sameFileSystem);
    EXPECT_EQ(folderTree(to), before);
    return Status{};
  }));
  EXPECT_EQ(switches, 1);
  EXPECT_EQ(folderTree(to), before);
  EXPECT_EQ(readFile(to / "partidas" / "uno.sav"), "la partida del jugador");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_FALSE(journalLeft());
  EXPECT_EQ(task->phase, Phase::moving);
  EXPECT_EQ(task->done, task->total);
  EXPECT_GT(task->total, 0);
  // A rename keeps every file itself; a copy makes new ones.
  EXPECT_EQ(statOf(to / "opciones.ini").st_ino == inode, GetParam() == Place::sameFileSystem);

  const Installed record = loadInstalled(to);
  EXPECT_EQ(record.Version, "1.0.0");
  for (const auto& [path, state] : record.Files) {
    if (state.Link.empty()) {
      EXPECT_EQ(state.MTime, mtimeOf(to / path)) << path;
    }
  }
  EXPECT_EQ(requestsOfAnInstallAt(to), 0);
}

TEST_P(MoveToTest, AFolderThatCannotBeRecordedUndoesTheMove) {
  const fs::path to = target(GetParam());
  auto moved = move(to, [] { return Status(fail(diskError())); });
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is(moved.error(), PageCode::disk));
  EXPECT_EQ(folderTree(from), before);
  EXPECT_EQ(loadInstalled(from).Version, "1.0.0");
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(journalLeft());
  EXPECT_EQ(requestsOfAnInstallAt(from), 0);
}

INSTANTIATE_TEST_SUITE_P(Places, MoveToTest, ::testing::Values(Place::sameFileSystem, Place::otherFileSystem),
                         [](const auto& place) { return placeName(place.param); });

TEST_F(MoveTest, RefusalsChangeNothing) {
  writeFile(shm / "llena" / "Bruma" / "algo.txt", "del jugador");
  writeFile(shm / "archivo", "no es una carpeta");
  fs::create_directories(shm / "vacia" / "Bruma");
  struct Case {
    std::string name;
    fs::path to;
    std::string code;
    MoveOptions options;
  };
  const std::vector<Case> cases = {
      {"a folder with files", shm / "llena" / "Bruma", "not_empty", {}},
      {"a file", shm / "archivo", "not_empty", {}},
      {"the game's own folder", from, "not_empty", {}},
      {"a folder inside the game's", from / "datos" / "Bruma", "not_empty", {}},
      {"a folder that holds the game's", from.parent_path(), "not_empty", {}},
      {"a disk without room", shm / "vacia" / "Bruma", "space", {.freeSpace = [](const fs::path&) -> Result<int64_t> {
         return 1000;
       }}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool switched = false;
    auto moved = move(
        c.to, [&] { return (switched = true, Status{}); }, c.options);
    ASSERT_FALSE(moved);
    EXPECT_EQ(std::string(moved.error().message()).substr(0, c.code.size()), c.code);
    EXPECT_FALSE(switched);
    EXPECT_EQ(folderTree(from), before);
    EXPECT_FALSE(journalLeft());
  }
  EXPECT_EQ(readFile(shm / "llena" / "Bruma" / "algo.txt"), "del jugador");
  EXPECT_TRUE(fs::is_directory(shm / "vacia" / "Bruma"));
  EXPECT_EQ(requestsOfAnInstallAt(from), 0);
}

TEST_F(MoveTest, AGameThatIsNotInstalledIsNotMoved) {
  const fs::path empty = env.tmp / "juegos" / "Nada";
  fs::create_directories(empty);
  writeFile(empty / "suelto.txt", "del jugador");
  Task t(game);
  auto moved = moveGame(Context::background(), t, game, empty, shm / "Nada", [] { return Status{}; }, {});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(is(moved.error(), PageCode::not_installed));
  EXPECT_EQ(readFile(empty / "suelto.txt"), "del jugador");
  EXPECT_FALSE(fs::exists(shm / "Nada"));
}

// A file changed since it was installed (a player's mod, a damaged sector) does not match its
// digest: it moves as it is, and its entry no longer vouches for it, so the next update proves it.
TEST_F(MoveTest, AFileThatDiffersFromItsDigestMovesAsItIsAndIsProvedNextTime) {
  const Manifest m = env.manifest(game);
  const File* changed = nullptr;
  for (const File& f : m.Files) {
    if (f.Link.empty() && f.Size > 0 && f.Path != m.Launch) changed = &f;
  }
  ASSERT_NE(changed, nullptr);
  const int64_t recorded = mtimeOf(from / changed->Path);
  std::string bytes = readFile(from / changed->Path);
  bytes[0] = static_cast<char>(bytes[0] ^ 1);
  writeFile(from / changed->Path, bytes);
  // Same size and time as recorded: only the digest tells.
  timespec times[2] = {{0, UTIME_OMIT}, {recorded / 1'000'000'000, recorded % 1'000'000'000}};
  ::utimensat(AT_FDCWD, (from / changed->Path).c_str(), times, 0);

  const fs::path to = target(Place::otherFileSystem);
  ASSERT_TRUE(move(to, [] { return Status{}; }));
  EXPECT_EQ(readFile(to / changed->Path), bytes);
  const Installed record = loadInstalled(to);
  EXPECT_EQ(record.Files.at(changed->Path).MTime, 0);
  EXPECT_EQ(record.Files.at(changed->Path).SHA256, changed->SHA256);
  EXPECT_EQ(requestsOfAnInstallAt(to), 1);
  EXPECT_NE(readFile(to / changed->Path), bytes);
}

}  // namespace
}  // namespace quorvane
