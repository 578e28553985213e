// The install engine's file helpers: containment, identifiers, digests, copies, folder cleanup,
// uninstall, the speed limit's parsing and the progress arithmetic.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "engine/file_steps.h"
#include "engine/install.h"
#include "records/ids.h"
#include "store/state.h"
#include "support/game_folder.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::sha256Hex;
using testing::TempDir;
using testing::writeFile;

TEST(Inside, AcceptsPathsThatStayInTheFolderAndRefusesTheRest) {
  struct Case {
    std::string path;
    const char* want;  // relative to the folder; nullptr for "bad_path"
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"a/b.txt", "a/b.txt"},
      {"a/../b.txt", "b.txt"},
      {"./a//b/./c", "a/b/c"},
      {"x/..y", "x/..y"},  // only a first name beginning with ".." is refused
      {"a/../../b.txt", nullptr},
      {"..", nullptr},
      {"../x", nullptr},
      {"..x", nullptr},
      {"", nullptr},
      {".", nullptr},
      {"a/..", nullptr},  // the folder itself
      {"/a", nullptr},
      {"a\\b", nullptr},
      {"..\\x", nullptr},
      {"C:x", nullptr},
      {"a/b:stream", nullptr},
      // The system reads a path only up to a NUL: each of these would name the folder itself or
      // another name than the one checked.
      {"\0"s, nullptr},
      {"\0x"s, nullptr},
      {"datos/\0"s, nullptr},
      {"bin/juego\0.exe"s, nullptr},
      {"a\x01/b", nullptr},
      {"a\nb", nullptr},
      {"a\x1f", nullptr},
      {"a\x7f", nullptr},
      {"a\xc2\x85", nullptr},                                    // NEL, a control of the C1 set
      {"ni\xc3\xb1o/\xc2\xa0.txt", "ni\xc3\xb1o/\xc2\xa0.txt"},  // other letters and spaces are names
      // The state folder is the launcher's, whatever the letter case or the trailing dots (see
      // namesStateFolder), and whichever way the path reaches it.
      {".quorvane", nullptr},
      {".quorvane/estado.json.tmp", nullptr},
      {".quorvane/descargas/x.part", nullptr},
      {"./.quorvane/x", nullptr},
      {"a/../.quorvane/x", nullptr},
      {".QUORVANE/x", nullptr},
      {".Quorvane./x", nullptr},
      {".quorvane /x", nullptr},
      {"QUORVA~1/x", nullptr},
      {"quorva~12", nullptr},
      {"datos/.quorvane/x", "datos/.quorvane/x"},  // only the game folder's own is reserved
      {".quorvane2/x", ".quorvane2/x"},
      {"quorva~/x", "quorva~/x"},
      {"quorva~1x/y", "quorva~1x/y"},
  };
  const fs::path folder = "/juegos/tessaly";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.path));
    auto got = inside(folder, c.path);
    if (c.want == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrorKind::bad_path));
      EXPECT_EQ(got.error().message(), "bad_path");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, folder / c.want);
    }
  }
  // A folder given with a trailing separator resolves to the same place.
  EXPECT_EQ(*inside("/juegos/tessaly/", "a"), fs::path("/juegos/tessaly/a"));
}

TEST(Inside, TheWindowsFormAlsoRefusesWhatWindowsForbidsInNames) {
  struct Case {
    const char* path;
    bool posix;    // accepted by the POSIX form
    bool windows;  // accepted by the Windows form
  };
  const Case cases[] = {
      {"a/b.txt", true, true},
      {"a b/c d.tar.gz", true, true},
      {"a<b", true, false},
      {"a>b", true, false},
      {"a\"b", true, false},
      {"a|b", true, false},
      {"a?b", true, false},
      {"datos/*.dat", true, false},
      // Windows trims a trailing dot or space, so these name other files there; ".. " climbs.
      {"a.", true, false},
      {"a /b", true, false},
      {"a/...", true, false},
      {"a/.. /.. /x", true, false},
      {"a/../b", true, true},
      {"a\x01", false, false},
      {".QUORVANE/x", false, false},
      {"C:x", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(files::cleanRelative(c.path, files::NameRules::posix).has_value(), c.posix);
    EXPECT_EQ(files::cleanRelative(c.path, files::NameRules::windows).has_value(), c.windows);
  }
}

TEST(Inside, IsLexicalAndDoesNotFollowLinksOnDisk) {
  // The check never looks at the disk: a folder inside that is a link to elsewhere still passes
  // here. The install refuses to write through such links separately (see install_test).
  TempDir tmp;
  fs::create_directories(tmp / "fuera");
  fs::create_directories(tmp / "juego");
  fs::create_directory_symlink(tmp / "fuera", tmp / "juego" / "sub");
  auto got = inside(tmp / "juego", "sub/x.txt");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, tmp / "juego" / "sub" / "x.txt");
}

// The look by name under an open folder answers as the look by whole path, whatever stands on
// the way, including when one folder is asked about between others.
TEST(FolderExaminer, AnswersAsExamineByTheWholePath) {
  TempDir tmp;
  const fs::path root = tmp.path() / "juego";
  writeFile(root / "raiz.txt", "r");
  writeFile(root / "bin" / "juego.exe", "programa");
  writeFile(root / "bin" / "sub" / "dato", "dd");
  fs::create_directories(root / "vacia");
  writeFile(tmp.path() / "fuera" / "ajeno.txt", "fuera");
  fs::create_directory_symlink(tmp.path() / "fuera", root / "enlazada");
  fs::create_symlink("juego.exe", root / "bin" / "enlace");
  const char* paths[] = {"raiz.txt", "bin/juego.exe", "bin/sub/dato", "bin/enlace",   "bin/sub",
                         "vacia",    "bin/falta",     "falta/x",      "raiz.txt/x",   "enlazada/ajeno.txt",
                         "enlazada", "bin/juego.exe", "raiz.txt",     "bin/sub/dato", "vacia/nada"};
  files::FolderExaminer examiner(root);
  for (const char* rel : paths) {
    SCOPED_TRACE(rel);
    const files::Examined want = files::examine(root / rel);
    const files::Examined got = examiner.examine(rel);
    EXPECT_EQ(got.kind, want.kind);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.mtime, want.mtime);
    EXPECT_EQ(got.mode, want.mode);
  }
}

TEST(ValidID, AcceptsOnlyShortLowerCaseIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  };
  const Case cases[] = {
      {"tessaly", true},
      {"a", true},
      {"juego-2", true},
      {std::string(40, 'x'), true},
      {std::string(41, 'x'), false},
      {"", false},
      {"Tessaly", false},
      {"juego_2", false},
      {"juego.2", false},
      {"juego 2", false},
      {"../x", false},
      {"vig\xc3\xad"
       "a",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(validID(c.id), c.valid) << c.id;
}

TEST(HashFile, DigestsInBlocksAndReportsEveryRead) {
  TempDir tmp;
  const std::string empty = sha256Hex("");
  writeFile(tmp / "vacio", "");
  std::vector<int64_t> calls;
  EXPECT_EQ(hashFile(Context::background(), tmp / "vacio", [&](int64_t n) { calls.push_back(n); }), empty);
  EXPECT_EQ(calls, std::vector<int64_t>{0});

  // Two full blocks and a bit: three reads with bytes and the final empty one.
  std::string big((2 << 20) + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 11));
  writeFile(tmp / "grande", big);
  calls.clear();
  EXPECT_EQ(hashFile(Context::background(), tmp / "grande", [&](int64_t n) { calls.push_back(n); }), sha256Hex(big));
  EXPECT_EQ(calls, (std::vector<int64_t>{1 << 20, 1 << 20, 5, 0}));
}

TEST(HashFile, GivesEmptyTextWhenUnreadableOrCancelled) {
  TempDir tmp;
  writeFile(tmp / "a", "abc");
  EXPECT_EQ(hashFile(Context::background(), tmp / "no-existe", nullptr), "");
  EXPECT_EQ(hashFile(Context::background(), tmp.path(), nullptr), "");  // a folder cannot be read
  Ctx cancelled = Context::background()->child();
  cancelled->cancel();
  int calls = 0;
  EXPECT_EQ(hashFile(cancelled, tmp / "a", [&](int64_t) { ++calls; }), "");
  EXPECT_EQ(calls, 0);
}

TEST(CheckSum, KeepsARightFileAndDropsAWrongOneWithItsProgress) {
  TempDir tmp;
  File entry{.Path = "a", .Size = 3, .SHA256 = sha256Hex("abc")};
  writeFile(tmp / "x.part", "abc");
  Task task("juego");
  task.done = 10;
  Sha256 right;
  right.update("abc", 3);
  EXPECT_TRUE(checkSum(task, right, tmp / "x.part", entry));
  EXPECT_EQ(task.done, 10);
  EXPECT_TRUE(fs::exists(tmp / "x.part"));

  Sha256 wrong;
  wrong.update("abd", 3);
  auto sum = checkSum(task, wrong, tmp / "x.part", entry);
  ASSERT_FALSE(sum);
  EXPECT_EQ(sum.error().message(), "corrupt");
  EXPECT_EQ(task.done, 7);
  EXPECT_FALSE(fs::exists(tmp / "x.part"));
}

TEST(CopyFile, CopiesAllBytesOverAnExistingFile) {
  TempDir tmp;
  std::string bytes(3 << 20, 'q');
  bytes[12345] = 'z';
  writeFile(tmp / "origen", bytes);
  writeFile(tmp / "destino", std::string(5 << 20, 'v'));  // longer: must be emptied first
  ASSERT_TRUE(copyFile(tmp / "origen", tmp / "destino"));
  EXPECT_EQ(readFile(tmp / "destino"), bytes);

  EXPECT_FALSE(copyFile(tmp / "no-existe", tmp / "otro"));
  EXPECT_FALSE(fs::exists(tmp / "otro"));
  EXPECT_FALSE(copyFile(tmp / "origen", tmp / "no-existe" / "x"));
}

TEST(ExistingParent, ClimbsToTheNearestExistingPath) {
  TempDir tmp;
  fs::create_directories(tmp / "a");
  EXPECT_EQ(existingParent(tmp / "a" / "b" / "c" / "d"), tmp / "a");
  EXPECT_EQ(existingParent(tmp / "a"), tmp / "a");
  EXPECT_EQ(existingParent("/"), fs::path("/"));
  EXPECT_EQ(existingParent("no-existe-en-ningun-sitio/x/y"), fs::path("."));
}

TEST(RemoveEmptyParents, StopsAtTheFirstFolderThatStillHoldsSomething) {
  TempDir tmp;
  const fs::path root = tmp / "juego";
  fs::create_directories(root / "a" / "b" / "c" / "d");
  writeFile(root / "a" / "queda.txt", "x");
  removeEmptyParents(root, root / "a" / "b" / "c" / "d");
  EXPECT_FALSE(fs::exists(root / "a" / "b"));
  EXPECT_TRUE(fs::exists(root / "a" / "queda.txt"));

  // The root is never removed, even when empty, and folders outside it are left alone.
  fs::create_directories(root / "x");
  fs::create_directories(tmp / "juego2" / "y");
  removeEmptyParents(root, root / "x");
  EXPECT_TRUE(fs::exists(root));
  removeEmptyParents(root, tmp / "juego2" / "y");  // shares the root's text as a prefix only
  EXPECT_TRUE(fs::exists(tmp / "juego2" / "y"));
  removeEmptyParents(root, root);
  EXPECT_TRUE(fs::exists(root));
}

// A game folder under a "Quorvane" parent, installed by hand with a record listing its files.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(game / "bin" / "juego", "programa");
    writeFile(game / "datos" / "texturas" / "piedra.bin", "piedra");
    fs::create_symlink("bin/juego", game / "jugar");
    Installed record;
    record.GameID = "juego";
    record.Version = "1.0.0";
    record.Files["bin/juego"] = FileState{.Size = 8};
    record.Files["datos/texturas/piedra.bin"] = FileState{.Size = 6};
    record.Files["jugar"] = FileState{.Link = "bin/juego"};
    record.Files["../fuera.txt"] = FileState{.Size = 1};  // never followed out of the folder
    ASSERT_TRUE(saveInstalled(record, game));
    writeFile(tmp / "Quorvane" / "fuera.txt", "x");
  }

  TempDir tmp;
  fs::path game = tmp / "Quorvane" / "Juego";
};

TEST_F(UninstallTest, RemovesWhatTheRecordListsThenTheEmptiedFolders) {
  fs::remove(tmp / "Quorvane" / "fuera.txt");
  ASSERT_TRUE(uninstall(game));
  EXPECT_FALSE(fs::exists(game));
  EXPECT_FALSE(fs::exists(tmp / "Quorvane"));
  EXPECT_TRUE(fs::exists(tmp.path()));
}

TEST_F(UninstallTest, LeavesThePlayersOwnFilesAndWhatLiesOutside) {
  writeFile(game / "datos" / "partida.sav", "mi partida");
  ASSERT_TRUE(uninstall(game));
  EXPECT_EQ(readFile(game / "datos" / "partida.sav"), "mi partida");
  EXPECT_FALSE(fs::exists(game / "datos" / "texturas"));
  EXPECT_FALSE(fs::exists(game / "bin"));
  EXPECT_FALSE(fs::exists(game / kStateFolder));
  EXPECT_EQ(readFile(tmp / "Quorvane" / "fuera.txt"), "x");
}

TEST_F(UninstallTest, RemovesALinkButNeverItsTargetNorAnythingBehindALinkedFolder) {
  // The player turned "datos" into a link to a folder elsewhere: the listed path below it would
  // lead there, so it stays; the link "jugar" goes, its target is listed on its own.
  writeFile(tmp / "otro-disco" / "texturas" / "piedra.bin", "del jugador");
  fs::remove_all(game / "datos");
  fs::create_directory_symlink(tmp / "otro-disco", game / "datos");
  ASSERT_TRUE(uninstall(game));
  EXPECT_EQ(readFile(tmp / "otro-disco" / "texturas" / "piedra.bin"), "del jugador");
  EXPECT_FALSE(fs::is_symlink(game / "jugar"));
}

TEST(Uninstall, WithoutARecordRemovesOnlyTheStateFolderAndEmptyFolders) {
  TempDir tmp;
  const fs::path game = tmp / "Quorvane" / "Juego";
  fs::create_directories(game / kStateFolder / "descargas");
  ASSERT_TRUE(uninstall(game));
  EXPECT_FALSE(fs::exists(tmp / "Quorvane"));

  // A parent with another name stays, and so does a folder holding files.
  const fs::path other = tmp / "Juegos" / "Otro";
  writeFile(other / "algo.txt", "x");
  ASSERT_TRUE(uninstall(other));
  EXPECT_TRUE(fs::exists(other / "algo.txt"));
  ASSERT_TRUE(uninstall(tmp / "no-existe"));
}

TEST(Snapshot, EstimatesTimeLeftOnlyFromAKnownSpeed) {
  Task task("juego");
  task.phase = Phase::downloading;
  task.total = 100'000'000;
  task.done = 58'000'000;
  struct Case {
    double speed;
    int64_t eta;
  };
  const Case cases[] = {{8'400'000, 5}, {1, -1}, {0.5, -1}, {0, -1}, {42'000'000, 1}};
  for (const Case& c : cases) {
    Progress p = snapshot(task, c.speed);
    EXPECT_EQ(p.ETA, c.eta) << c.speed;
    EXPECT_EQ(p.Game, "juego");
    EXPECT_EQ(p.Phase, "downloading");
    EXPECT_EQ(p.Done, 58'000'000);
    EXPECT_FALSE(p.Paused);
  }
  task.done = 100'000'000;
  EXPECT_EQ(snapshot(task, 8'000'000).ETA, -1);
  EXPECT_EQ(
      dumpJson(toJson(snapshot(task, 0))),
      R"({"game":"juego","phase":"downloading","done":100000000,"total":100000000,"speed":0.0,"eta":-1,"paused":false})");
}

TEST(ProgressMeter, SmoothsTheSpeedAndForgetsEndedTasks) {
  using namespace std::chrono_literals;
  ProgressMeter meter;
  auto t0 = ProgressMeter::Clock::now();
  auto task = std::make_shared<Task>("juego");
  task->total = 100'000'000;
  task->done = 1'000'000;

  auto first = meter.tick(t0, {task});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Speed, 0);  // no sample yet
  EXPECT_EQ(first[0].ETA, -1);

  task->done = 5'000'000;  // 4 MB in 0.5 s: the first known speed is taken as it is
  EXPECT_DOUBLE_EQ(meter.tick(t0 + 500ms, {task})[0].Speed, 8'000'000);
  task->done = 10'000'000;  // 10 MB/s now: 0.8 * 8 + 0.2 * 10
  auto third = meter.tick(t0 + 1000ms, {task});
  EXPECT_DOUBLE_EQ(third[0].Speed, 8'400'000);
  EXPECT_EQ(third[0].ETA, static_cast<int64_t>(90'000'000 / 8'400'000.0));

  task->done = 2'000'000;  // a discarded staging file: no negative speed
  EXPECT_DOUBLE_EQ(meter.tick(t0 + 1500ms, {task})[0].Speed, 0.8 * 8'400'000);

  EXPECT_TRUE(meter.tick(t0 + 2000ms, {}).empty());        // no task: nothing to send
  EXPECT_EQ(meter.tick(t0 + 2500ms, {task})[0].Speed, 0);  // the sample was forgotten
}

}  // namespace
}  // namespace quorvane
