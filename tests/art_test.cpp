// The art route: which request paths may reach the service, and the 24-hour cache with its stale
// copy when offline, against a real HTTP server on the loopback.
// devservice/art.h shares the name and is on the tests' include path, hence the relative path.
#include "app/art.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "net/server.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The service's pictures: "picture <path>" for every path under /shared/games/, or the status
// that `status` holds.
struct Service {
  std::shared_ptr<std::atomic<int>> status = std::make_shared<std::atomic<int>>(200);
  HttpServer http{[status = status](httplib::Server& s) {
    s.Get(R"(/shared/games/.*)", [status](const httplib::Request& req, httplib::Response& res) {
      res.status = status->load();
      res.set_content("picture " + req.path, "application/octet-stream");
    });
  }};

  [[nodiscard]] size_t pictureRequests() const { return http.requests().size(); }
};

int closedPort() {
  HttpServer srv;
  return srv.port();
}

class ArtRouteTest : public ::testing::Test {
 protected:
  // A route on `base` whose cache is this test's folder.
  [[nodiscard]] PageAnswer get(const std::string& base, const std::string& path, Ctx ctx = Context::background()) {
    Server server(base, ServerTimeouts{5s, 5s, 5s, 5s});
    ArtRoute route(server, [this] { return cache_.path(); });
    return route.serve(ctx, path);
  }
  [[nodiscard]] fs::path cached(const std::string& id, const std::string& file) const {
    return cache_.path() / id / file;
  }
  // A cached copy written `age` ago.
  void stored(const std::string& id, const std::string& file, const std::string& bytes, std::chrono::hours age) const {
    writeFile(cached(id, file), bytes);
    fs::last_write_time(cached(id, file), fs::file_time_type::clock::now() - age);
  }
  [[nodiscard]] std::string offline() const { return "http://127.0.0.1:" + std::to_string(closedPort()); }

  TempDir cache_;
};

TEST_F(ArtRouteTest, RefusedPathsAnswerNotFoundWithoutAskingTheService) {
  const std::string tooLong(41, 'a');
  const char* refused[] = {
      "/art/tessaly/cover.png",          // not a file name of the table
      "/art/tessaly/ICON.webp",          // file names are exact
      "/art/tessaly/",                   // no file name
      "/art/Tessaly/icon.webp",          // upper case in the id
      "/art/tes_saly/icon.webp",         // a character outside a-z 0-9 -
      "/art/tessaly/extra/icon.webp",    // a third segment
      "/art/tessaly",                    // one segment
      "/art//icon.webp",                 // an empty id folds away: one segment
      "/art/../tessaly/icon.webp",       // cleans to a path outside the route
      "/art/tessaly/../../x/icon.webp",  // likewise
      "/art/tessaly/..%2ficon.webp",     // not a file name of the table either
      "/pictures/tessaly/icon.webp",     // not the route
      "/tessaly/icon.webp",
      "art/tessaly/icon.webp",  // not rooted
  };
  Service service;
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(get(service.http.url(), path).status, 404);
  }
  std::string longId = "/art/" + tooLong + "/icon.webp";
  EXPECT_EQ(get(service.http.url(), longId).status, 404);
  EXPECT_EQ(service.pictureRequests(), 0u);
  EXPECT_TRUE(fs::is_empty(cache_.path()));
}

TEST_F(ArtRouteTest, ServesEachPictureWithItsContentTypeAfterCleaningThePath) {
  struct Case {
    std::string path;
    std::string servicePath;
    std::string type;
  };
  const std::string longest(40, 'z');
  const Case cases[] = {
      {"/art/tessaly/cover.webp", "/shared/games/tessaly/cover.webp", "image/webp"},
      {"/art/tessaly/icon.webp", "/shared/games/tessaly/icon.webp", "image/webp"},
      {"/art/tessaly/logo.svg", "/shared/games/tessaly/logo.svg", "image/svg+xml"},
      {"/art/tessaly/mark.svg", "/shared/games/tessaly/mark.svg", "image/svg+xml"},
      {"/art//bruma//./icon.webp", "/shared/games/bruma/icon.webp", "image/webp"},
      {"/art/x/../orilla/logo.svg/", "/shared/games/orilla/logo.svg", "image/svg+xml"},
      {"/art/" + longest + "/mark.svg", "/shared/games/" + longest + "/mark.svg", "image/svg+xml"},
      {"/art/a-1/cover.webp", "/shared/games/a-1/cover.webp", "image/webp"},
  };
  Service service;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PageAnswer answer = get(service.http.url(), c.path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, c.type);
    EXPECT_EQ(answer.body, "picture " + c.servicePath);
    ASSERT_FALSE(service.http.requests().empty());
    EXPECT_EQ(service.http.requests().back().path, c.servicePath);
  }
}

TEST_F(ArtRouteTest, AFreshCopyIsServedWithoutAskingTheService) {
  Service service;
  PageAnswer first = get(service.http.url(), "/art/tessaly/icon.webp");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(readFile(cached("tessaly", "icon.webp")), "picture /shared/games/tessaly/icon.webp");
  struct stat st {};
  ASSERT_EQ(::stat(cached("tessaly", "icon.webp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Almost a day old is still fresh.
  fs::last_write_time(cached("tessaly", "icon.webp"), fs::file_time_type::clock::now() - 23h);
  PageAnswer second = get(service.http.url(), "/art/tessaly/icon.webp");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(service.pictureRequests(), 1u);
}

TEST_F(ArtRouteTest, AStaleCopyIsFetchedAgainAndReplaced) {
  Service service;
  stored("tessaly", "cover.webp", "old picture", 25h);
  PageAnswer answer = get(service.http.url(), "/art/tessaly/cover.webp");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "picture /shared/games/tessaly/cover.webp");
  EXPECT_EQ(readFile(cached("tessaly", "cover.webp")), answer.body);
  EXPECT_EQ(service.pictureRequests(), 1u);
}

TEST_F(ArtRouteTest, WhenThePictureCannotBeFetchedTheStaleCopyIsServedElseNotFound) {
  Service refusing;
  refusing.status->store(500);
  // A picture cut at the fetch limit is as good as none: neither served nor cached.
  HttpServer oversized([](httplib::Server& s) {
    s.Get(R"(/shared/games/.*)", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(16 * 1024 * 1024 + 1, 'p'), "image/webp");
    });
  });
  struct Case {
    const char* name;
    std::string base;
  };
  const Case cases[] = {{"no connection", offline()},
                        {"the service fails", refusing.http.url()},
                        {"the answer is longer than the limit", oversized.url()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(cache_.path() / "tessaly");
    PageAnswer never = get(c.base, "/art/tessaly/icon.webp");
    EXPECT_EQ(never.status, 404);
    EXPECT_FALSE(fs::exists(cached("tessaly", "icon.webp")));

    stored("tessaly", "icon.webp", "yesterday's picture", 48h);
    PageAnswer stale = get(c.base, "/art/tessaly/icon.webp");
    EXPECT_EQ(stale.status, 200);
    EXPECT_EQ(stale.contentType, "image/webp");
    EXPECT_EQ(stale.body, "yesterday's picture");
    // The failed fetch left the copy as it was.
    EXPECT_EQ(readFile(cached("tessaly", "icon.webp")), "yesterday's picture");
  }
}

TEST_F(ArtRouteTest, ACancelledRequestStillServesTheCachedCopy) {
  Service service;
  stored("bruma", "logo.svg", "<svg/>", 30h);
  Ctx cancelled = Context::background();
  cancelled->cancel();
  PageAnswer answer = get(service.http.url(), "/art/bruma/logo.svg", cancelled);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "<svg/>");
  EXPECT_EQ(answer.contentType, "image/svg+xml");
}

TEST(CleanUrlPath, ResolvesDotsAndFoldsSlashesWithoutClimbingAboveTheRoot) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/art/a/b", "/art/a/b"},
      {"//art///a/", "/art/a"},
      {"/art/./a/../b", "/art/b"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/", "/"},
      {"", "/"},
      {"/art/..", "/"},
      {"/a/b/c/../../..", "/"},
      {"/a/.../b", "/a/.../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanUrlPath(c.in), c.out);
  }
}

}  // namespace
}  // namespace quorvane
