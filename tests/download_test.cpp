// Downloads of one release file against a file host on loopback whose answers each test scripts:
// resuming, servers that misbehave, the retry rules, and what the task's progress shows.
#include "engine/download.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <future>
#include <string>

#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::HttpServer;
using testing::readFile;
using testing::sha256Hex;
using testing::TempDir;
using testing::writeFile;

std::string makeContent(size_t size) {
  std::string s(size, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Answers `bytes` as a whole (200) or, when asked for a range and `ranges` holds, from the range's
// start (206). cpp-httplib must not apply the range a second time.
void serve(const httplib::Request& req, httplib::Response& res, const std::string& bytes, bool ranges = true) {
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string range = req.get_header_value("Range");
  size_t start = 0;
  if (ranges && range.starts_with("bytes=")) {
    start = std::stoull(range.substr(6));
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(bytes.size() - 1) + "/" +
                                        std::to_string(bytes.size()));
  } else {
    res.status = 200;
  }
  res.set_content(bytes.substr(start), "application/octet-stream");
}

// A release file, its staging path and a task, downloaded from a host the test scripts.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entry.Path = "datos/archivo.bin";
    entry.Size = static_cast<int64_t>(content.size());
    entry.SHA256 = sha256Hex(content);
  }

  // Starts the host with `routes` and points the entry at "/f" on it.
  void host(const HttpServer::Routes& routes) {
    srv = std::make_unique<HttpServer>(routes);
    api = std::make_unique<Server>(srv->url());
    entry.URL = srv->url() + "/f";
    downloader = std::make_unique<Downloader>(*api, options);
    links = std::make_unique<LinkRenewal>(*api, "juego");
  }

  [[nodiscard]] Status fetch(const File& e, const Ctx& run) { return downloader->fetch(run, task, *links, staging, e); }
  [[nodiscard]] Status fetch(const File& e) { return fetch(e, ctx); }
  // A single attempt, without the retries that would cover what it did.
  [[nodiscard]] Status fetchOnce(const File& e) {
    DownloadOptions once = options;
    once.attempts = 1;
    return Downloader(*api, once).fetch(ctx, task, *links, staging, e);
  }

  std::vector<std::string> rangesAsked() const {
    std::vector<std::string> out;
    for (const auto& r : srv->requests()) out.push_back(r.header("Range"));
    return out;
  }

  const std::string content = makeContent((1 << 20) + 12345);
  TempDir tmp;
  fs::path staging = tmp / "archivo.part";
  File entry;
  Task task{"juego"};
  DownloadOptions options{.retryStep = 10ms, .stallTimeout = 10s};
  std::unique_ptr<HttpServer> srv;
  std::unique_ptr<Server> api;
  std::unique_ptr<Downloader> downloader;
  std::unique_ptr<LinkRenewal> links;
  Ctx ctx = Context::background()->child();
};

TEST_F(DownloadTest, FetchesProvesAndCountsTheWholeContent) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); }); });
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(task.done, entry.Size);
  EXPECT_EQ(rangesAsked(), std::vector<std::string>{""});
}

TEST_F(DownloadTest, ResumesAStagingFileWithARange) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); }); });
  writeFile(staging, content.substr(0, 300'000));
  task.done = 300'000;  // what the install's measure counted before the download
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(task.done, entry.Size);
  EXPECT_EQ(rangesAsked(), std::vector<std::string>{"bytes=300000-"});
}

TEST_F(DownloadTest, AServerThatIgnoresTheRangeStartsTheFileAgain) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content, false); }); });
  writeFile(staging, content.substr(0, 300'000));
  task.done = 300'000;
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(task.done, entry.Size);  // the staged part was taken off before the content came again
}

TEST_F(DownloadTest, ACompleteStagingFileIsProvedWithoutARequest) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); }); });
  writeFile(staging, content);
  task.done = entry.Size;
  ASSERT_TRUE(fetch(entry));
  EXPECT_TRUE(srv->requests().empty());
  EXPECT_EQ(task.done, entry.Size);
}

TEST_F(DownloadTest, ACompleteButWrongStagingFileIsDroppedAndFetchedFromZero) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); }); });
  std::string wrong = content;
  wrong[777] ^= 1;
  writeFile(staging, wrong);
  task.done = entry.Size;

  auto once = fetchOnce(entry);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "corrupt");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(task.done, 0);
  EXPECT_TRUE(srv->requests().empty());

  writeFile(staging, wrong);
  task.done = entry.Size;
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(task.done, entry.Size);
  EXPECT_EQ(rangesAsked(), std::vector<std::string>{""});
}

TEST_F(DownloadTest, AStagingFileLongerThanTheContentIsDroppedWithoutTouchingProgress) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); }); });
  writeFile(staging, content + "sobra");
  task.done = 0;  // the install's measure does not count a staging file that is too long
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(task.done, entry.Size);
  EXPECT_EQ(rangesAsked(), std::vector<std::string>{""});
}

TEST_F(DownloadTest, AnEmptyContentNeedsNoRequest) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, ""); }); });
  File empty{.Path = "vacio.txt", .Size = 0, .SHA256 = sha256Hex(""), .URL = srv->url() + "/f"};
  ASSERT_TRUE(fetch(empty));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_EQ(fs::file_size(staging), 0u);

  fs::remove(staging);
  empty.SHA256 = sha256Hex("algo");
  auto wrong = fetch(empty);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "corrupt");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(srv->requests().empty());
}

TEST_F(DownloadTest, StatusAnswersFollowTheRetryRules) {
  struct Case {
    const char* name;
    int status;
    bool elsewhere;   // the file lies on another origin than the service
    bool rangeAsked;  // a partial staging file makes the download ask for a range
    const char* message;
    ErrorKind kind;
    size_t requests;
  };
  const Case cases[] = {
      {"server error", 500, false, false, "descarga: 500 Internal Server Error", ErrorKind::other, 4},
      {"missing", 404, false, false, "descarga: 404 Not Found", ErrorKind::other, 4},
      {"partial without a range", 206, false, false, "descarga: 206 Partial Content", ErrorKind::other, 4},
      {"session ended", 401, false, true, "login", ErrorKind::server_answer, 1},
      {"401 of a file host", 401, true, false, "descarga: 401 Unauthorized", ErrorKind::other, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer files([&](httplib::Server& s) {
      s.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = c.status;
        res.set_content(std::string(100, 'x'), "application/octet-stream");
      });
    });
    HttpServer service;
    Server client(c.elsewhere ? service.url() : files.url());
    Downloader downloads(client, options);
    LinkRenewal renewal(client, "juego");
    File e = entry;
    e.URL = files.url() + "/f";
    fs::remove(staging);
    if (c.rangeAsked) writeFile(staging, content.substr(0, 1000));
    auto got = downloads.fetch(ctx, task, renewal, staging, e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().kind(), c.kind);
    if (c.kind == ErrorKind::server_answer) {
      EXPECT_EQ(got.error().status(), 401);
    }
    EXPECT_EQ(files.requests().size(), c.requests);
    // No answer of these may cost the staged part.
    if (c.rangeAsked) {
      EXPECT_EQ(fs::file_size(staging), 1000u);
    }
  }
}

TEST_F(DownloadTest, AStagedPartTheHostRefusesToResumeIsDroppedAndFetchedAgain) {
  // A staged part that does not belong to the host's copy (its range is refused with 416) would
  // otherwise be asked for again by every attempt and every later run.
  host([&](httplib::Server& s) {
    s.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("Range") && std::stoull(req.get_header_value("Range").substr(6)) >= content.size()) {
        const_cast<httplib::Request&>(req).ranges.clear();
        res.status = 416;
        return;
      }
      serve(req, res, content);
    });
  });
  entry.Size += 100;  // the manifest says longer than the host serves: a broken release
  writeFile(staging, content + std::string(50, 'x'));
  task.done = static_cast<int64_t>(content.size()) + 50;
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(rangesAsked(), (std::vector<std::string>{"bytes=" + std::to_string(content.size() + 50) + "-", ""}));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(task.done, static_cast<int64_t>(content.size()));
}

TEST_F(DownloadTest, AnExpiredAddressIsReplacedFromAFreshManifest) {
  std::atomic<int> manifests{0};
  host([&](httplib::Server& s) {
    s.Get("/viejo", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_content(R"({"error":"expired"})", "application/json");
    });
    s.Get("/nuevo", [&](const auto& req, auto& res) { serve(req, res, content); });
    s.Get("/api/launcher/games/juego/windows", [&](const httplib::Request&, httplib::Response& res) {
      ++manifests;
      Manifest m;
      m.GameID = "juego";
      m.Files = {File{.Path = "otro", .Size = 1, .SHA256 = sha256Hex("x"), .URL = srv->url() + "/otro"},
                 File{.Path = entry.Path, .Size = entry.Size, .SHA256 = entry.SHA256, .URL = srv->url() + "/nuevo"}};
      res.set_content(dumpJson(toJson(m)), "application/json");
    });
  });
  entry.URL = srv->url() + "/viejo";
  ASSERT_TRUE(fetch(entry));
  EXPECT_EQ(readFile(staging), content);
  EXPECT_EQ(manifests, 1);
  auto reqs = srv->requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/viejo");
  EXPECT_EQ(reqs[1].path, "/api/launcher/games/juego/windows");
  EXPECT_EQ(reqs[2].path, "/nuevo");
}

TEST_F(DownloadTest, ABodyLongerThanTheContentIsCutOffAndNeverFillsTheDisk) {
  // A broken or hostile host that would send 1 GiB for a content of 1 MiB.
  std::atomic<int64_t> sent{0};
  host([&](httplib::Server& s) {
    s.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          size_t{1} << 30, "application/octet-stream", [&](size_t offset, size_t length, httplib::DataSink& sink) {
            std::string piece = offset < content.size() ? content.substr(offset, std::min<size_t>(length, 65536))
                                                        : std::string(std::min<size_t>(length, 65536), 'x');
            sent += static_cast<int64_t>(piece.size());
            return sink.write(piece.data(), piece.size());
          });
    });
  });
  auto once = fetchOnce(entry);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(), "corrupt");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(task.done, 0);
  EXPECT_LT(sent.load(), 64 << 20);  // socket buffers aside, the read stopped at the content's size
}

TEST_F(DownloadTest, TheLastErrorWinsAfterFourAttempts) {
  std::atomic<int> n{0};
  host([&](httplib::Server& s) {
    s.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
      int attempt = ++n;
      res.set_content_provider(content.size(), "application/octet-stream",
                               [&, attempt](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (attempt == 4 && offset >= content.size() / 2) return false;  // drops
                                 std::string piece = content.substr(offset, std::min<size_t>(length, 65536));
                                 if (attempt < 4) piece[0] ^= 0x55;  // wrong bytes
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  });
  auto got = fetch(entry);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "offline");
  EXPECT_EQ(n, 4);
  // The part that arrived before the drop stays for the next run.
  EXPECT_GT(fs::file_size(staging), 0u);
  EXPECT_EQ(task.done, static_cast<int64_t>(fs::file_size(staging)));
}

TEST_F(DownloadTest, WrongBytesOnEveryAttemptEndAsCorrupt) {
  std::string wrong = content;
  wrong[0] ^= 1;
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, wrong); }); });
  auto got = fetch(entry);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "corrupt");
  EXPECT_EQ(srv->requests().size(), 4u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(task.done, 0);
}

// A small content is held in memory until it arrived whole; what arrived before the silence is
// staged all the same.
TEST_F(DownloadTest, AStalledConnectionEndsAsOfflineAndTheNextAttemptResumes) {
  options.stallTimeout = 1s;
  struct Case {
    std::string bytes;
    size_t before;  // sent before the silence
  };
  for (const Case& c : {Case{content, 100'000}, Case{makeContent(10'000), 4'000}}) {
    SCOPED_TRACE(c.bytes.size());
    entry.Size = static_cast<int64_t>(c.bytes.size());
    entry.SHA256 = sha256Hex(c.bytes);
    fs::remove(staging);
    std::atomic<int> n{0};
    host([&](httplib::Server& s) {
      s.Get("/f", [&](const httplib::Request& req, httplib::Response& res) {
        if (++n > 1) return serve(req, res, c.bytes);
        res.set_content_provider(c.bytes.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset == 0) return sink.write(c.bytes.data(), c.before);
                                   srv->stall(30s);  // open, but silent
                                   return false;
                                 });
      });
    });
    auto got = std::async(std::launch::async, [&] { return fetch(entry); });
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready) << "a silent connection held the download";
    ASSERT_TRUE(got.get());
    EXPECT_EQ(readFile(staging), c.bytes);
    EXPECT_EQ(rangesAsked(), (std::vector<std::string>{"", "bytes=" + std::to_string(c.before) + "-"}));
  }
}

// One worker's contents in turn: a small one is written while the next request waits, and the
// last by the worker's flush; a large one goes straight to its file. Each counts as done from its
// arrival. A held write that fails is reported, once, and no longer counted.
TEST_F(DownloadTest, SmallContentsAreWrittenBehindTheNextRequestAndNoneIsLost) {
  const std::string small = makeContent(10'000);
  host([&](httplib::Server& s) {
    s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); });
    s.Get("/small", [&](const auto& req, auto& res) { serve(req, res, small); });
  });
  File little = entry;
  little.URL = srv->url() + "/small";
  little.Size = static_cast<int64_t>(small.size());
  little.SHA256 = sha256Hex(small);
  const fs::path first = tmp / "primero.part";
  const fs::path second = tmp / "segundo.part";
  using Staged = Downloader::Staged;

  WriteBehind behind;
  ASSERT_TRUE(downloader->fetch(ctx, task, *links, first, little, {}, behind, Staged::nothing));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(task.done, little.Size);
  ASSERT_TRUE(downloader->fetch(ctx, task, *links, second, little, {}, behind, Staged::nothing));
  EXPECT_EQ(readFile(first), small);
  ASSERT_TRUE(downloader->fetch(ctx, task, *links, staging, entry, {}, behind, Staged::unknown));
  EXPECT_EQ(readFile(second), small);
  EXPECT_EQ(readFile(staging), content);
  ASSERT_TRUE(behind.flush());
  EXPECT_EQ(task.done, 2 * little.Size + entry.Size);

  ASSERT_TRUE(downloader->fetch(ctx, task, *links, tmp / "no-existe" / "x.part", little, {}, behind, Staged::nothing));
  auto written = behind.flush();
  ASSERT_FALSE(written);
  EXPECT_TRUE(is(written.error(), ErrorKind::disk));
  EXPECT_EQ(task.done, 2 * little.Size + entry.Size);
  EXPECT_TRUE(behind.flush()) << "a failure is reported once";
}

TEST_F(DownloadTest, ACancelDuringTheWaitBetweenAttemptsEndsAtOnce) {
  options.retryStep = std::chrono::hours(1);
  host([&](httplib::Server& s) {
    s.Get("/f", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  });
  auto got = std::async(std::launch::async, [&] { return fetch(entry); });
  ASSERT_TRUE(srv->waitForRequests(1, 10s));
  ctx->cancel();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the wait ignored the cancel";
  auto result = got.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrorKind::cancelled));
  EXPECT_EQ(srv->requests().size(), 1u);
}

TEST_F(DownloadTest, ACancelThatLandsDuringAnAttemptEndsAsCancelledWhateverTheAttemptEndedWith) {
  // The speed limit's pause after the last chunk holds the attempt between the body's end and its
  // digest check, which is where a pause of the install lands when an answer races with it.
  struct Case {
    const char* name;
    bool rightBytes;
    bool succeeds;  // a content that arrived whole and proved is kept, cancel or not
  };
  const Case cases[] = {
      {"right bytes", true, true},
      {"wrong bytes", false, false},
  };
  options.speedLimit = 1;  // bytes per second: the pause outlasts the test
  const std::string small = content.substr(0, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string served = small;
    if (!c.rightBytes) served[10] ^= 1;
    host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, served); }); });
    File e{.Path = "poco.bin", .Size = 1000, .SHA256 = sha256Hex(small), .URL = entry.URL};
    Ctx run = Context::background()->child();
    task.done = 0;
    fs::remove(staging);
    auto got = std::async(std::launch::async, [&] { return fetch(e, run); });
    const bool arrived = eventually([&] { return task.done == 1000; });
    run->cancel();
    ASSERT_TRUE(arrived) << "the body never arrived";
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready) << "the pause ignored the cancel";
    auto result = got.get();
    EXPECT_EQ(srv->requests().size(), 1u);
    if (c.succeeds) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(readFile(staging), small);
    } else {
      ASSERT_FALSE(result);
      EXPECT_TRUE(is(result.error(), ErrorKind::cancelled)) << result.error().message();
    }
  }
}

TEST_F(DownloadTest, AStagingFileThatCannotBeWrittenIsADiskErrorWithoutRetry) {
  host([&](httplib::Server& s) { s.Get("/f", [&](const auto& req, auto& res) { serve(req, res, content); }); });
  writeFile(tmp / "archivo", "x");
  auto got = downloader->fetch(ctx, task, *links, tmp / "archivo" / "x.part", entry);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrorKind::disk));
  EXPECT_EQ(srv->requests().size(), 1u);
}

}  // namespace
}  // namespace quorvane
