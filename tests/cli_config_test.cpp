// `quorvane config`: the rates as the player types them, the words after the command, and the real
// program setting the download settings that a running window then reads.
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/menu_entry.h"
#include "cli/arguments.h"
#include "cli/download_config.h"
#include "platform/platform.h"
#include "support/build_paths.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace quorvane::cli;
using testing::ProcessResult;
using testing::TempDir;
namespace fs = std::filesystem;

const fs::path kProgram = fs::path(testing::binDir()) / "quorvane";

TEST(CliConfig, RatesReadAsTypedAndWriteBackToTheSameBytes) {
  // Units are powers of 1000, so 1.5M is 1'500'000 bytes. "off" reads as 0, a valid rate, and so
  // differs from nullopt, which means the word was refused.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"20M", 20'000'000},
      {"500K", 500'000},
      {"1.5M", 1'500'000},
      {"1,5M", 1'500'000},  // the decimal comma of a Spanish keyboard
      {"2G", 2'000'000'000},
      {"20m", 20'000'000},
      {"20MB", 20'000'000},
      {"20MB/s", 20'000'000},
      {"0.01M", 10'000},
      {"off", 0},
      {"OFF", 0},
      // No unit: bytes, kilobytes and megabytes are all likely, so none is guessed.
      {"20", std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"-5M", std::nullopt},
      {".5M", std::nullopt},
      {"5.M", std::nullopt},
      {"1.2.3M", std::nullopt},
      {"1e3M", std::nullopt},
      {"20 M", std::nullopt},
      {"20T", std::nullopt},
      {"20M/s/s", std::nullopt},
      {"none", std::nullopt},
  };
  for (const auto& [typed, bytes] : cases) EXPECT_EQ(parseRate(typed), bytes) << typed;

  // The word takes the largest unit the rate reaches and as many decimals as it needs to lose no
  // byte: 999'999 stays under a million and gives 999.999K, and 12'345'678 gives 12.345678M.
  const std::pair<int64_t, const char*> words[] = {
      {0, "off"},          {1'000, "1K"},
      {10'000, "10K"},     {999'999, "999.999K"},
      {1'500'000, "1.5M"}, {12'345'678, "12.345678M"},
      {20'000'000, "20M"}, {10'000'000'000, "10G"},
  };
  for (const auto& [bytes, word] : words) {
    EXPECT_EQ(rateWord(bytes), word);
    // What `config` prints can be typed back unchanged. 1K passes here although no limit may be
    // that slow, since the range is checked with the arguments and not in parseRate.
    EXPECT_EQ(parseRate(rateWord(bytes)), bytes) << word;
  }
}

TEST(CliConfig, TheWordsAfterConfigAreOneChangeOrNone) {
  using Setting = ConfigChange::Setting;
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // Left unset on an accepted row, it means a bare `config`, which shows the settings and
    // changes none.
    std::optional<ConfigChange> change = std::nullopt;
  };
  // The accepted limits run from 10K to 10G, both included: 9.999K is 9'999 bytes and 10.1G is
  // 10'100'000'000, and both are refused. A limit of 0 stands for off, which `download-limit`
  // takes but `while-playing limit` does not.
  const Case cases[] = {
      {{"config"}, true},
      {{"config", "--json"}, true},
      {{"config", "download-limit", "20M"}, true, ConfigChange{Setting::downloadLimit, 20'000'000}},
      {{"config", "download-limit", "off", "--json"}, true, ConfigChange{Setting::downloadLimit, 0}},
      {{"config", "download-limit", "10K"}, true, ConfigChange{Setting::downloadLimit, 10'000}},
      {{"config", "download-limit", "10G"}, true, ConfigChange{Setting::downloadLimit, 10'000'000'000}},
      {{"config", "while-playing", "limit", "2.5M"},
       true,
       ConfigChange{Setting::whilePlaying, 2'500'000, WhilePlaying::limit}},
      {{"config", "while-playing", "pause"}, true, ConfigChange{Setting::whilePlaying, 0, WhilePlaying::pause}},
      {{"config", "while-playing", "continue"}, true, ConfigChange{Setting::whilePlaying, 0, WhilePlaying::continue_}},
      {{"config", "download-limit"}, false},
      {{"config", "download-limit", "20M", "30M"}, false},
      {{"config", "download-limit", "20"}, false},
      {{"config", "download-limit", "9.999K"}, false},  // below the slowest limit
      {{"config", "download-limit", "10.1G"}, false},   // above the fastest
      {{"config", "download-limit", "-5M"}, false},     // read as an option, and none
      {{"config", "while-playing"}, false},
      {{"config", "while-playing", "limit"}, false},
      {{"config", "while-playing", "limit", "off"}, false},
      {{"config", "while-playing", "limit", "2M", "3M"}, false},
      {{"config", "while-playing", "pause", "2M"}, false},
      {{"config", "while-playing", "slower"}, false},
      {{"config", "while-playing", "Pause"}, false},
      {{"config", "speed", "2M"}, false},
      {{"config", "--yes"}, false},
      {{"config", "--dir", "/x"}, false},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    auto read = parseArguments(c.args, Language::english);
    // An ASSERT, as the lines below read through the result; on a refused row the loop goes on to
    // the next one.
    ASSERT_EQ(read.has_value(), c.ok) << shown;
    if (!read) continue;
    EXPECT_EQ(read->verb, Verb::config) << shown;
    ASSERT_EQ(read->change.has_value(), c.change.has_value()) << shown;
    // Rows that only show the settings end here, as there is no change to read.
    if (!c.change) continue;
    EXPECT_EQ(read->change->setting, c.change->setting) << shown;
    EXPECT_EQ(read->change->rate, c.change->rate) << shown;
    // For a download limit neither side names a choice, so this compares the defaults and shows
    // that the parser left it alone.
    EXPECT_EQ(read->change->choice, c.change->choice) << shown;
  }
  // The message follows the language passed in, not the environment. It repeats the word as typed,
  // whether the unit is absent, as here, or unknown, as in 1T below.
  auto bare = parseArguments(std::vector<std::string>{"config", "download-limit", "20"}, Language::spanish);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), "velocidad no válida: 20 (por ejemplo 20M, 500K, 1.5M u off)");
  auto fast = parseArguments(std::vector<std::string>{"config", "download-limit", "1T"}, Language::english);
  ASSERT_FALSE(fast);
  EXPECT_EQ(fast.error(), "not a rate: 1T (for example 20M, 500K, 1.5M or off)");
}

TEST(CliConfig, MenuEntriesTakeOnOrOffForEveryGameOrForOne) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    // An empty game stands for every game.
    std::string game = {};
    bool on = true;
  };
  // One word after `menu-entries` must be the state itself; with two, the game comes first and the
  // state second, so `off bruma` fails on its last word. The state is taken in lower case only,
  // unlike a rate's OFF.
  const Case cases[] = {
      {{"config", "menu-entries", "off"}, true, "", false},
      {{"config", "menu-entries", "on", "--json"}, true, "", true},
      {{"config", "menu-entries", "bruma", "off"}, true, "bruma", false},
      {{"config", "menu-entries", "bruma", "on"}, true, "bruma", true},
      {{"config", "menu-entries"}, false},
      {{"config", "menu-entries", "bruma"}, false},
      {{"config", "menu-entries", "yes"}, false},
      {{"config", "menu-entries", "OFF"}, false},
      {{"config", "menu-entries", "bruma", "off", "on"}, false},
      {{"config", "menu-entries", "off", "bruma"}, false},
  };
  for (const Case& c : cases) {
    const std::string shown = ::testing::PrintToString(c.args);
    auto read = parseArguments(c.args, Language::english);
    ASSERT_EQ(read.has_value(), c.ok) << shown;
    if (!read) continue;
    // Unlike a bare `config`, `menu-entries` never just shows: each accepted row must carry a
    // change.
    ASSERT_TRUE(read->change) << shown;
    EXPECT_EQ(read->change->setting, ConfigChange::Setting::menuEntries) << shown;
    EXPECT_EQ(read->change->game, c.game) << shown;
    EXPECT_EQ(read->change->on, c.on) << shown;
  }
}

// The real program against private folders; no session and no service are needed.
class CliConfigRun : public ::testing::Test {
 protected:
  // Points the per-user folders of each platform into the temporary home. The variables are set in
  // the test process itself, because the tests call saveSettings and loadSettings directly and
  // must reach the same files as the program they start.
  void SetUp() override {
    env_.set("APPDATA", (home_ / "roaming").string());
    env_.set("LOCALAPPDATA", (home_ / "local").string());
    env_.set("HOME", (home_ / "home").string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
    env_.set("LANG", "es_ES.UTF-8");
    // LC_ALL and LC_MESSAGES take precedence over LANG, so a value left from the developer's shell
    // would change the Spanish messages the tests look for.
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("QUORVANE_SERVER", "http://127.0.0.1:9");
    // Nothing of the session is asked for: no bus to find a Secret Service on.
    env_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  }
  // Runs the program with its own path as first argument. A run past 30 seconds is noted as a
  // failure, but the result is still returned, so the caller's checks also report.
  ProcessResult cli(std::vector<std::string> args) {
    args.insert(args.begin(), kProgram.string());
    ProcessResult r = testing::runProcess(args, "", 30s);
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  }
  // Worked out at each call, so that it follows the variables SetUp has set; a constant made at
  // program start would name the real user's folder.
  [[nodiscard]] fs::path settingsFile() const { return configDir() / kSettingsFile; }

  // Members are destroyed in reverse order, so env_ goes before the folder its variables point
  // into.
  TempDir home_;
  testing::ScopedEnv env_;
};

// The steps share one settings file and each starts from what the one before left, so their order
// is part of the test.
TEST_F(CliConfigRun, SetsAndShowsTheDownloadSettingsInTheSettingsFile) {
  struct Step {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* file;  // ajustes.json afterwards; null: not there
  };
  // Showing the settings creates no file. A setting at its default is left out: `off` removes
  // download_limit instead of storing 0. Choosing `pause` keeps the playing_limit of 1500000,
  // though the plain output no longer shows it.
  const Step steps[] = {
      {{"config"}, 0, "download-limit  off\nwhile-playing   continue\n", nullptr},
      {{"config", "--json"}, 0, "{\"limit\":0,\"whilePlaying\":\"continue\",\"playingLimit\":0}\n", nullptr},
      {{"config", "download-limit", "20M"},
       0,
       "download-limit  20M\nwhile-playing   continue\n",
       "{\n  \"download_limit\": 20000000\n}"},
      {{"config", "while-playing", "limit", "1,5M"},
       0,
       "download-limit  20M\nwhile-playing   limit 1.5M\n",
       "{\n  \"download_limit\": 20000000,\n  \"while_playing\": \"limit\",\n  \"playing_limit\": 1500000\n}"},
      {{"config", "while-playing", "pause", "--json"},
       0,
       "{\"limit\":20000000,\"whilePlaying\":\"pause\",\"playingLimit\":1500000}\n",
       "{\n  \"download_limit\": 20000000,\n  \"while_playing\": \"pause\",\n  \"playing_limit\": 1500000\n}"},
      // Refused before anything is written.
      {{"config", "download-limit", "20"},
       2,
       "",
       "{\n  \"download_limit\": 20000000,\n  \"while_playing\": \"pause\",\n  \"playing_limit\": 1500000\n}"},
      {{"config", "download-limit", "off"},
       0,
       "download-limit  off\nwhile-playing   pause\n",
       "{\n  \"while_playing\": \"pause\",\n  \"playing_limit\": 1500000\n}"},
  };
  for (const Step& step : steps) {
    const std::string shown = ::testing::PrintToString(step.args);
    ProcessResult r = cli(step.args);
    EXPECT_EQ(r.exitCode, step.status) << shown << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << shown;
    // A successful run must leave the error output empty; on a refused one the message is expected
    // there and the normal output stays empty.
    if (step.status == 0) {
      EXPECT_EQ(r.err, "") << shown;
    }
    if (step.file) {
      // The whole text is compared, so indentation, member order and the absence of a final
      // newline are fixed as well.
      EXPECT_EQ(testing::readFile(settingsFile()), step.file) << shown;
    } else {
      EXPECT_FALSE(fs::exists(settingsFile())) << shown;
    }
  }
  // Here `off` is a rate that reads well but has no sense as a limit while playing, so it gets a
  // message of its own with the same status 2 as other wrong arguments.
  ProcessResult refused = cli({"config", "while-playing", "limit", "off"});
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("el límite mientras juegas no puede ser off"), std::string::npos) << refused.err;
}

// The settings the window holds stay: the command line changes the download members alone, and
// what it writes is what the window answers next and keeps when it writes its own settings.
TEST_F(CliConfigRun, TheWindowSeesTheChangeAndTheCommandLineKeepsTheWindowsSettings) {
  Settings mine;
  mine.Email = "ana@example.com";
  mine.Dirs = {{"bruma", "/juegos/Bruma"}};
  // Saved before the window is made, since the window is handed the settings as loaded at that
  // moment, still without a limit.
  ASSERT_TRUE(saveSettings(mine));
  MemoryCredentialStore credentials;
  App window(std::make_shared<Server>("http://127.0.0.1:9"), loadSettings(), credentials);
  EXPECT_EQ(window.GetDownloadSettings().Limit, 0);

  ProcessResult r = cli({"config", "download-limit", "500K"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The window was built before the command ran, and in another process, so 500'000 can reach it
  // only through the file; the settings it was handed still say 0.
  EXPECT_EQ(window.GetDownloadSettings().Limit, 500'000);
  ASSERT_TRUE(window.SetDownloadSettings({500'000, "pause", 0}));
  // Both programs have now written the file. The address and the folder map have to survive the
  // two writes, and the limit set by the command has to survive the window's.
  const Settings after = loadSettings();
  EXPECT_EQ(after.Email, "ana@example.com");
  EXPECT_EQ(after.Dirs, mine.Dirs);
  EXPECT_EQ(after.DownloadLimit, 500'000);
  EXPECT_EQ(after.WhilePlaying, "pause");
  // The other direction: a new run of the program shows the `pause` that the window stored.
  ProcessResult shown = cli({"config"});
  EXPECT_EQ(shown.out, "download-limit  500K\nwhile-playing   pause\n");
}

TEST_F(CliConfigRun, ASettingsFileThatCannotBeWrittenIsADiskFailure) {
  // A file where the configuration folder belongs.
  testing::writeFile(configDir(), "");
  // The settings file cannot be created below a path that is a plain file. This holds even for a
  // root user, whom folder permissions would not stop.
  ProcessResult r = cli({"config", "download-limit", "20M"});
  // Status 8 sets a disk failure apart from the 2 of wrong arguments. Nothing goes to the normal
  // output, so a script cannot take the unsaved limit for the one in force.
  EXPECT_EQ(r.exitCode, 8);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("No se pueden guardar los ajustes en " + settingsFile().string()), std::string::npos) << r.err;
}

// Turning the entries off removes what an install wrote, for one game or every game, and on
// writes them again for the installed games; `config` shows what is off, and the file holds it.
TEST_F(CliConfigRun, TurnsTheMenuEntriesOffAndOnForOneGameOrAll) {
  const fs::path bruma = home_ / "juegos" / "Bruma";
  Settings mine;
  mine.Games = {Game{.ID = "bruma", .Name = "Bruma"}, Game{.ID = "tessaly", .Name = "Tessaly"}};
  mine.Dirs = {{"bruma", bruma.string()}, {"tessaly", (home_ / "juegos" / "Tessaly").string()}};
  ASSERT_TRUE(saveSettings(mine));
  // This record in its folder is what makes bruma installed. Tessaly has a name and a folder in
  // the settings but no such record.
  ASSERT_TRUE(saveInstalled(Installed{.GameID = "bruma", .Version = "1.0.0"}, bruma));
  const MenuPlaces places = *menuPlaces();
  // Checked before anything is written: the steps below create and delete files in this folder,
  // and it has to be the one under the temporary home.
  ASSERT_EQ(places.entries, home_ / "data" / "applications");
  // A bare header without an Exec line, so the launcher line looked for at the end can come only
  // from an entry the program wrote itself.
  testing::writeFile(menuEntryFile(places, "bruma"), "[Desktop Entry]\n");

  // The menu settings must leave the download lines as they are, so each successful plain output
  // begins with these two.
  const std::string downloads = "download-limit  off\nwhile-playing   continue\n";
  struct Step {
    std::vector<std::string> args;
    int status;
    std::string out;
    bool entry;  // bruma's entry afterwards
    // The stored switch for all games. Unset means on, which the JSON output shows as "all":true.
    std::optional<bool> all;
    std::vector<std::string> off;
  };
  // Each step starts from the state the one before left. `bruma off` fills the list and leaves the
  // general switch unset; `off` alone stores false and leaves the list empty. `on` returns the
  // switch to unset rather than storing true. The unknown game ends with status 6 and changes
  // neither the settings nor the entry.
  const Step steps[] = {
      {{"config", "menu-entries", "bruma", "off"}, 0, downloads + "menu-entries    bruma off\n", false, {}, {"bruma"}},
      {{"config", "--json"},
       0,
       "{\"limit\":0,\"whilePlaying\":\"continue\",\"playingLimit\":0,\"menuEntries\":{\"all\":true,\"off\":[\"bruma\"]"
       "}}\n",
       false,
       {},
       {"bruma"}},
      {{"config", "menu-entries", "bruma", "on"}, 0, downloads, true, {}, {}},
      {{"config", "menu-entries", "off"}, 0, downloads + "menu-entries    off\n", false, false, {}},
      {{"config", "menu-entries", "on"}, 0, downloads, true, {}, {}},
      {{"config", "menu-entries", "nadie", "off"}, 6, "", true, {}, {}},
  };
  for (const Step& step : steps) {
    const std::string shown = ::testing::PrintToString(step.args);
    ProcessResult r = cli(step.args);
    EXPECT_EQ(r.exitCode, step.status) << shown << ": " << r.err;
    EXPECT_EQ(r.out, step.out) << shown;
    // The file on disk is checked besides the setting, as the command has to do both: remove or
    // write the entry at once, and remember the choice.
    EXPECT_EQ(fs::exists(menuEntryFile(places, "bruma")), step.entry) << shown;
    // tessaly is not installed: no setting writes its entry.
    EXPECT_FALSE(fs::exists(menuEntryFile(places, "tessaly"))) << shown;
    const Settings after = loadSettings();
    EXPECT_EQ(after.MenuEntries, step.all) << shown;
    EXPECT_EQ(after.MenuEntriesOff, step.off) << shown;
  }
  // Written anew by the command line, the entry starts the native launcher beside it, or the
  // packaged one where the build has none (the sanitizer builds have no native window).
  const fs::path beside = kProgram.parent_path() / "quorvane-launcher";
  // The expected command is a full path when the launcher stands beside the program, and otherwise
  // a bare name, left for the PATH to find.
  const std::string launcher = fs::exists(beside) ? beside.string() : "quorvane-launcher";
  const std::string entry = testing::readFile(menuEntryFile(places, "bruma"));
  // The newline in the searched text makes the game's id the end of the command, so a longer id or
  // a further argument would not match.
  EXPECT_NE(entry.find("Exec=" + launcher + " --jugar=bruma\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace quorvane
