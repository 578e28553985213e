// Contents built from their chunk index against the stand-in service: what the update fetches
// (counted from the service's request log), that it ends with the exact content, and that an
// index that cannot serve, a host that breaks off and a staged prefix all still end exact.
#include "engine/delta.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "engine/download.h"
#include "engine/install.h"
#include "generate.h"
#include "records/chunk_index.h"
#include "store/state.h"
#include "support/driver.h"
#include "support/game_folder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevEnv;
using testing::readFile;
using testing::writeFile;

// Deterministic bytes that never repeat within a content, as compressed game data looks.
std::string noise(size_t size, uint64_t seed) {
  std::string s(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return s;
}

// A content of a size that the release tool's rule cuts into a few hundred chunks.
const int64_t kAvg = chunks::kReleaseRule.avg;
std::string original() {
  return noise(static_cast<size_t>(256 * kAvg), 1);
}

// The next version of `old`: 4 KiB inserted at a quarter, 64 KiB removed at the half, 64 KiB
// overwritten at three quarters.
std::string edited(const std::string& old) {
  std::string s = old;
  const size_t q = s.size() / 4;
  s.replace(3 * q, 64 * 1024, noise(64 * 1024, 3));
  s.erase(2 * q, 64 * 1024);
  s.insert(q, noise(4096, 2));
  return s;
}

chunks::Index indexOf(std::string_view bytes) {
  chunks::Index index{.rule = chunks::kReleaseRule, .size = static_cast<int64_t>(bytes.size())};
  chunks::Chunker chunker(index.rule);
  auto keep = [&](const chunks::Chunk& c) { index.chunks.push_back(c); };
  chunker.feed(bytes, keep);
  chunker.finish(keep);
  return index;
}

// What the engine should fetch of `now` given a local copy `before`: the chunks of its index that
// the copy lacks, in runs of adjacent ones.
struct Missing {
  int64_t bytes = 0;
  int runs = 0;
};
Missing missing(const chunks::Index& now, std::string_view before) {
  std::set<std::array<uint8_t, 32>> have;
  for (const chunks::Chunk& c : indexOf(before).chunks) have.insert(c.sha256);
  Missing m;
  bool inRun = false;
  for (const chunks::Chunk& c : now.chunks) {
    const bool lacks = !have.contains(c.sha256);
    if (lacks) m.bytes += c.length;
    if (lacks && !inRun) ++m.runs;
    inRun = lacks;
  }
  return m;
}

// A content and an index published straight into the service's store, a local copy of an earlier
// state, and the downloader that builds the one from the other.
class ChunkAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    downloads = std::make_unique<Downloader>(*env.server, DownloadOptions{.retryStep = 10ms, .stallTimeout = 5s});
    links = std::make_unique<LinkRenewal>(*env.server, "bruma");
    fs::create_directories(staging.parent_path());
  }

  // Puts bytes where the service serves release contents; answers their digest.
  std::string publish(std::string_view bytes) {
    const std::string digest = testing::sha256Hex(bytes);
    writeFile(env.svc.dataDir() / "files" / digest, std::string(bytes));
    return digest;
  }
  // The entry of `content`, its index served from `index` (the real one unless given).
  File entryOf(const std::string& content, std::optional<std::string> index = std::nullopt) {
    File f;
    f.Path = "datos/paquete.pak";
    f.Size = static_cast<int64_t>(content.size());
    f.SHA256 = publish(content);
    f.URL = env.svc.fileUrl(f.SHA256);
    f.Chunks = env.svc.fileUrl(publish(index.value_or(chunks::encode(indexOf(content)))));
    return f;
  }
  // With the task's counters as the install sets them before its downloads: the whole size to
  // come, and what is staged of it done.
  Status fetch(const File& f, const fs::path& from) {
    env.svc.clearRequests();
    const int64_t staged = fs::exists(staging) ? static_cast<int64_t>(fs::file_size(staging)) : 0;
    task.total = f.Size;
    task.done = staged <= f.Size ? staged : 0;
    return downloads->fetch(Context::background(), task, *links, staging, f, from);
  }
  ::testing::AssertionResult fetched(const File& f, const fs::path& from) {
    auto got = fetch(f, from);
    if (got) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << got.error().message();
  }
  // The requests for the content, and the bytes they asked for.
  testing::FileTraffic traffic(const File& f) const {
    Manifest m;
    m.Files = {f};
    return testing::fileTraffic(env.svc.requests(), m);
  }

  DevEnv env;
  Task task{"bruma"};
  std::unique_ptr<Downloader> downloads;
  std::unique_ptr<LinkRenewal> links;
  const fs::path staging = env.tmp / "descargas" / "nuevo.part";
  const fs::path earlier = env.tmp / "juego" / "datos" / "paquete.pak";
};

TEST_F(ChunkAssemblyTest, AnEditedFileFetchesOnlyTheChunksItsOldCopyLacks) {
  const std::string old = original(), now = edited(old);
  writeFile(earlier, old);
  const File f = entryOf(now);
  const Missing expected = missing(indexOf(now), old);
  ASSERT_GT(expected.runs, 0);
  ASSERT_LT(expected.bytes, static_cast<int64_t>(now.size()) / 4) << "the chunks resynchronise after each edit";

  ASSERT_TRUE(fetched(f, earlier));
  EXPECT_EQ(readFile(staging), now);
  const auto sent = traffic(f);
  EXPECT_EQ(sent.bytes, expected.bytes);
  EXPECT_EQ(sent.requests, expected.runs) << "adjacent missing chunks come in one request";
  for (const std::string& range : sent.ranges) EXPECT_TRUE(range.starts_with("bytes=")) << "no whole download";
  // The task counted what came over the network, not what was copied.
  EXPECT_EQ(task.total.load(), expected.bytes);
  EXPECT_EQ(task.done.load(), expected.bytes);
  EXPECT_EQ(readFile(earlier), old) << "the old copy stays until the new one is placed";
}

TEST_F(ChunkAssemblyTest, ARenamedFileOrADamagedCopyFetchesOnlyWhatItLacks) {
  const std::string content = original();
  std::string damaged = content;
  damaged.replace(content.size() / 2, 4096, noise(4096, 9));
  struct Case {
    const char* name;
    std::string local;
    int64_t mostBytes;
  } cases[] = {
      {"the same content under another name", content, 0},
      {"one damaged block", damaged, chunks::kReleaseRule.max * 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(staging);
    writeFile(earlier, c.local);
    const File f = entryOf(content);
    ASSERT_TRUE(fetched(f, earlier));
    EXPECT_EQ(readFile(staging), content);
    EXPECT_LE(traffic(f).bytes, c.mostBytes);
    EXPECT_EQ(traffic(f).bytes, missing(indexOf(content), c.local).bytes);
  }
}

TEST_F(ChunkAssemblyTest, AnIndexThatCannotServeIsIgnoredAndTheFileComesWhole) {
  const std::string old = original(), now = edited(old);
  const std::string good = chunks::encode(indexOf(now));
  std::string badMagic = good;
  badMagic[0] ^= 0x55;
  chunks::Index otherSize = indexOf(now);
  otherSize.size += 1;
  otherSize.chunks.back().length += 1;
  chunks::Index lying = indexOf(now);
  lying.chunks[lying.chunks.size() / 2].sha256[0] ^= 1;  // a chunk to fetch whose digest the host's bytes never match
  struct Case {
    const char* name;
    std::optional<std::string> index;  // none: the address leads nowhere
  } cases[] = {
      {"missing", std::nullopt},
      {"damaged", badMagic},
      {"cut short", good.substr(0, good.size() - 7)},
      {"another content's size", chunks::encode(otherSize)},
      {"longer than the content's chunks allow",
       good + std::string(chunkIndexLimit(static_cast<int64_t>(now.size())), '\0')},
      {"a chunk whose digest is wrong", chunks::encode(lying)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(staging);
    writeFile(earlier, old);
    File f = entryOf(now, c.index.value_or(good));
    if (!c.index) f.Chunks = env.svc.fileUrl(std::string(64, 'a'));
    ASSERT_TRUE(fetched(f, earlier));
    EXPECT_EQ(readFile(staging), now);
    const auto sent = traffic(f);
    // One request to the end: the whole content, or the rest after the chunks proved so far.
    EXPECT_EQ(std::count_if(sent.ranges.begin(), sent.ranges.end(),
                            [](const std::string& r) { return r.empty() || r.ends_with("-"); }),
              1);
    EXPECT_LE(sent.bytes, static_cast<int64_t>(now.size()) * 2);
  }
}

TEST_F(ChunkAssemblyTest, AStagedPrefixIsProvedByTheIndexAndTakenUp) {
  const std::string old = original(), now = edited(old);
  writeFile(earlier, old);
  const File f = entryOf(now);
  const chunks::Index index = indexOf(now);
  const chunks::Chunk& cut = index.chunks[index.chunks.size() / 2];
  struct Case {
    const char* name;
    std::string staged;
    int64_t kept;  // the staged bytes the run keeps
  } cases[] = {
      {"whole chunks", now.substr(0, cut.offset), cut.offset},
      {"whole chunks and part of one", now.substr(0, cut.offset + cut.length / 2), cut.offset},
      {"a damaged chunk after good ones", now.substr(0, cut.offset) + noise(cut.length, 5), cut.offset},
      {"nothing of the content", noise(4096, 6), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(staging, c.staged);
    ASSERT_TRUE(fetched(f, earlier));
    EXPECT_EQ(readFile(staging), now);
    // What is fetched lies after the kept prefix.
    for (const std::string& range : traffic(f).ranges) {
      ASSERT_TRUE(range.starts_with("bytes=")) << range;
      EXPECT_GE(std::stoll(range.substr(6)), c.kept) << range;
    }
    EXPECT_EQ(task.done.load(), task.total.load());
  }
}

TEST_F(ChunkAssemblyTest, AFileBuiltFromChunksThatFailsItsDigestIsFetchedWholeOnce) {
  // The index and the local copy agree on every chunk, but they are an earlier content's.
  const std::string old = original();
  std::string now = old;
  now.replace(old.size() / 3, 64 * 1024, noise(64 * 1024, 8));
  writeFile(earlier, old);
  const File f = entryOf(now, chunks::encode(indexOf(old)));
  ASSERT_TRUE(fetched(f, earlier));
  EXPECT_EQ(readFile(staging), now);
  EXPECT_EQ(traffic(f).ranges, std::vector<std::string>{""});
  EXPECT_EQ(task.done.load(), f.Size);
  EXPECT_EQ(task.total.load(), f.Size);
}

TEST_F(ChunkAssemblyTest, ARangeBrokenOffOrGoneSilentIsResumedFromTheLastProvedChunk) {
  const std::string old = original(), now = edited(old);
  writeFile(earlier, old);
  File f = entryOf(now);
  // The index from a host of its own, so that the service's fault meets the first range.
  const std::string index = chunks::encode(indexOf(now));
  testing::HttpServer indexHost([&](httplib::Server& s) {
    s.Get("/indice",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(index, "application/octet-stream"); });
  });
  f.Chunks = indexHost.url() + "/indice";
  const Missing expected = missing(indexOf(now), old);
  // The stall watch ends a silent range as it ends a silent whole download.
  downloads = std::make_unique<Downloader>(*env.server, DownloadOptions{.retryStep = 10ms, .stallTimeout = 300ms});
  for (FileFault fault : {FileFault::drop, FileFault::stall}) {
    SCOPED_TRACE(fileFaultName(fault));
    fs::remove(staging);
    env.svc.failFiles(1, fault, 20s);
    ASSERT_TRUE(fetched(f, earlier));
    EXPECT_EQ(readFile(staging), now);
    const auto sent = traffic(f);
    for (const std::string& range : sent.ranges) EXPECT_TRUE(range.starts_with("bytes=")) << "no whole download";
    EXPECT_GT(sent.requests, expected.runs);
    // At most the broken range comes twice.
    EXPECT_LE(sent.bytes, expected.bytes * 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Updates and repairs of a game folder

// The stand-in service's releases of "bruma", each content of a chunk's size or more with an index
// beside it. The launcher asks a front of its own for the manifest, which adds the indexes'
// addresses to the service's signed one (they are no part of the signed text); the contents and
// indexes come from the service, whose request log counts them.
class UpdateByChunksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    front = std::make_unique<testing::HttpServer>([this](httplib::Server& s) {
      s.Get("/api/launcher/games/bruma/windows", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(staleMu);
        if (stale) {
          res.set_content(*std::exchange(stale, std::nullopt), "application/json");
          return;
        }
        res.set_content(encodeJson(withIndexes(env.manifest(game))), "application/json");
      });
    });
    api = std::make_unique<Server>(front->url());
    api->setToken(env.token);
  }

  Manifest withIndexes(Manifest m) {
    for (File& f : m.Files) {
      if (!f.Link.empty() || f.Size < chunks::kReleaseRule.max) continue;
      auto content = readFile(env.svc.dataDir() / "files" / f.SHA256);
      std::string index = damage ? damage(chunks::encode(indexOf(content))) : chunks::encode(indexOf(content));
      const std::string digest = testing::sha256Hex(index);
      writeFile(env.svc.dataDir() / "files" / digest, index);
      f.Chunks = env.svc.fileUrl(digest);
    }
    return m;
  }

  void publish(const std::string& version, const std::map<std::string, std::string>& files) {
    fs::path folder = env.tmp / "versiones" / version;
    for (const auto& [path, bytes] : files) writeFile(folder / path, bytes);
    fs::permissions(folder / "bin" / "bruma", fs::perms::owner_all, fs::perm_options::add);
    auto published = env.svc.publishGame(game, {.version = version, .folder = folder, .launch = "bin/bruma"});
    ASSERT_TRUE(published) << published.error().message();
  }

  ::testing::AssertionResult run(Verify verify = Verify::byRecord) {
    env.svc.clearRequests();
    task = std::make_unique<Task>(game);
    Installer installer(*api, InstallOptions{.retryStep = 10ms, .stallTimeout = 5s});
    auto done = installer.install(Context::background(), *task, game, dir, verify);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << done.error().message();
  }
  testing::FileTraffic traffic() const { return testing::fileTraffic(env.svc.requests(), env.manifest(game)); }

  // The first release, and the next one: its large file edited three ways, another file renamed.
  void publishBoth() {
    publish("2.0.0", {{"bin/bruma", "#!/bin/sh\n"}, {"datos/grande.pak", big}, {"datos/musica.pak", music}});
    ASSERT_TRUE(run());
    publish("2.1.0", {{"bin/bruma", "#!/bin/sh\n"}, {"datos/grande.pak", edited(big)}, {"sonido/musica.pak", music}});
  }

  DevEnv env;
  std::string game = "bruma";
  fs::path dir = env.tmp / "juegos" / "Bruma";
  std::unique_ptr<testing::HttpServer> front;
  std::unique_ptr<Server> api;
  std::unique_ptr<Task> task;
  std::function<std::string(std::string)> damage;  // spoils every index the front names
  std::mutex staleMu;
  std::optional<std::string> stale;  // the front's next answer, once, instead of a fresh manifest
  const std::string big = original();
  const std::string music = noise(static_cast<size_t>(64 * kAvg), 4);
};

TEST_F(UpdateByChunksTest, AnUpdateFetchesOnlyTheChangedChunksAndEndsWithTheExactRelease) {
  publishBoth();
  ASSERT_TRUE(run());
  const Manifest m = env.manifest(game);
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(m));
  const auto sent = traffic();
  EXPECT_EQ(sent.bytes, missing(indexOf(edited(big)), big).bytes) << "the renamed file comes from its old copy";
  EXPECT_LT(sent.bytes, static_cast<int64_t>(big.size()) / 10);
  // The task counted the download, not the files it built.
  EXPECT_EQ(task->total.load(), sent.bytes);
  EXPECT_EQ(task->done.load(), sent.bytes);
}

TEST_F(UpdateByChunksTest, AnUpdateWhoseIndexesCannotServeFetchesWholeFilesAndEndsExact) {
  publishBoth();
  struct Case {
    const char* name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"damaged", [](std::string i) { return i.substr(0, i.size() / 2); }},
      {"hostile", [](std::string i) { return i + std::string(chunkIndexLimit(1 << 30), 'x'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    damage = c.damage;
    // Each case from the first release again.
    fs::remove_all(dir);
    ASSERT_TRUE(env.svc.publishGame(game, {.version = "2.0.0", .folder = env.tmp / "versiones" / "2.0.0"}));
    ASSERT_TRUE(run());
    ASSERT_TRUE(env.svc.publishGame(game, {.version = "2.1.0", .folder = env.tmp / "versiones" / "2.1.0"}));
    ASSERT_TRUE(run());
    EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(env.manifest(game)));
    EXPECT_EQ(traffic().bytes, static_cast<int64_t>(edited(big).size() + music.size()));
  }
}

TEST_F(UpdateByChunksTest, ExpiredAddressesOfIndexesAndFilesAreRenewedFromAFreshManifest) {
  publishBoth();
  {
    std::lock_guard lock(staleMu);
    stale = encodeJson(withIndexes(env.manifest(game)));
  }
  env.svc.expireLinks();
  ASSERT_TRUE(run());
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(env.manifest(game)));
  const auto sent = traffic();
  EXPECT_EQ(sent.bytes, missing(indexOf(edited(big)), big).bytes);
  for (const std::string& range : sent.ranges) EXPECT_TRUE(range.starts_with("bytes=")) << "no whole download";
}

TEST_F(UpdateByChunksTest, ARepairOfOneDamagedBlockFetchesAboutOneChunk) {
  publishBoth();
  ASSERT_TRUE(run());
  {
    std::fstream f(dir / "datos" / "grande.pak", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(big.size() / 3));
    const std::string block = noise(4096, 11);
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_TRUE(run(Verify::byDigest));
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(env.manifest(game)));
  EXPECT_GT(traffic().bytes, 0);
  EXPECT_LE(traffic().bytes, 2 * static_cast<int64_t>(chunks::kReleaseRule.max));
}

TEST_F(UpdateByChunksTest, AnUpdateKilledDuringTheAssemblyResumesAndEndsExact) {
  publishBoth();
  const Missing expected = missing(indexOf(edited(big)), big);
  const std::vector<std::string> common = {"--server", front->url(), "--token", env.token,
                                           "--game",   game,         "--dir",   dir.string()};
  std::vector<std::string> first = common;
  // Slow enough that the kill comes halfway through the chunks to fetch.
  first.insert(first.end(), {"--die-at", "downloading:" + std::to_string(expected.bytes / 2), "--limit", "1000000"});
  testing::DriverExit killed = testing::runDriver("install_driver", first, env.tmp / "salida-1.txt");
  EXPECT_TRUE(killed.killed) << "exit " << killed.code << ": " << killed.out;
  EXPECT_NE(loadInstalled(dir).Version, "2.1.0");

  env.svc.clearRequests();
  testing::DriverExit again = testing::runDriver("install_driver", common, env.tmp / "salida-2.txt");
  ASSERT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(env.manifest(game)));
  EXPECT_EQ(loadInstalled(dir).Version, "2.1.0");
  // The second run took up what the first one built: it fetched no more than was missing.
  EXPECT_LE(traffic().bytes, expected.bytes);
  for (const std::string& range : traffic().ranges) EXPECT_TRUE(range.starts_with("bytes=")) << "no whole download";
}

// ---------------------------------------------------------------------------------------------
// Against the service's own indexes

TEST(UpdateFromTheServiceTest, AGeneratedUpdateSendsAFewPercentOfItsChangedFilesAndEndsExact) {
  DevEnv env;
  devservice::GenerateOptions release{
      .dataDir = env.svc.dataDir(), .game = "delta", .size = 64 << 20, .files = 8, .seed = 3, .version = "1.0.0"};
  ASSERT_TRUE(devservice::generateRelease(release));
  const fs::path dir = env.tmp / "juegos" / "Delta";
  Installer installer(*env.server, InstallOptions{.retryStep = 10ms, .stallTimeout = 5s});
  Task first("delta");
  ASSERT_TRUE(installer.install(Context::background(), first, "delta", dir, Verify::byRecord));
  const Manifest before = env.manifest("delta");

  release.version = "1.1.0";
  release.edited = 4;
  release.removeBlock = true;
  release.renamed = 2;
  ASSERT_TRUE(devservice::generateRelease(release));
  const Manifest after = env.manifest("delta");
  env.svc.clearRequests();
  Task update("delta");
  ASSERT_TRUE(installer.install(Context::background(), update, "delta", dir, Verify::byRecord));
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(after));

  // The service's own count of what it sent: the contents' chunks, and the indexes beside them.
  std::set<std::string> had;
  for (const File& f : before.Files) had.insert(f.SHA256);
  int64_t changed = 0;
  for (const File& f : after.Files) {
    if (f.Link.empty() && !had.contains(f.SHA256)) changed += f.Size;
  }
  int64_t sent = 0;
  for (const RequestRecord& r : env.svc.requests()) {
    if (r.path.starts_with("/files/")) sent += r.bytes;
  }
  ASSERT_GT(changed, 0);
  // Three edits of each 8 MiB file cost a few chunks each: about 3 % of the file with its index.
  EXPECT_LT(sent, changed / 20) << sent << " bytes sent for " << changed << " bytes of changed files";
  // Contents with an index come in parts; the small program beside them, which has none, whole.
  Manifest indexed = after;
  std::erase_if(indexed.Files, [](const File& f) { return !f.Chunks; });
  ASSERT_FALSE(indexed.Files.empty());
  for (const std::string& range : testing::fileTraffic(env.svc.requests(), indexed).ranges) {
    EXPECT_TRUE(range.starts_with("bytes=") && !range.ends_with("-")) << "only parts: " << range;
  }
  EXPECT_EQ(update.total.load(), update.done.load());
}

}  // namespace
}  // namespace quorvane
