// Install, update and repair of whole game folders against the stand-in service (and, for
// manifests the service would never publish, a small signed host of the test's own).
#include "engine/install.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "generate.h"
#include "release_signing.h"
#include "store/state.h"
#include "support/eventually.h"
#include "support/file_stat.h"
#include "support/game_folder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::eventually;
using testing::fileTraffic;
using testing::folderTree;
using testing::HttpServer;
using testing::mtimeOf;
using testing::readFile;
using testing::releaseTree;
using testing::sha256Hex;
using testing::TempDir;
using testing::writeFile;

void setMtime(const fs::path& p, int64_t ns) {
  timespec times[2] = {{0, UTIME_OMIT},
                       {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

const File& entryAt(const Manifest& m, const std::string& path) {
  for (const File& f : m.Files) {
    if (f.Path == path) return f;
  }
  throw std::runtime_error("no entry " + path);
}

// The sample game "bruma" (owned by the demo account, no game server) installed into a folder.
class InstallTest : public ::testing::Test {
 protected:
  // Runs an install with a fresh task record (kept in `task` for the test to read).
  Status run(Verify verify = Verify::byRecord, const Ctx& ctx = Context::background()) {
    task = std::make_unique<Task>(game);
    return runWith(*task, verify, ctx);
  }
  Status runWith(Task& record, Verify verify = Verify::byRecord, const Ctx& ctx = Context::background()) {
    Installer inst(*env.server, options);
    return inst.install(ctx, record, game, dir, verify);
  }
  testing::FileTraffic traffic(const Manifest& m) const { return fileTraffic(env.svc.requests(), m); }
  fs::path staged(const File& f) const { return dir / kStateFolder / kStagingFolder / (f.SHA256 + kStagingSuffix); }

  DevEnv env;
  std::string game = "bruma";
  fs::path dir = env.tmp / "juegos" / "Bruma";
  InstallOptions options{.retryStep = 10ms, .stallTimeout = 5s, .speedLimit = 0};
  std::unique_ptr<Task> task;
};

TEST_F(InstallTest, AFirstInstallPlacesTheReleaseAndRecordsIt) {
  const Manifest m = env.manifest(game);
  ASSERT_TRUE(run());
  EXPECT_EQ(folderTree(dir), releaseTree(m));
  EXPECT_FALSE(fs::exists(dir / kStateFolder / kStagingFolder));

  Installed record = loadInstalled(dir);
  EXPECT_EQ(record.GameID, game);
  EXPECT_EQ(record.Version, m.Version);
  EXPECT_EQ(record.Launch, m.Launch);
  ASSERT_EQ(record.Files.size(), m.Files.size());
  for (const File& f : m.Files) {
    SCOPED_TRACE(f.Path);
    const FileState& s = record.Files.at(f.Path);
    if (!f.Link.empty()) {
      EXPECT_EQ(s, FileState{.Link = f.Link});
    } else {
      EXPECT_EQ(s, (FileState{.Size = f.Size, .SHA256 = f.SHA256, .MTime = mtimeOf(dir / f.Path)}));
    }
  }

  // Each content once: the two paths that share one are one download and a local copy.
  auto t = traffic(m);
  std::set<std::string> contents;
  int64_t distinct = 0;
  for (const File& f : m.Files) {
    if (f.Link.empty() && contents.insert(f.SHA256).second) distinct += f.Size;
  }
  EXPECT_EQ(entryAt(m, "datos/mapa.dat").SHA256, entryAt(m, "datos/mapa-copia.dat").SHA256);
  EXPECT_EQ(t.requests, static_cast<int>(contents.size()) - 1);  // the empty file needs no request
  for (const auto& [digest, n] : t.perContent) EXPECT_EQ(n, 1) << digest;
  EXPECT_EQ(task->total, distinct);
  EXPECT_EQ(task->done, distinct);
  EXPECT_EQ(task->phase, Phase::installing);
}

TEST_F(InstallTest, AnUnchangedInstallDownloadsNothingAndRewritesTheRecord) {
  const Manifest m = env.manifest(game);
  ASSERT_TRUE(run());
  const fs::path recordFile = dir / kStateFolder / kInstalledFile;
  const std::string before = readFile(recordFile);
  setMtime(recordFile, 0);
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(traffic(m).requests, 0);
  EXPECT_NE(mtimeOf(recordFile), 0) << "the record is written again";
  EXPECT_EQ(task->total, 0);
  EXPECT_EQ(task->phase, Phase::installing);
  EXPECT_EQ(readFile(dir / kStateFolder / kInstalledFile), before);
  EXPECT_EQ(folderTree(dir), releaseTree(m));
}

TEST_F(InstallTest, AnUpdateFetchesOnlyWhatChangedAndDropsWhatTheReleaseNoLongerHas) {
  const Manifest v1 = env.manifest(game);
  ASSERT_TRUE(run());
  ASSERT_TRUE(env.svc.publishGame(game, {.version = "1.1.0", .notes = "Nueva"}));
  const Manifest v2 = env.manifest(game);
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(folderTree(dir), releaseTree(v2));
  EXPECT_FALSE(fs::exists(dir / "datos" / "antiguo.dat"));
  EXPECT_EQ(loadInstalled(dir).Version, "1.1.0");

  std::set<std::string> had;
  for (const File& f : v1.Files) had.insert(f.SHA256);
  std::set<std::string> changed;
  for (const File& f : v2.Files) {
    if (f.Link.empty() && !had.contains(f.SHA256)) changed.insert(f.SHA256);
  }
  auto t = traffic(v2);
  std::set<std::string> fetched;
  for (const auto& [digest, n] : t.perContent) fetched.insert(digest);
  EXPECT_EQ(fetched, changed);
  EXPECT_FALSE(changed.empty());
}

TEST_F(InstallTest, ADroppedFileTakesItsEmptiedFoldersButNotThePlayersNorTheGameFolder) {
  TempDir releases;
  auto publish = [&](const std::string& version, const std::map<std::string, std::string>& files) {
    fs::path folder = releases / version;
    for (const auto& [path, bytes] : files) writeFile(folder / path, bytes);
    fs::permissions(folder / "bin" / "bruma", fs::perms::owner_all, fs::perm_options::add);
    auto published = env.svc.publishGame(game, {.version = version, .folder = folder, .launch = "bin/bruma"});
    ASSERT_TRUE(published) << published.error().message();
  };
  publish("2.0.0",
          {{"bin/bruma", "#!/bin/sh\n"}, {"extra/hondo/a.txt", "a"}, {"extra/b.txt", "b"}, {"otro/c/d/e.txt", "e"}});
  ASSERT_TRUE(run());
  writeFile(dir / "extra" / "partida.sav", "del jugador");
  publish("2.1.0", {{"bin/bruma", "#!/bin/sh\n"}});
  ASSERT_TRUE(run());
  EXPECT_FALSE(fs::exists(dir / "otro"));
  EXPECT_FALSE(fs::exists(dir / "extra" / "hondo"));
  EXPECT_FALSE(fs::exists(dir / "extra" / "b.txt"));
  EXPECT_EQ(readFile(dir / "extra" / "partida.sav"), "del jugador");
  EXPECT_TRUE(fs::exists(dir / "bin" / "bruma"));
}

TEST_F(InstallTest, RepairFetchesADamagedFileThatTheRecordWouldTrust) {
  const Manifest m = env.manifest(game);
  ASSERT_TRUE(run());
  const fs::path stone = dir / "datos" / "texturas" / "piedra.bin";
  const int64_t when = mtimeOf(stone);
  std::string bytes = readFile(stone);
  bytes[1000] ^= 0x20;
  writeFile(stone, bytes);  // same size, other bytes, the recorded time put back
  setMtime(stone, when);

  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(traffic(m).requests, 0) << "without repair the record decides";
  EXPECT_EQ(readFile(stone), bytes);

  ASSERT_TRUE(run(Verify::byDigest));
  auto t = traffic(m);
  EXPECT_EQ(t.requests, 1);
  EXPECT_EQ(t.perContent.count(entryAt(m, "datos/texturas/piedra.bin").SHA256), 1u);
  EXPECT_EQ(folderTree(dir), releaseTree(m));
}

TEST_F(InstallTest, WhatDecidesThatAFileIsCurrent) {
  const Manifest m = env.manifest(game);
  ASSERT_TRUE(run());
  const File& stone = entryAt(m, "datos/texturas/piedra.bin");

  // Touched by the player (same bytes, new time): read and kept, not fetched.
  setMtime(dir / stone.Path, mtimeOf(dir / stone.Path) - 5'000'000'000);
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(traffic(m).requests, 0);
  EXPECT_EQ(loadInstalled(dir).Files.at(stone.Path).MTime, mtimeOf(dir / stone.Path));

  // Other bytes of the same length and the recorded time: the record is trusted without repair,
  // and a repair fetches the file.
  const int64_t recorded = mtimeOf(dir / stone.Path);
  writeFile(dir / stone.Path, std::string(static_cast<size_t>(stone.Size), 'x'));
  setMtime(dir / stone.Path, recorded);
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(traffic(m).requests, 0);
  ASSERT_TRUE(run(Verify::byDigest));
  EXPECT_EQ(traffic(m).perContent, (std::map<std::string, int>{{stone.SHA256, 1}}));

  // Without the record (a run stopped before writing it, a game copied in), whole files are
  // proved by their digest and only a changed one is fetched.
  fs::remove(dir / kStateFolder / kInstalledFile);
  writeFile(dir / stone.Path, std::string(static_cast<size_t>(stone.Size), 'y'));
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(traffic(m).perContent, (std::map<std::string, int>{{stone.SHA256, 1}}));
  EXPECT_EQ(folderTree(dir), releaseTree(m));
  EXPECT_EQ(loadInstalled(dir).Files.size(), m.Files.size());
}

// A folder that is not there holds none of the release's files, however deep they lie; the files
// beside it are still examined and kept, with the record or (without it) by their digest.
TEST_F(InstallTest, AFolderThePlayerRemovedIsFetchedAgainAndNothingElse) {
  const Manifest m = env.manifest(game);
  std::map<std::string, int> underData;
  for (const File& f : m.Files) {
    if (f.Link.empty() && f.Path.starts_with("datos/")) underData[f.SHA256] = 1;
  }
  ASSERT_FALSE(underData.empty());
  for (bool keepRecord : {true, false}) {
    SCOPED_TRACE(keepRecord ? "with the record" : "without the record");
    ASSERT_TRUE(run());
    fs::remove_all(dir / "datos");
    if (!keepRecord) fs::remove(dir / kStateFolder / kInstalledFile);
    env.svc.clearRequests();
    ASSERT_TRUE(run());
    EXPECT_EQ(traffic(m).perContent, underData);
    EXPECT_EQ(folderTree(dir), releaseTree(m));
    EXPECT_EQ(loadInstalled(dir).Files.size(), m.Files.size());
  }
}

TEST_F(InstallTest, AFolderWhereAFileBelongsIsReplacedWhenEmptyAndFailsWithDiskOtherwise) {
  const Manifest m = env.manifest(game);
  fs::create_directories(dir / "LEEME.txt");
  ASSERT_TRUE(run());
  EXPECT_EQ(folderTree(dir), releaseTree(m));

  fs::remove(dir / "LEEME.txt");
  writeFile(dir / "LEEME.txt" / "dentro.txt", "x");
  auto second = run();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), ErrorKind::disk));
}

TEST_F(InstallTest, ALinkThatWasChangedIsPutBack) {
  const Manifest m = env.manifest(game);
  ASSERT_TRUE(run());
  fs::remove(dir / "jugar");
  fs::create_symlink("otro", dir / "jugar");
  ASSERT_TRUE(run());
  EXPECT_EQ(fs::read_symlink(dir / "jugar"), fs::path(entryAt(m, "jugar").Link));
}

TEST_F(InstallTest, APauseKeepsTheStagedBytesAndTheNextRunResumesThem) {
  const Manifest m = env.manifest(game);
  const File& stone = entryAt(m, "datos/texturas/piedra.bin");
  options.speedLimit = 1'000'000;  // the largest content takes about a second
  Ctx ctx = Context::background()->child();
  auto paused = std::async(std::launch::async, [&] { return run(Verify::byRecord, ctx); });
  ASSERT_TRUE(eventually([&] { return fs::exists(staged(stone)) && fs::file_size(staged(stone)) >= 256 * 1024; }));
  ctx->cancel();
  ASSERT_EQ(paused.wait_for(10s), std::future_status::ready);
  auto result = paused.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrorKind::cancelled));
  EXPECT_FALSE(fs::exists(dir / kStateFolder / kInstalledFile));
  EXPECT_FALSE(fs::exists(dir / "datos"));  // nothing placed before the downloads ended
  const int64_t kept = static_cast<int64_t>(fs::file_size(staged(stone)));
  ASSERT_GT(kept, 0);
  ASSERT_LT(kept, stone.Size);

  // The server now ignores ranges once: the resumed content starts over, and the progress shows
  // every byte once.
  env.svc.failFiles(1, FileFault::ignoreRange);
  options.speedLimit = 0;
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  EXPECT_EQ(folderTree(dir), releaseTree(m));
  EXPECT_EQ(task->done, task->total);
  auto t = traffic(m);
  EXPECT_NE(std::find(t.ranges.begin(), t.ranges.end(), "bytes=" + std::to_string(kept) + "-"), t.ranges.end())
      << ::testing::PrintToString(t.ranges) << " kept " << kept;
}

TEST_F(InstallTest, TheNextRunCountsStagedBytesAsDoneAndFetchesOnlyTheRest) {
  const Manifest m = env.manifest(game);
  const File& stone = entryAt(m, "datos/texturas/piedra.bin");
  // Stage the first 300000 bytes of the largest content as a paused run would have left them.
  ASSERT_TRUE(run());
  const std::string full = readFile(dir / stone.Path);
  fs::remove_all(dir);
  writeFile(staged(stone), full.substr(0, 300'000));
  env.svc.clearRequests();
  ASSERT_TRUE(run());
  auto t = traffic(m);
  EXPECT_EQ(t.bytes, task->total - 300'000);
  EXPECT_EQ(task->done, task->total);
  EXPECT_EQ(folderTree(dir), releaseTree(m));
}

TEST_F(InstallTest, FaultsOfTheFileHostAreRetriedOrReported) {
  struct Case {
    const char* name;
    FileFault fault;
    int count;
    const char* error;  // nullptr: the install succeeds
  };
  const Case cases[] = {
      {"dropped connection", FileFault::drop, 1, nullptr},
      {"more bytes than the size", FileFault::extraBytes, 2, nullptr},
      {"silent connection", FileFault::stall, 1, nullptr},
      {"wrong bytes every time", FileFault::wrongBytes, 1000, "corrupt"},
      {"server error every time", FileFault::status500, 1000, "descarga: 500 Internal Server Error"},
      {"session ended", FileFault::status401, 1, "login"},
  };
  // Long enough that a transfer slowed by a loaded machine (sanitizers, parallel tests) never
  // passes for the stall; the stalling fault holds its connection for 10 s.
  options.stallTimeout = 1s;
  const Manifest m = env.manifest(game);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    env.svc.failFiles(c.count, c.fault, 10s);
    auto result = run();
    env.svc.failFiles(0, c.fault);
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(folderTree(dir), releaseTree(m));
      EXPECT_EQ(task->done, task->total);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_FALSE(fs::exists(dir / kStateFolder / kInstalledFile));
      EXPECT_FALSE(fs::exists(dir / "datos"));
    }
  }
}

TEST_F(InstallTest, ExpiredAddressesAreRefreshedOnceForAllWorkers) {
  // Far more contents than workers, so that most are asked for after their addresses expired.
  game = "choque";
  auto generated = devservice::generateRelease(
      {.dataDir = env.svc.dataDir(), .game = game, .size = 2 << 20, .files = 40, .seed = 3});
  ASSERT_TRUE(generated) << generated.error().message();
  const Manifest m = env.manifest(game);
  options.speedLimit = 2'000'000;
  Task record(game);
  auto running = std::async(std::launch::async, [&] { return runWith(record); });
  ASSERT_TRUE(eventually([&] { return record.phase == Phase::downloading && record.done > 0; }));
  env.svc.expireLinks();  // the contents still to come were handed out before this
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  auto result = running.get();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(folderTree(dir), releaseTree(m));
  int manifests = 0;
  for (const auto& r : env.svc.requests()) manifests += r.path.starts_with("/api/launcher/games/choque/") ? 1 : 0;
  // The test's own, the run's, and one refresh that every worker whose address expired shares.
  EXPECT_EQ(manifests, 3);
}

TEST_F(InstallTest, TooLittleSpaceStopsBeforeAnyDownloadWithTheMissingBytes) {
  const Manifest m = env.manifest(game);
  int64_t total = 0;
  std::set<std::string> seen;
  for (const File& f : m.Files) {
    if (f.Link.empty() && seen.insert(f.SHA256).second) total += f.Size;
  }
  // A staged part of the largest content counts as already downloaded.
  const File& stone = entryAt(m, "datos/texturas/piedra.bin");
  writeFile(staged(stone), std::string(100'000, 'x'));
  options.freeSpace = [](const fs::path&) -> Result<int64_t> { return 1000; };
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrorKind::space));
  EXPECT_EQ(result.error().message(), "space:" + std::to_string(total - 100'000 + kSpaceMargin - 1000));
  EXPECT_EQ(traffic(m).requests, 0);
  EXPECT_EQ(fs::file_size(staged(stone)), 100'000u);  // kept for the next run

  // The margin holds even when nothing is left to fetch; a failing query skips the check.
  fs::remove_all(dir);
  options.freeSpace = nullptr;
  ASSERT_TRUE(run());
  options.freeSpace = [](const fs::path&) -> Result<int64_t> { return 100 << 20; };
  result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "space:" + std::to_string(kSpaceMargin - (100 << 20)));
  options.freeSpace = [](const fs::path&) -> Result<int64_t> { return fail(diskError()); };
  EXPECT_TRUE(run());
}

// Two generated games of 10 MB each, installed through one installer whose budget the test sets.
class BudgetTest : public ::testing::Test {
 protected:
  static constexpr int64_t kGameSize = 10'000'000;
  static constexpr std::array<const char*, 2> kGames = {"llanura", "meseta"};

  void SetUp() override {
    for (const char* game : kGames) {
      auto made = devservice::generateRelease(
          {.dataDir = env.tmp / "servicio", .game = game, .size = kGameSize, .files = 8, .seed = game[0]});
      ASSERT_TRUE(made) << made.error().message();
      tasks.emplace_back(std::make_unique<Task>(game));
    }
  }
  // Installs every game at once on threads of their own.
  std::vector<std::future<Status>> installAll() {
    std::vector<std::future<Status>> runs;
    for (size_t i = 0; i < kGames.size(); ++i) {
      runs.push_back(std::async(std::launch::async, [this, i] {
        return installer.install(Context::background(), *tasks[i], kGames[i], env.tmp / "juegos" / kGames[i],
                                 Verify::byRecord);
      }));
    }
    return runs;
  }
  int64_t done() const {
    int64_t sum = 0;
    for (const auto& t : tasks) sum += t->done.load();
    return sum;
  }
  static void expectInstalled(std::vector<std::future<Status>>& runs, std::chrono::seconds within) {
    for (auto& run : runs) {
      ASSERT_EQ(run.wait_for(within), std::future_status::ready);
      auto result = run.get();
      EXPECT_TRUE(result) << result.error().message();
    }
  }

  DevEnv env;
  Installer installer{*env.server, {.retryStep = 10ms, .stallTimeout = 5s}};
  std::vector<std::unique_ptr<Task>> tasks;
};

TEST_F(BudgetTest, TwoGamesAtOnceShareOneBudget) {
  // 20 MB at 10 MB/s: two seconds, where a limit of each download on its own would let the eight
  // workers through in a quarter of one. Early are at most the budget's burst and one chunk per
  // worker, paid after it arrived.
  constexpr double kRate = 10'000'000;
  installer.limitDownloads(kRate);
  const auto start = std::chrono::steady_clock::now();
  auto runs = installAll();
  expectInstalled(runs, 60s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double early = kRate * 0.05 + 8 * 256 * 1024;
  EXPECT_GE(seconds, (2 * kGameSize - early) / kRate);
  for (const char* game : kGames) EXPECT_EQ(folderTree(env.tmp / "juegos" / game), releaseTree(env.manifest(game)));
}

TEST_F(BudgetTest, ABudgetChangedMidDownloadAppliesToTheDownloadsUnderWay) {
  installer.limitDownloads(5'000'000);
  auto runs = installAll();
  ASSERT_TRUE(eventually([&] { return done() > 0; }));
  // Down to 10 kB/s: what still arrives is what the workers had asked for before the change (a
  // chunk each) and the budget's burst, far from the five megabytes a second the old rate allowed.
  installer.limitDownloads(10'000);
  const int64_t before = done();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(done() - before, 3'000'000);
  // At 10 kB/s the rest would take half an hour; without a limit it is there at once.
  installer.limitDownloads(0);
  expectInstalled(runs, 30s);
}

// A host that hands out manifests the service would never publish, signed with the development key.
class SignedHost {
 public:
  explicit SignedHost(std::map<std::string, std::string> contents) : contents_(std::move(contents)) {
    srv_ = std::make_unique<HttpServer>([this](httplib::Server& s) {
      s.Get("/api/launcher/games/juego/windows", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mu_);
        res.set_content(dumpJson(toJson(manifest_)), "application/json");
      });
      s.Get(R"(/files/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto it = contents_.find(req.matches[1]);
        if (it == contents_.end()) {
          res.status = 404;
          return;
        }
        res.set_content(it->second, "application/octet-stream");
      });
    });
  }

  // Lists `files` (path -> content, or "-> target" for a link) and signs the manifest, whose
  // program is `launch` (empty: the first file).
  void publish(const std::vector<std::pair<std::string, std::string>>& files, bool sign = true,
               const std::string& launch = "") {
    Manifest m;
    m.GameID = "juego";
    m.Platform = kPlatform;
    m.Version = "1.0.0";
    m.Launch = launch.empty() ? files.front().first : launch;
    for (const auto& [path, bytes] : files) {
      File f{.Path = path};
      if (bytes.starts_with("-> ")) {
        f.Link = bytes.substr(3);
      } else {
        f.Size = static_cast<int64_t>(bytes.size());
        f.SHA256 = sha256Hex(bytes);
        f.URL = srv_->url() + "/files/" + f.SHA256;
        contents_[f.SHA256] = bytes;
      }
      m.Files.push_back(f);
    }
    if (sign) {
      auto signedOk = signManifest(m, defaultDevKey());
      if (!signedOk) throw std::runtime_error(signedOk.error().message());
    } else {
      m.Signature = std::string(86, 'A') + "==";
    }
    std::lock_guard lock(mu_);
    manifest_ = m;
  }

  [[nodiscard]] std::string url() const { return srv_->url(); }
  [[nodiscard]] int fileRequests() const {
    int n = 0;
    for (const auto& r : srv_->requests()) n += r.path.starts_with("/files/") ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  Manifest manifest_;
  std::map<std::string, std::string> contents_;
  std::unique_ptr<HttpServer> srv_;
};

class HandMadeManifestTest : public ::testing::Test {
 protected:
  Status run() {
    Server api(host.url());
    Installer inst(api, InstallOptions{.retryStep = 10ms, .speedLimit = 0});
    Task task("juego");
    return inst.install(Context::background(), task, "juego", dir, Verify::byRecord);
  }

  TempDir tmp;
  fs::path dir = tmp / "juego";
  SignedHost host{{}};
};

TEST_F(HandMadeManifestTest, APathThatLeavesTheFolderFailsBeforeAnyDownload) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> manifests = {
      {{"bin/juego", "x"}, {"../fuera.txt", "y"}},
      {{"bin/juego", "x"}, {"/tmp/fuera.txt", "y"}},
      {{"bin/juego", "x"}, {"datos\\fuera.txt", "y"}},
      {{"bin/juego", "x"}, {"C:fuera.txt", "y"}},
      {{"bin/juego", "x"}, {"datos/..", "y"}},
      {{"bin/juego", "x"}, {"../enlace", "-> bin/juego"}},
      // Written through the release's own link, the file would land wherever the link points.
      {{"bin/juego", "x"}, {"sub", "-> " + (tmp / "fuera").string()}, {"sub/x.txt", "y"}},
  };
  for (const auto& files : manifests) {
    SCOPED_TRACE(files.back().first);
    host.publish(files);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "bad_path");
    EXPECT_EQ(host.fileRequests(), 0);
    EXPECT_EQ(folderTree(dir), (std::map<std::string, std::string>{}));
    EXPECT_FALSE(fs::exists(dir)) << "not even the state folder is made";
  }
  EXPECT_FALSE(fs::exists(tmp / "fuera"));
  EXPECT_FALSE(fs::exists(tmp / "fuera.txt"));
}

// Entries a hostile release could sign: each is refused as a bad path before the disk is touched,
// so the installed game, the player's saves, the state folder and what lies outside stay as they were.
TEST_F(HandMadeManifestTest, HostileEntriesAreRefusedBeforeAnythingIsTouched) {
  using namespace std::string_literals;
  const fs::path outside = tmp / "fuera";
  const fs::path secret = outside / "secreto.txt";
  writeFile(secret, "secreto");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  host.publish({{"bin/juego", "x"}, {"jugar", "-> bin/juego"}});
  ASSERT_TRUE(run());
  writeFile(dir / "partidas" / "ranura1.sav", "mi partida");
  const auto game = folderTree(dir);
  const std::string record = readFile(dir / kStateFolder / kInstalledFile);
  const int requests = host.fileRequests();

  struct Case {
    const char* name;
    std::pair<std::string, std::string> entry;  // added to the installed release
  };
  const Case cases[] = {
      // The system sees "<game folder>/": the link's step deleted the whole folder.
      {"a link at a path holding NUL", {"\0x"s, "-> bin/juego"}},
      {"a link at a folder's path followed by NUL", {"partidas/\0"s, "-> bin/juego"}},
      {"a file at a path holding NUL", {"bin/juego\0.exe"s, "y"}},
      {"a file at a path holding a control character", {"bin/ju\x01ego", "y"}},
      // The record is saved through its temporary name: a link there wrote it outside.
      {"a link at the record's temporary name", {".quorvane/estado.json.tmp", "-> " + secret.string()}},
      {"a link in place of the state folder", {".quorvane", "-> " + outside.string()}},
      {"a link in place of the staging folder", {".quorvane/descargas", "-> " + outside.string()}},
      {"the state folder in capitals", {".QUORVANE/estado.json.tmp", "-> " + secret.string()}},
      {"a file in the state folder", {".quorvane/estado.json", "{}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.publish({{"bin/juego", "x"}, {"jugar", "-> bin/juego"}, c.entry});
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "bad_path");
    EXPECT_EQ(host.fileRequests(), requests);
    EXPECT_EQ(folderTree(dir), game);
    EXPECT_EQ(readFile(dir / "partidas" / "ranura1.sav"), "mi partida");
    EXPECT_EQ(readFile(dir / kStateFolder / kInstalledFile), record);
    EXPECT_EQ(folderTree(dir / kStateFolder),
              (std::map<std::string, std::string>{{kInstalledFile, "file 0644 " + sha256Hex(record)}}));
    EXPECT_EQ(folderTree(outside),
              (std::map<std::string, std::string>{{"secreto.txt", "file 0600 " + sha256Hex("secreto")}}));
  }
}

// The program a release starts is started by Play and, for the launcher's own release, moved into
// the launcher's place: through a link either would reach a file of the player's, or anything.
TEST_F(HandMadeManifestTest, ALaunchPathThroughALinkOrThatIsALinkIsRefusedBeforeAnyDownload) {
  const fs::path neighbour = tmp / "vecino";
  writeFile(neighbour / "tool.sh", "#!/bin/sh\n");
  const auto neighbours = folderTree(neighbour);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string launch;
    bool linkOnDisk = false;  // the game folder holds "sub" -> the neighbour's folder
  };
  const Case cases[] = {
      {"below a link of the release", {{"bin/juego", "x"}, {"d", "-> ../vecino"}}, "d/tool.sh"},
      {"a relative link of the release", {{"bin/juego", "x"}, {"jugar", "-> bin/juego"}}, "jugar"},
      {"an absolute link of the release", {{"bin/juego", "x"}, {"env", "-> /usr/bin/env"}}, "env"},
      {"outside the folder", {{"bin/juego", "x"}}, "../vecino/tool.sh"},
      {"an absolute path", {{"bin/juego", "x"}}, "/usr/bin/env"},
      {"below a link on the disk", {{"bin/juego", "x"}}, "sub/tool.sh", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    if (c.linkOnDisk) {
      fs::create_directories(dir);
      fs::create_directory_symlink(neighbour, dir / "sub");
    }
    host.publish(c.files, true, c.launch);
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "bad_path");
    EXPECT_EQ(host.fileRequests(), 0);
    EXPECT_FALSE(fs::exists(dir / kStateFolder));
    EXPECT_FALSE(fs::exists(dir / "bin"));
    EXPECT_EQ(folderTree(neighbour), neighbours);
  }
}

TEST_F(HandMadeManifestTest, AStateOrStagingFolderThatIsALinkIsNeverWrittenThrough) {
  // Left by a release that an older launcher installed, or made by hand: the install fails as
  // for a folder it cannot make, before any download, and writes nothing where the link points.
  struct Case {
    const char* name;
    fs::path link;
  };
  const Case cases[] = {
      {"the state folder", dir / kStateFolder},
      {"the staging folder", dir / kStateFolder / kStagingFolder},
      {"the state folder, linked to nowhere", dir / kStateFolder},
  };
  host.publish({{"bin/juego", "x"}, {"datos/y.txt", "y"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(tmp / "fuera");
    fs::create_directories(c.link.parent_path());
    const bool nowhere = std::string_view(c.name).ends_with("nowhere");
    if (!nowhere) fs::create_directories(tmp / "fuera");
    fs::create_directory_symlink(tmp / "fuera", c.link);
    const int requests = host.fileRequests();
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), ErrorKind::disk)) << result.error().message();
    EXPECT_EQ(host.fileRequests(), requests);
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::exists(tmp / "fuera"), !nowhere);
    if (!nowhere) {
      EXPECT_TRUE(fs::is_empty(tmp / "fuera"));
    }
    EXPECT_FALSE(fs::exists(dir / "bin"));
  }
}

TEST_F(HandMadeManifestTest, AFolderLinkedOutOfTheGameIsNeverWrittenThrough) {
  fs::create_directories(tmp / "fuera");
  fs::create_directories(dir);
  fs::create_directory_symlink(tmp / "fuera", dir / "sub");
  host.publish({{"bin/juego", "x"}, {"sub/x.txt", "y"}});
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "bad_path");
  EXPECT_TRUE(fs::is_empty(tmp / "fuera"));
}

TEST_F(HandMadeManifestTest, AFolderThatCannotBeMadeIsADiskError) {
  // A file of the player's where the install needs a folder: the page reports a disk fault, and
  // the file stays as it was.
  struct Case {
    const char* name;
    fs::path file;
  };
  const Case cases[] = {
      {"the game folder", dir},
      {"a folder of the release", dir / "datos"},
  };
  host.publish({{"bin/juego", "x"}, {"datos/x.txt", "y"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    writeFile(c.file, "del jugador");
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), ErrorKind::disk)) << result.error().message();
    EXPECT_EQ(readFile(c.file), "del jugador");
    EXPECT_FALSE(fs::exists(dir / kStateFolder / kInstalledFile));
  }
}

TEST_F(HandMadeManifestTest, AnUnsignedManifestChangesNothing) {
  host.publish({{"bin/juego", "x"}}, false);
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "unsigned");
  EXPECT_EQ(host.fileRequests(), 0);
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(HandMadeManifestTest, FilesAndFoldersTradePlacesAndRespelledPathsStay) {
  using Files = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Files before, after;
  };
  const Case cases[] = {
      {"a file becomes a folder", {{"bin/juego", "1"}, {"a", "archivo"}}, {{"bin/juego", "1"}, {"a/b", "dentro"}}},
      {"a folder becomes a file", {{"bin/juego", "1"}, {"a/b", "dentro"}}, {{"bin/juego", "1"}, {"a", "archivo"}}},
      {"a path spelled anew", {{"bin/juego", "1"}, {"./datos//x", "x"}}, {{"bin/juego", "1"}, {"datos/x", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    host.publish(c.before);
    ASSERT_TRUE(run());
    host.publish(c.after);
    auto updated = run();
    ASSERT_TRUE(updated) << updated.error().message();
    for (const auto& [path, bytes] : c.after) EXPECT_EQ(readFile(dir / path), bytes) << path;
    EXPECT_EQ(loadInstalled(dir).Files.size(), c.after.size());
  }
}

TEST_F(HandMadeManifestTest, APlayersFileWhereTheReleaseNeedsAFolderIsKeptAndNamed) {
  host.publish({{"bin/juego", "1"}});
  ASSERT_TRUE(run());
  writeFile(dir / "mods", "del jugador");
  host.publish({{"bin/juego", "1"}, {"mods/oficial.pak", "pak"}});
  auto result = run();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrorKind::disk));
  EXPECT_NE(result.error().message().find((dir / "mods").string()), std::string::npos) << result.error().message();
  EXPECT_EQ(readFile(dir / "mods"), "del jugador");
}

TEST_F(HandMadeManifestTest, LinksAndFoldersTradePlacesBetweenReleasesWithoutReachingElsewhere) {
  // 1: "lib" links to "real"; 2: "lib" is a folder of its own; 3: a link again.
  host.publish({{"bin/juego", "1"}, {"lib", "-> real"}, {"real/a.so", "a"}});
  ASSERT_TRUE(run());
  EXPECT_EQ(fs::read_symlink(dir / "lib"), fs::path("real"));

  host.publish({{"bin/juego", "2"}, {"lib/a.so", "propio"}, {"real/a.so", "a"}});
  ASSERT_TRUE(run()) << "the old link must not turn the new folder's files into a bad path";
  EXPECT_FALSE(fs::is_symlink(dir / "lib"));
  EXPECT_EQ(readFile(dir / "lib" / "a.so"), "propio");
  EXPECT_EQ(readFile(dir / "real" / "a.so"), "a");

  host.publish({{"bin/juego", "3"}, {"lib", "-> real"}, {"real/a.so", "a"}});
  ASSERT_TRUE(run());
  EXPECT_EQ(fs::read_symlink(dir / "lib"), fs::path("real"));
  // Dropping "lib/a.so" of release 2 must not delete it through the new link.
  EXPECT_EQ(readFile(dir / "real" / "a.so"), "a");
  EXPECT_EQ(loadInstalled(dir).Files.size(), 3u);
}

}  // namespace
}  // namespace quorvane
