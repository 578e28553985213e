// A launcher killed in the middle of an install: the process that runs it is killed outright at
// several moments, then started again. The folder must end exactly as the release says, with the
// right record, nothing outside it touched, and the second run fetching only what was missing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "engine/install.h"
#include "generate.h"
#include "store/state.h"
#include "support/build_paths.h"
#include "support/game_folder.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::fileTraffic;
using testing::folderTree;
using testing::readFile;
using testing::releaseTree;
using testing::writeFile;

struct Exit {
  bool killed = false;  // ended by SIGKILL
  int code = -1;        // the exit code otherwise
  std::string out;
};

// Runs the driver to its end (bounded: a driver still running after a minute is killed and the
// test fails).
Exit runDriver(const std::vector<std::string>& args, const fs::path& outFile) {
  std::vector<std::string> argv = {testing::binDir() + "/install_driver"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Exit exit;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return exit;
  }
  int status = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the driver ran for more than a minute";
      return exit;
    }
    std::this_thread::sleep_for(5ms);
  }
  exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.out = readFile(outFile);
  return exit;
}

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
  Exit crashed = runDriver(first, env.tmp / "salida-1.txt");
  EXPECT_TRUE(crashed.killed) << "exit " << crashed.code << ": " << crashed.out;
  if (GetParam().starts_with("downloading")) {
    EXPECT_FALSE(fs::exists(game / kStateFolder / kInstalledFile));
  }

  const int64_t staged = usableStaged(game, m);
  env.svc.clearRequests();
  Exit again = runDriver(common, env.tmp / "salida-2.txt");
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
  Exit third = runDriver(common, env.tmp / "salida-3.txt");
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
