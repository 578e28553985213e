// Power cuts during an install, an update and a settings save. The run is recorded call by call
// (recorder.cpp); after every call, each state a power cut could leave then (disk_model.h) is
// made in a folder of its own and checked:
//   - an install record never vouches (by size and time) for a file that holds other bytes;
//   - the next install completes the release exactly: every file right, none the release
//     dropped, the player's own files kept;
//   - once the run has reported success, even the state that loses every unflushed name is the
//     complete release, which the next run leaves alone;
//   - settings read back as the old file or the new one, never anything else;
//   - the next run or save leaves the game's state folder and the configuration folder holding
//     their own files and nothing else: no temporary file of a write the cut interrupted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "engine/install.h"
#include "power_cut/disk_model.h"
#include "store/state.h"
#include "support/build_paths.h"
#include "support/game_folder.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Call;
using testing::DevEnv;
using testing::Disk;
using testing::readFile;
using testing::Tree;
using testing::writeFile;
using Cut = Disk::Cut;

constexpr int kReportedFailures = 5;  // enough to see the pattern; the rest would only repeat it

// Runs a program with the recorder watching `watched`, and answers the calls it made there.
std::vector<Call> record(const fs::path& watched, const fs::path& log, const std::vector<std::string>& argv) {
  testing::ScopedEnv env;
  env.set("LD_PRELOAD", QUORVANE_RECORDER);
  env.set("QUORVANE_RECORD_ROOT", watched.string());
  env.set("QUORVANE_RECORD_LOG", log.string());
  auto ran = testing::runProcess(argv, "", 60s);
  EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
  return testing::readLog(log);
}

// The names in `folder`, none when it is missing.
std::set<std::string> entriesOf(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.insert(entry.path().filename().string());
  return names;
}

// Whether `folder` holds exactly `names`; a failure names what else it holds.
bool holdsOnly(const fs::path& folder, const std::set<std::string>& names, const std::string& moment) {
  const std::set<std::string> held = entriesOf(folder);
  if (held == names) return true;
  std::string listed;
  for (const auto& name : held) listed += " " + name;
  ADD_FAILURE() << moment << ": " << folder.filename() << " holds" << listed;
  return false;
}

std::string describe(const Call& call, Cut cut) {
  std::string text = call.kind;
  for (const std::string& arg : call.args) text += " " + (arg.size() > 40 ? arg.substr(0, 40) + "..." : arg);
  return text + (cut == Cut::dataLost ? " (names kept, data lost)" : " (names lost)");
}

// Every state after every call, each distinct one once.
template <class Check>
void everyCut(Disk& disk, const std::vector<Call>& calls, const Check& check) {
  std::set<std::string> seen;
  int failures = 0;
  auto visit = [&](const std::string& moment, Cut cut) {
    Tree state = disk.after(cut);
    if (failures >= kReportedFailures || !seen.insert(testing::fingerprint(state)).second) return;
    if (!check(state, moment)) ++failures;
  };
  visit("before the first call", Cut::namesLost);
  for (const Call& call : calls) {
    disk.apply(call);
    visit("after " + describe(call, Cut::dataLost), Cut::dataLost);
    visit("after " + describe(call, Cut::namesLost), Cut::namesLost);
  }
}

// ---------------------------------------------------------------------------------------------
// Installs and updates

class PowerCutInstallTest : public ::testing::Test {
 protected:
  // Publishes a release of `game` from `files` (path -> bytes, or "-> target" for a link).
  Manifest publish(const std::string& version, const std::map<std::string, std::string>& files) {
    const fs::path folder = env.tmp / ("version-" + version);
    for (const auto& [path, bytes] : files) {
      if (bytes.starts_with("-> ")) {
        fs::create_directories((folder / path).parent_path());
        fs::create_symlink(bytes.substr(3), folder / path);
      } else {
        writeFile(folder / path, bytes);
      }
    }
    fs::permissions(folder / "bin" / "niebla", fs::perms::owner_all, fs::perm_options::add);
    auto published = env.svc.publishGame(game, {.version = version, .folder = folder, .launch = "bin/niebla"});
    if (!published) throw std::runtime_error(published.error().message());
    return *published;
  }

  Status installInto(const fs::path& dir) {
    Installer installer(*env.server, InstallOptions{.retryStep = 1ms, .stallTimeout = 5s, .speedLimit = 0});
    Task task(game);
    return installer.install(Context::background(), task, game, dir, Verify::byRecord);
  }

  // The recorded run: the install driver, a process of its own, bringing the game to `release`.
  std::vector<Call> recordInstall() {
    return record(root, env.tmp / "llamadas.log",
                  {testing::binDir() + "/install_driver", "--server", env.svc.baseUrl(), "--token", env.token, "--game",
                   game, "--dir", (root / "Niebla").string()});
  }

  // The record may only vouch for bytes that are there: a listed file with the recorded length
  // and time must hold the recorded content.
  static bool recordTellsTheTruth(const fs::path& dir, const std::string& moment) {
    const Installed record = loadInstalled(dir);
    for (const auto& [path, state] : record.Files) {
      struct stat st {};
      const fs::path file = dir / path;
      if (!state.Link.empty() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
      if (st.st_size != state.Size || mtime != state.MTime) continue;
      if (testing::sha256Hex(readFile(file)) != state.SHA256) {
        ADD_FAILURE() << moment << ": the record vouches for " << path << ", which holds other bytes";
        return false;
      }
    }
    return true;
  }

  // Every state the recorded run can leave, completed by the next run.
  void expectEveryCutCompletes(Disk& disk, const std::vector<Call>& calls, const Manifest& release) {
    int states = 0;
    everyCut(disk, calls, [&](const Tree& state, const std::string& moment) {
      const fs::path where = env.tmp / ("corte-" + std::to_string(states++));
      testing::materialize(state, where);
      const fs::path dir = where / "Niebla";
      bool ok = recordTellsTheTruth(dir, moment);
      if (auto done = installInto(dir); !done) {
        ADD_FAILURE() << moment << ": the next run fails: " << done.error().message();
        ok = false;
      } else if (testing::folderTree(dir) != expected(release)) {
        ADD_FAILURE() << moment << ": the next run leaves a folder other than the release";
        ok = false;
      } else if (!holdsOnly(dir / kStateFolder, {kInstalledFile}, moment)) {
        ok = false;
      }
      fs::remove_all(where);
      return ok;
    });
    EXPECT_GT(states, 10) << "the recording saw too little of the run";
  }

  // Once the run has said it succeeded, nothing it did may be lost.
  void expectSuccessSurvives(const Disk& disk, const Manifest& release) {
    const fs::path where = env.tmp / "tras-el-exito";
    testing::materialize(disk.after(Cut::namesLost), where);
    const fs::path dir = where / "Niebla";
    EXPECT_EQ(testing::folderTree(dir), expected(release));
    EXPECT_EQ(loadInstalled(dir).Version, release.Version);
    env.svc.clearRequests();
    ASSERT_TRUE(installInto(dir));
    EXPECT_EQ(testing::fileTraffic(env.svc.requests(), release).requests, 0);
  }

  std::map<std::string, std::string> expected(const Manifest& release) const {
    auto tree = testing::releaseTree(release);
    tree.insert(players.begin(), players.end());
    return tree;
  }

  DevEnv env;
  const std::string game = "bruma";
  const fs::path root = fs::canonical(env.tmp.path()) / "juegos";
  std::map<std::string, std::string> players;  // the player's own files, as folderTree shows them

  // Release 1: a program, a file in a folder that the next release drops, a content two paths
  // share, a file where the next release has a folder, a file of several write blocks, a link.
  const std::map<std::string, std::string> first = {
      {"bin/niebla", "#!/bin/sh\necho 1\n"},
      {"datos/mapa.dat", std::string(300'000, 'm')},
      {"datos/igual-1.dat", "compartido"},
      {"datos/igual-2.dat", "compartido"},
      {"viejo/solo.dat", "se va"},
      {"extra", "un archivo"},
      {"jugar", "-> bin/niebla"},
  };
  // Release 2: the program changed, the dropped folder gone, a new shared content, a folder
  // where the file was, a new folder.
  const std::map<std::string, std::string> second = {
      {"bin/niebla", "#!/bin/sh\necho 2\n"},
      {"datos/mapa.dat", std::string(300'000, 'n')},
      {"datos/igual-1.dat", "otro compartido"},
      {"datos/igual-2.dat", "otro compartido"},
      {"extra/dentro.dat", "ahora una carpeta"},
      {"nuevo/hondo/c.dat", "nuevo"},
      {"jugar", "-> bin/niebla"},
  };
};

TEST_F(PowerCutInstallTest, AFirstInstallCutAtAnyMomentIsCompletedByTheNextRun) {
  const Manifest release = publish("1.0.0", first);
  fs::create_directories(root);
  Disk disk(root);
  const auto calls = recordInstall();
  expectEveryCutCompletes(disk, calls, release);
  expectSuccessSurvives(disk, release);
}

TEST_F(PowerCutInstallTest, AnUpdateCutAtAnyMomentIsCompletedByTheNextRun) {
  publish("1.0.0", first);
  ASSERT_TRUE(installInto(root / "Niebla"));
  writeFile(root / "Niebla" / "datos" / "partida.sav", "del jugador");
  players["datos/partida.sav"] = "file 0644 " + testing::sha256Hex("del jugador");
  const Manifest release = publish("2.0.0", second);
  Disk disk(root);
  const auto calls = recordInstall();
  expectEveryCutCompletes(disk, calls, release);
  expectSuccessSurvives(disk, release);
}

// ---------------------------------------------------------------------------------------------
// Settings

class PowerCutSettingsTest : public ::testing::TestWithParam<bool> {
 protected:
  // The launcher's next save, in what the cut left: the configuration folder then holds the
  // settings alone, whatever the interrupted save had begun.
  static bool nextSaveLeavesOnlyTheSettings(const Tree& state, const fs::path& where, const std::string& moment) {
    testing::materialize(state, where);
    testing::ScopedEnv env;
    env.set("APPDATA", where.string());
    const bool saved = saveSettings(loadSettings()).has_value();
    EXPECT_TRUE(saved) << moment << ": the next save fails";
    const bool clean = saved && holdsOnly(where / kConfigFolderName, {kSettingsFile}, moment);
    fs::remove_all(where);
    return clean;
  }
};

TEST_P(PowerCutSettingsTest, ASaveCutAtAnyMomentLeavesTheOldSettingsOrTheNew) {
  testing::TempDir tmp;
  const fs::path appData = fs::canonical(tmp.path()) / "datos";
  fs::create_directories(appData);
  testing::ScopedEnv env;
  env.set("APPDATA", appData.string());
  const fs::path file = fs::path(kConfigFolderName) / kSettingsFile;
  const std::string saver = testing::binDir() + "/save_settings";
  const bool hadSettings = GetParam();
  if (hadSettings) {
    ASSERT_EQ(testing::runProcess({saver, "bruma", "/juegos/Bruma"}).exitCode, 0);
  }
  const std::optional<std::string> before =
      hadSettings ? std::optional(readFile(appData / file)) : std::optional<std::string>();

  Disk disk(appData);
  const auto calls = record(appData, tmp / "llamadas.log", {saver, "roca", "/juegos/Roca"});
  const std::string after = readFile(appData / file);
  ASSERT_NE(after.find("/juegos/Roca"), std::string::npos);

  auto readBack = [&](const Tree& state) -> std::optional<std::string> {
    auto it = state.find(file.string());
    if (it == state.end()) return std::nullopt;
    return it->second.bytes;
  };
  int states = 0;
  everyCut(disk, calls, [&](const Tree& state, const std::string& moment) {
    const auto read = readBack(state);
    const bool ok = read == before || read == after;
    EXPECT_TRUE(ok) << moment << ": the settings read back as \"" << read.value_or("(none)") << "\"";
    return ok && nextSaveLeavesOnlyTheSettings(state, tmp / ("corte-" + std::to_string(states++)), moment);
  });
  EXPECT_EQ(readBack(disk.after(Cut::namesLost)), after) << "a save that returned must survive";
}

INSTANTIATE_TEST_SUITE_P(FirstAndLater, PowerCutSettingsTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "OverEarlierSettings" : "FirstSave"; });

}  // namespace
}  // namespace quorvane
