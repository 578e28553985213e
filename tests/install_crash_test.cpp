// A launcher killed in the middle of an install: the process that runs it is killed outright at
// several moments, then started again. The folder must end exactly as the release says, with the
// right record, nothing outside it touched, and the second run fetching only what was missing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/install.h"
#include "generate.h"
#include "store/state.h"
#include "support/build_paths.h"
#include "support/driver.h"
#include "support/game_folder.h"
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
using testing::releaseTree;
using testing::runDriver;
using testing::writeFile;

// Bytes of staging files that the next run can use (no longer than their content).
int64_t usableStaged(const fs::path& game, const Manifest& m) {
  int64_t bytes = 0;
  std::set<std::string> seen;
  for (const File& f : m.Files) {
    if (!f.Link.empty() || !seen.insert(f.SHA256).second) continue;
    std::error_code ec;
    auto size = fs::file_size(game / kStateFolder / kStagingFolder / (f.SHA256 + kStagingSuffix), ec);
    if (!ec && static_cast<int64_t>(size) <= f.Size) bytes += static_cast<int64_t>(size);
  }
  return bytes;
}

class InstallCrashTest : public ::testing::TestWithParam<std::string> {};

TEST_P(InstallCrashTest, ARestartAfterAKillCompletesTheReleaseExactly) {
  DevEnv env;
  // Hundreds of files, so that placing them takes long enough to be interrupted.
  auto generated = devservice::generateRelease(
      {.dataDir = env.svc.dataDir(), .game = "choque", .size = 6 << 20, .files = 400, .seed = 7});
  ASSERT_TRUE(generated) << generated.error().message();
  const Manifest m = env.manifest("choque");

  const fs::path games = env.tmp / "juegos";
  const fs::path game = games / "Choque";
  writeFile(games / "vecino" / "partida.sav", "de otro juego");
  writeFile(games / "nota.txt", "del jugador");
  const auto neighbours = folderTree(games / "vecino");

  const std::vector<std::string> common = {"--server", env.svc.baseUrl(), "--token", env.token,
                                           "--game",   "choque",          "--dir",   game.string()};
  std::vector<std::string> first = common;
  first.insert(first.end(), {"--die-at", GetParam(), "--limit", "3000000"});
  DriverExit crashed = runDriver("install_driver", first, env.tmp / "salida-1.txt");
  EXPECT_TRUE(crashed.killed) << "exit " << crashed.code << ": " << crashed.out;
  if (GetParam().starts_with("downloading")) {
    EXPECT_FALSE(fs::exists(game / kStateFolder / kInstalledFile));
  }

  const int64_t staged = usableStaged(game, m);
  env.svc.clearRequests();
  DriverExit again = runDriver("install_driver", common, env.tmp / "salida-2.txt");
  ASSERT_EQ(again.code, 0) << again.out;
  ASSERT_TRUE(again.out.starts_with("total ")) << again.out;
  const int64_t total = std::stoll(again.out.substr(6));

  // The folder is the release, the record describes it, and the staging folder is gone.
  EXPECT_EQ(folderTree(game), releaseTree(m));
  EXPECT_FALSE(fs::exists(game / kStateFolder / kStagingFolder));
  Installed record = loadInstalled(game);
  EXPECT_EQ(record.Version, m.Version);
  EXPECT_EQ(record.Launch, m.Launch);
  ASSERT_EQ(record.Files.size(), m.Files.size());
  for (const File& f : m.Files) {
    if (!f.Link.empty()) continue;
    struct stat st {};
    ASSERT_EQ(::lstat((game / f.Path).c_str(), &st), 0) << f.Path;
    const FileState& s = record.Files.at(f.Path);
    EXPECT_EQ(s.SHA256, f.SHA256);
    EXPECT_EQ(s.MTime, static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec) << f.Path;
  }

  // Nothing beside the game folder changed.
  EXPECT_EQ(folderTree(games / "vecino"), neighbours);
  EXPECT_EQ(readFile(games / "nota.txt"), "del jugador");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(games)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Choque", "nota.txt", "vecino"}));

  // The second run fetched what it lacked and nothing more: staged bytes were resumed.
  EXPECT_EQ(fileTraffic(env.svc.requests(), m).bytes, total - staged);
  if (GetParam().starts_with("downloading")) {
    EXPECT_GT(staged, 0);
    EXPECT_LT(total - staged, m.Size);
  }

  // And a third run finds everything current.
  env.svc.clearRequests();
  DriverExit third = runDriver("install_driver", common, env.tmp / "salida-3.txt");
  ASSERT_EQ(third.code, 0);
  EXPECT_EQ(third.out, "total 0\n");
  EXPECT_EQ(fileTraffic(env.svc.requests(), m).requests, 0);
}

INSTANTIATE_TEST_SUITE_P(Moments, InstallCrashTest,
                         ::testing::Values("downloading:1000000", "downloading:4000000", "placing", "record"),
                         [](const auto& moment) {
                           std::string name = moment.param.substr(0, moment.param.find(':'));
                           if (moment.param.find(':') != std::string::npos) name += "_" + std::to_string(moment.index);
                           return name;
                         });

}  // namespace
}  // namespace quorvane
