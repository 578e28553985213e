// A release of 100,000 files, the size big games ship, through the whole install routine against
// the stand-in service: the first install, a check of the unchanged install, an update that
// changes a few files, and a repair. Small files (about 64 bytes each), so the test measures
// nothing but the work per file: the manifest, the record, the folder walk and the placing.
#include <gtest/gtest.h>

#include "engine/install.h"
#include "generate.h"
#include "store/state.h"
#include "support/game_folder.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::fileTraffic;
using testing::folderTree;
using testing::releaseTree;
using testing::writeFile;

constexpr int64_t kFiles = 100'000;

class ManyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto generated = devservice::generateRelease(
        {.dataDir = env.svc.dataDir(), .game = game, .size = kFiles * 64, .files = kFiles, .seed = 11});
    ASSERT_TRUE(generated) << generated.error().message();
  }

  Status run(Verify verify = Verify::byRecord) {
    task = std::make_unique<Task>(game);
    Installer inst(*env.server, InstallOptions{.retryStep = 10ms, .stallTimeout = 30s});
    return inst.install(Context::background(), *task, game, dir, verify);
  }
  int requests(const Manifest& m) const { return fileTraffic(env.svc.requests(), m).requests; }

  // The installed release with `changed` files rewritten, one removed and one added, published
  // as version 1.1.0 from a folder.
  Manifest publishChanged(const Manifest& from, const std::vector<std::string>& changed, const std::string& removed,
                          const std::string& added) {
    const fs::path work = env.tmp / "nueva";
    fs::copy(dir, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::remove_all(work / kStateFolder);
    for (const std::string& path : changed) writeFile(work / path, "cambiado " + path);
    fs::remove(work / removed);
    writeFile(work / added, "nuevo");
    auto published = env.svc.publishGame(game, {.version = "1.1.0", .folder = work, .launch = from.Launch});
    EXPECT_TRUE(published) << published.error().message();
    return env.manifest(game);
  }

  DevEnv env;
  std::string game = "enorme";
  fs::path dir = env.tmp / "juegos" / "Enorme";
  std::unique_ptr<Task> task;
};

TEST_F(ManyFiles, InstallsChecksUnchangedUpdatesAndRepairsAHundredThousandFiles) {
  const Manifest v1 = env.manifest(game);
  ASSERT_EQ(static_cast<int64_t>(v1.Files.size()), kFiles + 1);  // and the program

  ASSERT_TRUE(run());
  EXPECT_EQ(folderTree(dir), releaseTree(v1));
  Installed record = loadInstalled(dir);
  EXPECT_EQ(record.Version, v1.Version);
  ASSERT_EQ(record.Files.size(), v1.Files.size());
  for (const File& f : v1.Files) {
    const auto at = record.Files.find(f.Path);
    ASSERT_NE(at, record.Files.end()) << f.Path;
    ASSERT_EQ(at->second.SHA256, f.SHA256) << f.Path;
    ASSERT_EQ(at->second.Size, f.Size) << f.Path;
  }

  // Unchanged: the check reads the record and the folder, and fetches nothing.
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(requests(v1), 0);
  EXPECT_EQ(task->total, 0);

  const std::string first = "datos/0000/archivo-000000.bin";
  const std::string last = "datos/0999/archivo-099999.bin";
  const Manifest v2 = publishChanged(v1, {first, "datos/0500/archivo-050000.bin", last},
                                     "datos/0001/archivo-000100.bin", "datos/extra/nuevo.bin");
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(requests(v2), 4) << "three changed files and one new one";
  EXPECT_EQ(folderTree(dir), releaseTree(v2));
  EXPECT_FALSE(fs::exists(dir / "datos/0001/archivo-000100.bin"));
  EXPECT_EQ(loadInstalled(dir).Version, "1.1.0");
  EXPECT_EQ(loadInstalled(dir).Files.size(), v2.Files.size());

  // A repair hashes every file, finds them all right and fetches nothing.
  env.svc.clearRequests();
  ASSERT_TRUE(run(Verify::byDigest));
  EXPECT_EQ(requests(v2), 0);
  EXPECT_EQ(folderTree(dir), releaseTree(v2));
}

}  // namespace
}  // namespace quorvane
