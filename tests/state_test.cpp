/*
 * Checks what the launcher keeps on disk and in the credential store: the exact bytes it writes,
 * how it reads damaged files, the permission bits, and how a file is replaced. The fixture points
 * APPDATA at a temporary folder, and the tests then save or load through the store's functions and
 * look at the files directly. In the tables the cases share their paths, so each one sets up or
 * overwrites what the case before it left. The environment and the umask belong to the whole
 * process, so a test that changes the umask puts it back right after the call it is for. The token
 * test needs no folder and works on a credential store in memory.
 */
#include "store/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <set>

#include "platform/platform.h"
#include "records/plain_json.h"
#include "support/file_stat.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::modeOf;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Every test gets its own roaming folder, so nothing here touches the real settings.
class StateTest : public ::testing::Test {
 protected:
  // APPDATA comes before XDG_CONFIG_HOME and HOME, so setting it alone decides the folder,
  // whatever the machine running the tests has in the others.
  void SetUp() override { env.set("APPDATA", (tmp / "roaming").string()); }
  // The path is spelled out instead of asked of configDir(), so a change of folder or file name,
  // which would lose existing settings, fails the tests.
  fs::path settingsPath() const { return tmp / "roaming" / "Quorvane Launcher" / "ajustes.json"; }

  // Members are destroyed in reverse order: the environment goes first, and then the folder it
  // points into.
  TempDir tmp;
  ScopedEnv env;
};

// One game has a release and artwork and the other little more than a name, so the text shows both
// a filled and an empty form of each. The download members stay unset and must not appear in the
// file.
Settings fullSettings() {
  Settings s;
  s.Email = "ana@example.com";
  s.Acct = Account{7, "Ana Peña", "ana@example.com", 1};
  // Given out of alphabetical order on purpose: the file has to list "alpha" first.
  s.Dirs = {{"space-race", "/games/Space Race"}, {"alpha", "/games/A"}};
  Game racing;
  racing.ID = "space-race";
  racing.Name = "Space Race";
  racing.Tagline = "t";
  racing.Site = "https://s";
  racing.Art = {{"cover", "cover.jpg"}};
  racing.Owned = true;
  racing.Rel = Release{"1.2.0", 100, "n", 1700000000};
  Game orbit;
  orbit.ID = "orbit";
  orbit.Name = "Orbit";
  s.Games = {racing, orbit};
  return s;
}

// The exact text of fullSettings(): two spaces of indent, letters outside ASCII written as they
// are, and no line feed at the end. A game writes its empty members, unlike the top level, which
// leaves them out.
constexpr const char* kFullSettingsText = R"({
  "email": "ana@example.com",
  "account": {
    "id": 7,
    "name": "Ana Peña",
    "email": "ana@example.com",
    "role": 1
  },
  "dirs": {
    "alpha": "/games/A",
    "space-race": "/games/Space Race"
  },
  "games": [
    {
      "id": "space-race",
      "name": "Space Race",
      "tagline": "t",
      "site": "https://s",
      "art": {
        "cover": "cover.jpg"
      },
      "owned": true,
      "price": "",
      "store": "",
      "notes": "",
      "server": "",
      "release": {
        "version": "1.2.0",
        "size": 100,
        "notes": "n",
        "published": 1700000000
      }
    },
    {
      "id": "orbit",
      "name": "Orbit",
      "tagline": "",
      "site": "",
      "art": {},
      "owned": false,
      "price": "",
      "store": "",
      "notes": "",
      "server": "",
      "release": null
    }
  ]
})";

TEST_F(StateTest, SettingsFileHasExactBytes) {
  Settings emailOnly;
  emailOnly.Email = "a@b.c";
  Settings zeroAccount;
  // An account that is present but empty differs from no account: it must be written, or a later
  // load would find none.
  zeroAccount.Acct = Account{};
  // Its expected text is the full text without its last two characters, the line feed and the
  // closing brace, followed by the three new members and a new ending.
  Settings withDownloads = fullSettings();
  withDownloads.DownloadLimit = 20'000'000;
  withDownloads.WhilePlaying = "limit";
  withDownloads.PlayingLimit = 500'000;
  struct Case {
    const char* name;
    Settings settings;
    std::string text;
  } cases[] = {
      {"empty record is an empty object", Settings{}, "{}"},
      {"empty members are left out", emailOnly, "{\n  \"email\": \"a@b.c\"\n}"},
      {"an account is written even with zero members", zeroAccount,
       "{\n  \"account\": {\n    \"id\": 0,\n    \"name\": \"\",\n    \"email\": \"\",\n    \"role\": 0\n  }\n}"},
      {"full record, declaration order, sorted dirs, null release", fullSettings(), kFullSettingsText},
      {"the download members come last", withDownloads,
       std::string(kFullSettingsText, std::string_view(kFullSettingsText).size() - 2) +
           ",\n  \"download_limit\": 20000000,\n  \"while_playing\": \"limit\",\n  \"playing_limit\": 500000\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case saves over the file of the case before it, so the bytes compared are also those
    // of a replaced file.
    ASSERT_TRUE(saveSettings(c.settings).has_value());
    EXPECT_EQ(readFile(settingsPath()), c.text);
  }
}

// Loading must give back equal values, including the missing release of the second game and the
// order of the games, which is a list and not a sorted table.
TEST_F(StateTest, SettingsRoundTrip) {
  ASSERT_TRUE(saveSettings(fullSettings()).has_value());
  Settings loaded = loadSettings();
  EXPECT_EQ(loaded.Email, "ana@example.com");
  EXPECT_EQ(loaded.Acct, fullSettings().Acct);
  EXPECT_EQ(loaded.Dirs, fullSettings().Dirs);
  EXPECT_EQ(loaded.Games, fullSettings().Games);
}

// Copies of the settings reach the file in any order; the file must end as the latest change left
// them, and a failed write must not stop a later copy of the same change.
TEST_F(StateTest, SettingsFileKeepsTheLatestChange) {
  struct Step {
    const char* name;
    // Numbers the change a copy was taken after. The numbers only have to grow; the step from 2 to
    // 5 shows that gaps are allowed.
    uint64_t change;
    const char* email;
    const char* onDisk;  // the email on disk afterwards
  };
  // After change 2 is written, a copy numbered 1 is older and one numbered 2 is a repeat, so both
  // leave "dos@x" in the file. Only 5 is newer and replaces it.
  const Step steps[] = {
      {"the first copy", 2, "dos@x", "dos@x"},
      {"an older copy arriving late", 1, "uno@x", "dos@x"},
      {"the same change again", 2, "otra@x", "dos@x"},
      {"a newer copy", 5, "cinco@x", "cinco@x"},
  };
  // One object serves all the steps, because the number of the last written change has to carry
  // over from one save to the next.
  SettingsFile file;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Settings s;
    s.Email = step.email;
    // A copy that is passed over still counts as a success: the file already holds something at
    // least as new.
    ASSERT_TRUE(file.save(s, step.change).has_value());
    EXPECT_EQ(loadSettings().Email, step.onDisk);
  }

  // A file where the settings' folder belongs: the write fails and counts for nothing.
  fs::remove_all(settingsPath().parent_path());
  // With a plain file at the folder's path, no settings file can be created below it.
  writeFile(settingsPath().parent_path(), "");
  Settings seven;
  seven.Email = "siete@x";
  EXPECT_FALSE(file.save(seven, 7).has_value());
  fs::remove(settingsPath().parent_path());
  // The same number again must now be written. Had the failed attempt been recorded as change 7,
  // this one would be passed over like the repeated 2 above, and the change would be lost.
  ASSERT_TRUE(file.save(seven, 7).has_value());
  EXPECT_EQ(loadSettings().Email, "siete@x");
}

// Loading returns settings in every case and reports no error. A text that is not a whole JSON
// object gives empty settings, even if a member before the damage could be read; in a whole object
// a wrong type costs just the value that has it.
TEST_F(StateTest, SettingsLoadLeniently) {
  struct Case {
    const char* name;
    // Not the same as an empty string, which stands for a file that exists and has no bytes.
    std::optional<std::string> file;  // none: no ajustes.json at all
    std::string email;
    // An entry with a wrong type keeps its name and gets an empty value: {"g":5,"h":"/h"} loads as
    // two entries, not one.
    std::map<std::string, std::string> dirs;
    // Counts every element of the list, so the bare 3 between two objects also becomes a game, an
    // empty one.
    size_t games;
    // Only whether there is an account. An object is enough for one, even if its id has the wrong
    // type; a string in its place is not.
    bool account;
  } cases[] = {
      {"no file: first start", std::nullopt, "", {}, 0, false},
      {"dirs null loads as an empty table", R"({"email":"a@b","dirs":null})", "a@b", {}, 0, false},
      {"truncated file reads as empty", R"({"email":"a@b","dirs":{)", "", {}, 0, false},
      {"not an object", "[1,2]", "", {}, 0, false},
      {"literal null", "null", "", {}, 0, false},
      {"empty file", "", "", {}, 0, false},
      {"a wrongly typed member is skipped and the members after it still read",
       R"({"email":"a@b","account":"x","dirs":{"g":"/d"}})",
       "a@b",
       {{"g", "/d"}},
       0,
       false},
      {"wrong types inside the members cost only themselves",
       R"({"email":7,"account":{"id":"7","name":"Ana"},"dirs":{"g":5,"h":"/h"},)"
       R"("games":[{"id":"g","owned":"yes","art":[1]},3,{"id":"h"}]})",
       "",
       {{"g", ""}, {"h", "/h"}},
       3,
       true},
      {"member names match without regard to case",
       R"({"EMAIL":"a@b","Dirs":{"g":"/d"},"games":[{"id":"g"}]})",
       "a@b",
       {{"g", "/d"}},
       1,
       false},
      {"unknown members are ignored", R"({"email":"a@b","theme":"dark","account":{"id":3}})", "a@b", {}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file of the previous case, which the case without a file would otherwise load.
    fs::remove_all(settingsPath().parent_path());
    if (c.file) writeFile(settingsPath(), *c.file);
    Settings s = loadSettings();
    EXPECT_EQ(s.Email, c.email);
    EXPECT_EQ(s.Dirs, c.dirs);
    EXPECT_EQ(s.Games.size(), c.games);
    EXPECT_EQ(s.Acct.has_value(), c.account);
  }
}

// One entry of each kind: a file with content, a link that has only its target, and an empty file,
// whose size of 0 is left out of the text while its digest and time stay.
Installed fullInstalled() {
  Installed rec;
  rec.GameID = "space-race";
  rec.Version = "1.2.0";
  rec.Launch = "bin/game.exe";
  rec.Files = {
      {"bin/game.exe", FileState{10, "ab12", 1700000000123456789, ""}},
      {"lib/current.so", FileState{0, "", 0, "real.so"}},
      {"empty.txt", FileState{0, "e3b0", 5, ""}},
  };
  return rec;
}

// Unlike the settings, the record is written without spaces or line feeds, and an empty one keeps
// its four top members. The entries come out sorted by path, not in the order given above.
TEST_F(StateTest, InstallRecordHasExactBytes) {
  struct Case {
    const char* name;
    Installed record;
    std::string text;
  } cases[] = {
      {"empty record keeps every top member", Installed{}, R"({"game":"","version":"","launch":"","files":{}})"},
      {"links carry only their target, files no link, zero members left out", fullInstalled(),
       R"({"game":"space-race","version":"1.2.0","launch":"bin/game.exe","files":{)"
       R"("bin/game.exe":{"size":10,"sha256":"ab12","mtime":1700000000123456789},)"
       R"("empty.txt":{"sha256":"e3b0","mtime":5},"lib/current.so":{"link":"real.so"}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path game = tmp / "game";
    // The game folder does not exist before the first case, so saving also has to create it and
    // the folder inside it.
    ASSERT_TRUE(saveInstalled(c.record, game).has_value());
    EXPECT_EQ(readFile(game / ".quorvane" / "estado.json"), c.text);
  }
}

TEST_F(StateTest, InstallRecordRoundTrip) {
  fs::path game = tmp / "game";
  ASSERT_TRUE(saveInstalled(fullInstalled(), game).has_value());
  Installed loaded = loadInstalled(game);
  EXPECT_EQ(loaded.GameID, "space-race");
  EXPECT_EQ(loaded.Version, "1.2.0");
  EXPECT_EQ(loaded.Launch, "bin/game.exe");
  // Members left out of the text must come back as zero or empty, or the link and the empty file
  // would differ here.
  EXPECT_EQ(loaded.Files, fullInstalled().Files);
}

// The record as the launcher writes it takes the quick way, or every update check would pay for
// the general decoder again.
TEST_F(StateTest, TheWrittenRecordTakesTheQuickWay) {
  Installed quick;
  // The decoder is called directly, because a load gives the same record by either way and would
  // not show which one was taken.
  ASSERT_TRUE(plain_json::decode(encodeInstalled(fullInstalled()), quick, std::numeric_limits<size_t>::max()));
  EXPECT_EQ(quick.Version, fullInstalled().Version);
  EXPECT_EQ(quick.Files, fullInstalled().Files);
}

// A load gives a record and not an error, whatever is at the path. The cases run from no folder at
// all to a record that was cut short.
TEST_F(StateTest, InstallRecordNeverFailsToLoad) {
  fs::path game = tmp / "game";
  fs::path record = game / ".quorvane" / "estado.json";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    // Expected from loadInstalled and from installedVersion alike. In the cut record the version
    // can be read before the damage, and still both must give an empty one.
    std::string version;
    // A null or mistyped entry counts: its path stays in the table with an empty state. A table
    // that is itself null or a list gives 0.
    size_t files;
  } cases[] = {
      {"game folder without .quorvane", [&] { fs::create_directories(game); }, "", 0},
      {"no game folder at all", [] {}, "", 0},
      {"files null", [&] { writeFile(record, R"({"game":"g","version":"1","files":null})"); }, "1", 0},
      {"damaged record", [&] { writeFile(record, "\x01garbage"); }, "", 0},
      {"estado.json is a folder", [&] { fs::create_directories(record); }, "", 0},
      {"null file entries load as empty states",
       [&] { writeFile(record, R"({"version":"2","files":{"a":null,"b":{"size":1}}})"); }, "2", 2},
      {"a record cut midway by a crash is no record, though its version came first",
       [&] { writeFile(record, R"({"game":"g","version":"3","launch":"x","files":{"a":{"size":1},"b":{"si)"); }, "", 0},
      {"a mistyped member of an entry costs only that member",
       [&] {
         writeFile(record, R"({"version":"4","files":{"a":{"size":1},"b":{"size":2,"sha256":7},"c":{"size":3}}})");
       },
       "4", 3},
      {"a mistyped member before the version in the record's order costs only itself",
       [&] { writeFile(record, R"({"version":"5","game":5,"files":{"a":{},"b":[],"c":"x"}})"); }, "5", 3},
      {"a mistyped files table is an empty one",
       [&] { writeFile(record, R"({"version":"6","files":[{"a":1}],"launch":"x"})"); }, "6", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One case puts a folder where the record file belongs, so the whole game folder is cleared
    // and not just the file.
    fs::remove_all(game);
    c.prepare();
    Installed rec = loadInstalled(game);
    EXPECT_EQ(rec.Version, c.version);
    EXPECT_EQ(rec.Files.size(), c.files);
    // The path is the same in every case, so this also shows that a version found for one case
    // does not survive into the next.
    EXPECT_EQ(installedVersion(game), c.version);
  }
}

// A release of a hundred thousand files: the record is written in the bytes the document's
// writer gave (what earlier versions wrote and read) and reads back whole, links, sizes, digests
// and times included.
TEST_F(StateTest, InstallRecordOfAHundredThousandFilesRoundTrips) {
  Installed rec;
  rec.GameID = "space-race";
  rec.Version = "9.0.0";
  rec.Launch = "bin/game.exe";
  for (int i = 0; i < 100'000; ++i) {
    // A hundred files to a folder, a thousand folders in all. The quotes in the names have to be
    // escaped when written and restored when read, in every path.
    std::string path = "datos/" + std::to_string(i / 100) + "/archivo \"" + std::to_string(i) + "\".bin";
    FileState st;
    // Every 997th entry is a link: 0, 997 and so on up to 99700, which makes 101 of them spread
    // through the record. They carry only a target, and the rest carry everything else.
    if (i % 997 == 0) {
      st.Link = "../enlace-" + std::to_string(i);
    } else {
      st.Size = i * 31;
      st.SHA256 = std::string(64, "0123456789abcdef"[i % 16]);
      // Each file gets a time one unit apart from the next, so a loss in the last digit would
      // show. The constant is too large for an int, which makes the sum a 64-bit one.
      st.MTime = 1'700'000'000'000'000'000 + i;
    }
    // The number in each path makes it unique, so every emplace adds an entry and none is dropped
    // as a duplicate.
    rec.Files.emplace(std::move(path), std::move(st));
  }
  fs::path game = tmp / "game";
  ASSERT_TRUE(saveInstalled(rec, game).has_value());
  const std::string text = readFile(game / ".quorvane" / "estado.json");
  // The general JSON writer serves as the reference, so the record's own writer may be faster but
  // must not differ by a byte.
  EXPECT_EQ(text, dumpJson(toJson(rec)));
  Installed loaded = loadInstalled(game);
  EXPECT_EQ(loaded.GameID, rec.GameID);
  EXPECT_EQ(loaded.Version, rec.Version);
  EXPECT_EQ(loaded.Launch, rec.Launch);
  EXPECT_EQ(loaded.Files, rec.Files);
  EXPECT_EQ(installedVersion(game), "9.0.0");
}

// The version is kept between looks only while the record file stays the same: a new record,
// or the same bytes' length rewritten in place with the old modification time put back, is read
// again.
TEST_F(StateTest, InstalledVersionFollowsEveryChangeOfTheRecord) {
  fs::path game = tmp / "game";
  fs::path record = game / ".quorvane" / "estado.json";
  Installed rec = fullInstalled();
  ASSERT_TRUE(saveInstalled(rec, game).has_value());
  EXPECT_EQ(installedVersion(game), "1.2.0");
  // Nothing has changed between the two looks, so the second may use the kept version; the answer
  // has to be the same.
  EXPECT_EQ(installedVersion(game), "1.2.0");

  rec.Version = "1.3.0";
  // An ordinary save, as an update would do. The version kept from the looks above must not be
  // returned for the new record.
  ASSERT_TRUE(saveInstalled(rec, game).has_value());
  EXPECT_EQ(installedVersion(game), "1.3.0");

  struct stat before {};
  // Taken before the rewrite, because its times are put back afterwards.
  ASSERT_EQ(::stat(record.c_str(), &before), 0);
  std::string text = readFile(record);
  // Five characters replace five, so the file's size stays the same as well.
  text.replace(text.find("1.3.0"), 5, "1.4.0");
  {
    // Opened without O_TRUNC and written from the start, so it remains the same file at the same
    // size. A save through writeFileAtomic would put a new file in its place and make the change
    // easy to notice.
    int fd = ::open(record.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Now path, inode, size and modification time are all as before. What still tells the files
  // apart in a stat is the change time, which the system sets itself and utimensat cannot put
  // back.
  ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), times, 0), 0);
  EXPECT_EQ(installedVersion(game), "1.4.0");

  fs::remove(record);
  // A version kept in memory must not outlive the file it was read from.
  EXPECT_EQ(installedVersion(game), "");
}

// The bits have to be the same whatever the umask is and whatever a leftover temporary file had:
// 0600 for the settings, which hold an email address, and 0644 for the install record.
TEST_F(StateTest, FilesGetExactPermissionBits) {
  fs::path game = tmp / "game";
  fs::path record = game / ".quorvane" / "estado.json";
  struct Case {
    const char* name;
    bool settings;                   // ajustes.json, else estado.json
    std::optional<mode_t> staleTmp;  // a .tmp left behind by an earlier run, with these bits
    mode_t umask;
    // Passing the mode on creation would not be enough: 0644 under a umask of 077 comes out as
    // 0600, so the last three cases need the bits set explicitly.
    mode_t want;
  } cases[] = {
      {"settings, fresh", true, std::nullopt, 022, 0600},
      {"settings over a world-readable .tmp", true, 0666, 022, 0600},
      {"settings over an executable .tmp", true, 0700, 0, 0600},
      {"install record, fresh", false, std::nullopt, 022, 0644},
      {"install record under a strict umask", false, std::nullopt, 077, 0644},
      {"install record over a private .tmp", false, 0600, 077, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = c.settings ? settingsPath() : record;
    // Clears the target and any temporary file beside it, so a case begins with nothing but what
    // it prepares.
    fs::remove_all(target.parent_path());
    if (c.staleTmp) {
      fs::path tmpFile = target;
      tmpFile += ".tmp";
      // Longer than either text saved here. If the file were reused without being emptied, the end
      // of this text would remain and the last comparison would fail.
      writeFile(tmpFile, "stale content that is longer than anything written here, by far, really");
      // Set with chmod because the bits given to a new file are reduced by the umask, and the case
      // needs exactly these.
      ASSERT_EQ(::chmod(tmpFile.c_str(), *c.staleTmp), 0);
    }
    // Changed only around the save. It is put back before the ASSERT below, which can leave the
    // test early and would pass the umask on to later tests.
    mode_t old = ::umask(c.umask);
    auto saved = c.settings ? saveSettings(Settings{}) : saveInstalled(Installed{}, game);
    ::umask(old);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_EQ(modeOf(target), c.want);
    EXPECT_EQ(readFile(target), c.settings ? "{}" : R"({"game":"","version":"","launch":"","files":{}})");
  }
}

TEST_F(StateTest, WriteFileAtomicCreatesFoldersAndLeavesNoTmp) {
  fs::path target = tmp / "a" / "b" / "c.json";
  // A known umask makes the folders' bits predictable: 0777 without 022 is 0755.
  mode_t old = ::umask(022);
  auto written = writeFileAtomic(target, "hello", 0644);
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(readFile(target), "hello");
  EXPECT_EQ(modeOf(tmp / "a"), 0755u);
  EXPECT_EQ(modeOf(tmp / "a" / "b"), 0755u);
  EXPECT_FALSE(fs::exists(tmp / "a" / "b" / "c.json.tmp"));
  // Counting the entries also finds a temporary file with a random ending, which the check for the
  // plain .tmp name would miss.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "a" / "b"), fs::directory_iterator()), 1);
}

// A crash between a write and its rename leaves a temporary file beside the file; each such crash
// would leave one more, as big as the file, if the next write did not sweep them.
TEST_F(StateTest, TheNextWriteRemovesWhatEarlierCrashedWritesLeft) {
  const fs::path folder = tmp / "cfg";
  const fs::path target = folder / "ajustes.json";
  // Stands for a file elsewhere; a link with a temporary name will point to it. Removing the link
  // is right, touching this file is not.
  const fs::path victim = tmp / "fuera";
  writeFile(victim, "secreto");
  // What counts as a leftover is the target's own name followed by .tmp alone, or by .tmp- and
  // sixteen lower-case hex digits.
  const std::vector<std::string> leftovers = {
      "ajustes.json.tmp-0123456789abcdef", "ajustes.json.tmp-fedcba9876543210",
      "ajustes.json.tmp",  // the name earlier versions used
  };
  // Near misses: too few digits, upper-case digits, another file's name, and another ending. A
  // looser pattern would delete files that may be the player's.
  const std::vector<std::string> kept = {
      "ajustes.json.tmp-0123",               // not a name the launcher gives
      "ajustes.json.tmp-0123456789ABCDEF",   // nor this
      "launcher.json.tmp-0123456789abcdef",  // another file's: its own next write sweeps it
      "ajustes.json.bak",
  };
  for (const auto& name : leftovers) writeFile(folder / name, std::string(4096, 'x'));
  for (const auto& name : kept) writeFile(folder / name, "del jugador");
  fs::create_symlink(victim, folder / "ajustes.json.tmp-00000000000000aa");
  // A write under way in another program: its file is held, and must survive the sweep.
  const fs::path underWay = folder / "ajustes.json.tmp-00000000000000bb";
  writeFile(underWay, "a medias");
  // Open for writing, as a write lock requires, and kept open: the lock lasts as long as this
  // descriptor.
  const int writer = ::open(underWay.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // All zeros mean from the start of the file to its end, however long it grows, and also give the
  // l_pid of 0 that this kind of lock demands.
  struct flock range {};
  range.l_type = F_WRLCK;
  // The lock belongs to the open file and not to the process. An ordinary F_SETLK lock would not
  // conflict with another one from this same process, so the sweep would not see the file as held.
  ASSERT_EQ(::fcntl(writer, F_OFD_SETLK, &range), 0);

  ASSERT_TRUE(writeFileAtomic(target, "nuevo", 0600).has_value());
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert("ajustes.json");
  want.insert(underWay.filename().string());
  // Comparing the whole set of names catches both mistakes at once, a leftover that stayed and a
  // file that should not have gone.
  EXPECT_EQ(left, want);
  EXPECT_EQ(readFile(target), "nuevo");
  EXPECT_EQ(readFile(victim), "secreto") << "a link at a temporary name is removed, never followed";
  ::close(writer);

  // Closing the descriptor released the lock, so this second write may sweep the file the first
  // one had to leave.
  ASSERT_TRUE(writeFileAtomic(target, "otra vez", 0600).has_value());
  EXPECT_FALSE(fs::exists(underWay)) << "once its writer is gone, it is a leftover like the rest";
}

TEST_F(StateTest, WriteFileAtomicReplacesInOneStep) {
  fs::path target = tmp / "f.json";
  writeFile(target, "old content");
  // A reader that opened the old file keeps seeing it whole: the new content arrives under the
  // name by a rename, never by rewriting the old file in place.
  int reader = ::open(target.c_str(), O_RDONLY);
  // An open descriptor follows the file and not the name, so it still reaches the old content
  // after another file has taken the name.
  ASSERT_GE(reader, 0);
  ASSERT_TRUE(writeFileAtomic(target, "new", 0644).has_value());
  char buf[64] = {};
  ssize_t n = ::pread(reader, buf, sizeof buf, 0);
  ::close(reader);
  // A failed read returns -1, which becomes an empty string here and fails the comparison instead
  // of being used as a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "old content");
  EXPECT_EQ(readFile(target), "new");
  EXPECT_FALSE(fs::exists(tmp / "f.json.tmp"));
}

// The first case fails before anything can be written, the second only at the last step, when the
// temporary file exists and has to be cleaned up.
TEST_F(StateTest, WriteFileAtomicFailuresLeaveFilesAsTheyWere) {
  struct Case {
    const char* name;
    // Run inside the loop and not while the table is built, so each case makes its files just
    // before it needs them.
    std::function<fs::path()> prepare;  // returns the target
    std::function<void(const fs::path&)> check;
  } cases[] = {
      {"parent is a file",
       [&] {
         writeFile(tmp / "blocker", "keep");
         // Nothing can be created below a plain file, so neither the folder step nor the write can
         // succeed.
         return tmp / "blocker" / "f.json";
       },
       [&](const fs::path&) { EXPECT_EQ(readFile(tmp / "blocker"), "keep"); }},
      {"target is a folder with content: the rename fails",
       [&] {
         // A file cannot be renamed over a folder. The content inside lets the check see that the
         // folder was not removed to make room.
         writeFile(tmp / "dir" / "inside", "keep");
         return tmp / "dir";
       },
       [&](const fs::path& target) {
         EXPECT_EQ(readFile(target / "inside"), "keep");
         // The temporary file stands beside the target, not inside it, so the search is in the
         // parent. It goes by the beginning of the name because the ending is random.
         for (const auto& e : fs::directory_iterator(tmp.path())) {
           EXPECT_FALSE(e.path().filename().string().starts_with("dir.tmp")) << "left behind: " << e.path();
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = c.prepare();
    auto written = writeFileAtomic(target, "new", 0644);
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(written.error().message().empty());
    c.check(target);
  }
}

// A file outside the launcher's folders, which a link planted beside one of its files points to.
struct OutsideFile {
  explicit OutsideFile(fs::path at) : path(std::move(at)) {
    writeFile(path, "secreto");
    // The bits matter as much as the content: an install record is given 0644, and setting that
    // through a link would open this file to other users.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
  }
  void expectUntouched() const {
    EXPECT_EQ(readFile(path), "secreto");
    EXPECT_EQ(modeOf(path), 0600u);
  }
  fs::path path;
};

// Each case puts a link where the save is about to write and then expects the save to succeed all
// the same, with the outside file unchanged.
TEST_F(StateTest, TheLaunchersFilesAreNeverWrittenThroughALink) {
  const fs::path game = tmp / "game";
  struct Case {
    const char* name;
    bool settings;        // ajustes.json, else a game's estado.json
    const char* planted;  // the name beside the file that is taken by a link
    // A hard link is simply a second name of the same file, so opening it gives no sign of a link,
    // and emptying it would empty the outside file.
    bool hard;            // a hard link, which O_NOFOLLOW alone would not stop
  } cases[] = {
      {"settings, a link at the temporary name", true, "ajustes.json.tmp", false},
      {"settings, a hard link at the temporary name", true, "ajustes.json.tmp", true},
      {"settings, a link in place of the file", true, "ajustes.json", false},
      {"install record, a link at the temporary name", false, "estado.json.tmp", false},
      {"install record, a hard link at the temporary name", false, "estado.json.tmp", true},
      {"install record, a link in place of the file", false, "estado.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = c.settings ? settingsPath() : game / kStateFolder / kInstalledFile;
    fs::remove_all(target.parent_path());
    // The folder has to exist before the save, since the link is planted in it.
    fs::create_directories(target.parent_path());
    // Created anew in every case, so damage done in one case cannot be taken for damage in the
    // next.
    OutsideFile outside(tmp / "fuera" / "secreto.txt");
    const fs::path planted = target.parent_path() / c.planted;
    if (c.hard) {
      fs::create_hard_link(outside.path, planted);
    } else {
      fs::create_symlink(outside.path, planted);
    }
    auto saved = c.settings ? saveSettings(Settings{.Email = "ana@example.com"})
                            : saveInstalled(Installed{.Version = "1.0.0"}, game);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    outside.expectUntouched();
    // The rename replaces the name itself. With a link in place of the file, the link goes and a
    // regular file stands there.
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(modeOf(target), c.settings ? 0600u : 0644u);
    EXPECT_NE(readFile(target).find(c.settings ? "ana@example.com" : "1.0.0"), std::string::npos);
    // Nothing but the file and what was planted beside it.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(target.parent_path())) names.insert(e.path().filename().string());
    // Added whether or not it is there: a save may remove a planted temporary name or leave it,
    // and both are accepted. Anything else in the folder fails the comparison. When the planted
    // name is the target's own, the set has just one element.
    names.insert(c.planted);
    EXPECT_EQ(names, (std::set<std::string>{target.filename().string(), c.planted}));
  }
}

// Here the save has to fail, where a link at the file's own name is simply replaced: through a
// linked folder every write would land outside the game.
TEST_F(StateTest, AnInstallRecordIsNeverSavedIntoAStateFolderThatIsALink) {
  const fs::path game = tmp / "game";
  struct Case {
    const char* name;
    bool targetExists;
  } cases[] = {
      {"linked to a folder elsewhere", true},
      {"linked to nowhere", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp / "fuera");
    // Removes the link planted by the previous case without following it; the folder it pointed to
    // is cleared separately above.
    fs::remove_all(game);
    fs::create_directories(game);
    if (c.targetExists) fs::create_directories(tmp / "fuera");
    fs::create_directory_symlink(tmp / "fuera", game / kStateFolder);
    auto saved = saveInstalled(Installed{.Version = "1.0.0"}, game);
    ASSERT_FALSE(saved.has_value());
    EXPECT_FALSE(saved.error().message().empty());
    EXPECT_TRUE(fs::is_symlink(game / kStateFolder));
    // In the second case the link points to nothing, and the save must not create the missing
    // folder at its far end.
    EXPECT_EQ(fs::exists(tmp / "fuera"), c.targetExists);
    if (c.targetExists) {
      EXPECT_TRUE(fs::is_empty(tmp / "fuera"));
    }
  }
}

TEST_F(StateTest, AConfigurationFolderKeptElsewhereThroughALinkIsWrittenThere) {
  // The player's choice, unlike a link in a game folder: the settings follow it.
  fs::create_directories(tmp / "roaming");
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "roaming" / "Quorvane Launcher");
  ASSERT_TRUE(saveSettings(Settings{.Email = "ana@example.com"}).has_value());
  EXPECT_EQ(loadSettings().Email, "ana@example.com");
  // Looks through the real path, which shows that the settings went through the link and did not
  // replace it with a folder.
  EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "ajustes.json"));
}

TEST_F(StateTest, ConfigFolderFollowsTheEnvironment) {
  TempDir temp;
  struct Case {
    const char* name;
    // No value removes the variable, while an empty string sets it to nothing. The cases tell the
    // two apart and expect the same from both.
    std::optional<std::string> appData, xdg, home;
    fs::path want;
  } cases[] = {
      {"APPDATA wins", "/roam", "/xdg", "/home/u", "/roam/Quorvane Launcher"},
      {"empty APPDATA falls to XDG_CONFIG_HOME", "", "/xdg", "/home/u", "/xdg/Quorvane Launcher"},
      {"no APPDATA, no XDG: ~/.config", std::nullopt, std::nullopt, "/home/u", "/home/u/.config/Quorvane Launcher"},
      {"relative XDG_CONFIG_HOME is ignored", std::nullopt, "rel", "/home/u", "/home/u/.config/Quorvane Launcher"},
      {"nothing known: the temporary folder", std::nullopt, "", std::nullopt, temp.path() / "Quorvane Launcher"},
  };
  // Only the last case gets as far as the temporary folder. It needs one that exists and is known,
  // so that the expected path can be written in the table.
  env.set("TMPDIR", temp.path().string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are set or removed in every case, so no value is left over from the case
    // before.
    env.set("APPDATA", c.appData);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    EXPECT_EQ(configDir(), c.want);
  }
}

TEST_F(StateTest, DefaultGameFolderFollowsTheEnvironment) {
  struct Case {
    const char* name;
    std::optional<std::string> local, home;
    std::string game;
    // Relative when neither variable helps. The name adds exactly one folder to the path: each
    // separator becomes "_", and a name that is empty or ".." becomes "_" as a whole. Joined
    // unchanged, "/etc" would replace everything before it, because that is how fs::path joins an
    // absolute path.
    fs::path want;
  } cases[] = {
      {"LOCALAPPDATA set", "/local", "/home/u", "Space Race", "/local/Programs/Quorvane/Space Race"},
      {"LOCALAPPDATA empty: home", "", "/home/u", "Space Race", "/home/u/Applications/Quorvane/Space Race"},
      {"LOCALAPPDATA unset: home", std::nullopt, "/home/u", "Space Race", "/home/u/Applications/Quorvane/Space Race"},
      {"no home: relative", std::nullopt, std::nullopt, "Space Race", "Applications/Quorvane/Space Race"},
      {"empty home: relative", "", "", "Space Race", "Applications/Quorvane/Space Race"},
      {"name kept exactly", "/l", std::nullopt, "Niño's  Game (2)", "/l/Programs/Quorvane/Niño's  Game (2)"},
      // The name is one folder, whatever the catalogue sends.
      {"separators stay inside the name", "/l", std::nullopt, "AC/DC\\Live", "/l/Programs/Quorvane/AC_DC_Live"},
      {"absolute name does not replace the path", "/l", std::nullopt, "/etc", "/l/Programs/Quorvane/_etc"},
      {"parent name does not climb out", "/l", std::nullopt, "..", "/l/Programs/Quorvane/_"},
      {"empty name is not the Quorvane folder", "/l", std::nullopt, "", "/l/Programs/Quorvane/_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.set("LOCALAPPDATA", c.local);
    env.set("HOME", c.home);
    EXPECT_EQ(defaultDir(c.game), c.want);
  }
}

TEST(LoadToken, ReturnsTheStoredBytesOrNothing) {
  // Bytes that text handling would spoil: a zero byte in the middle, whose string needs its length
  // of 10 given, bytes that are not UTF-8, and a token of exactly the largest size allowed.
  const std::string tokens[] = {
      "abc.def.ghi",
      std::string("nul\0inside", 10),
      "\xff\xfe\x80 not utf-8 \x01",
      std::string(kMaxSecretBytes, 'x'),
  };
  MemoryCredentialStore store;
  EXPECT_EQ(loadToken(store), "") << "no stored credential";
  for (const auto& token : tokens) {
    // Each token is written over the one before under the same service and account, so a load that
    // returned an old one would fail.
    ASSERT_TRUE(store.write(kCredentialService, kCredentialAccount, token).has_value());
    EXPECT_EQ(loadToken(store), token);
  }
  // The last token is still stored. The store just cannot be reached, and the caller gets an empty
  // string as if there were none.
  store.setUnavailable(true);
  EXPECT_EQ(loadToken(store), "") << "a store that is not running";
  store.setUnavailable(false);
  ASSERT_TRUE(store.remove(kCredentialService, kCredentialAccount).has_value());
  EXPECT_EQ(loadToken(store), "");
  // Only the session entry counts.
  ASSERT_TRUE(store.write(kCredentialService, "otra", "t").has_value());
  // The service is the right one and the account is not, so both parts have to match for a token
  // to be found.
  EXPECT_EQ(loadToken(store), "");
}

}  // namespace
}  // namespace quorvane
