// The HTTP client on WinHTTP, and the web API client over it, against a real HTTP server on the
// loopback: http_test_server, a Linux program that http_test.sh starts beside this one and names
// in QUORVANE_TEST_HTTP_PORTS ("PORT_A PORT_B CLOSED_PORT"; its head lists the routes).
#include "net/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <thread>

#include "net/server.h"
#include "support/scoped_env.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Longer than any step of these tests takes, far shorter than the server's stalls (120 s): a step
// still blocked after it is a step the client failed to end.
constexpr auto kBound = 20s;

struct Ports {
  int a = 0, b = 0, closed = 0;
};

Ports ports() {
  static const Ports p = [] {
    Ports out;
    const char* v = std::getenv("QUORVANE_TEST_HTTP_PORTS");
    if (v != nullptr) std::istringstream(v) >> out.a >> out.b >> out.closed;
    return out;
  }();
  return p;
}

std::string urlA(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ports().a) + path;
}
std::string urlB(const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(ports().b) + path;
}

Ctx bg() {
  return Context::background();
}

http::Settings settings() {
  http::Settings s;
  s.userAgent = "QuorvaneLauncher/prueba";
  return s;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(ports().a, 0) << "QUORVANE_TEST_HTTP_PORTS is not set: run through http_test.sh"; }

  Result<std::unique_ptr<http::Response>> get(const std::string& url, std::vector<std::string> headers = {},
                                              bool compressed = false) {
    http::Request r;
    r.url = url;
    r.headers = std::move(headers);
    r.acceptCompressed = compressed;
    return client.send(bg(), r);
  }

  static std::string body(http::Response& r) {
    std::string out;
    EXPECT_TRUE(r.readAll(16 << 20, out));
    return out;
  }

  // Runs `step` on a thread of its own and waits for it at most kBound.
  template <class F>
  static auto bounded(F step) {
    auto done = std::async(std::launch::async, std::move(step));
    EXPECT_EQ(done.wait_for(kBound), std::future_status::ready) << "the client did not return";
    return done.get();
  }

  http::Client client{settings()};
};

TEST_F(HttpTest, StatusHeadersAndBodyOfTheAnswer) {
  struct Case {
    std::string path;
    long status;
    std::string statusLine, body;
  } cases[] = {
      {"/hola", 200, "200 OK", "hola desde el servidor"},
      // No reason phrase on the wire: the usual one is added, as the libcurl form does.
      {"/estado/404", 404, "404 Not Found", "estado"},
      {"/estado/503", 503, "503 Service Unavailable", "estado"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(urlA(c.path));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->status(), c.status);
    EXPECT_EQ((*r)->statusLine(), c.statusLine);
    EXPECT_EQ(body(**r), c.body);
  }
  auto r = get(urlA("/hola"));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->header("x-PRUEBA"), "si");
  EXPECT_EQ((*r)->header("X-Eco-Host"), "127.0.0.1:" + std::to_string(ports().a));
  EXPECT_EQ((*r)->header("X-No-Existe"), "");
}

TEST_F(HttpTest, BodyStreamsThroughSmallReads) {
  auto r = get(urlA("/archivo"));
  ASSERT_TRUE(r) << r.error().message();
  std::string got;
  char buf[7];
  for (;;) {
    auto n = (*r)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LE(*n, sizeof buf);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  ASSERT_EQ(got.size(), 1000u);
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(static_cast<unsigned char>(got[i]), i * 7 % 251) << i;
  // The end stays the end.
  EXPECT_EQ((*r)->read(buf, sizeof buf).value_or(99), 0u);
}

TEST_F(HttpTest, ReadAllStopsAtItsLimit) {
  struct Case {
    size_t limit, want;
  } cases[] = {{1000, 1000}, {5000, 5000}, {6000, 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto r = get(urlA("/grande/5000"));
    ASSERT_TRUE(r);
    std::string out;
    ASSERT_TRUE((*r)->readAll(c.limit, out));
    EXPECT_EQ(out, std::string(c.want, 'g'));
  }
}

// A range is asked for as the bytes of the file: never compressed, whatever the caller offered.
TEST_F(HttpTest, RangesAreSentAsGivenAndNeverCompressed) {
  auto r = get(urlA("/archivo"), {"Range: bytes=600-"}, /*compressed=*/true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status(), 206);
  EXPECT_EQ((*r)->header("X-Eco-Range"), "bytes=600-");
  EXPECT_EQ((*r)->header("X-Eco-Accept-Encoding"), "-");
  std::string got = body(**r);
  ASSERT_EQ(got.size(), 400u);
  EXPECT_EQ(static_cast<unsigned char>(got[0]), 600 * 7 % 251);
}

TEST_F(HttpTest, CompressedAnswersOnlyWhenAskedAndAlwaysDecoded) {
  const std::string text = "Texto comprimible: " + std::string(400, 'z') + " fin";
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    auto r = get(urlA("/gzip"), {}, compressed);
    ASSERT_TRUE(r) << r.error().message();
    bool offered = (*r)->header("X-Eco-Accept-Encoding").find("gzip") != std::string::npos;
    // Where WinHTTP decodes gzip (Windows 8.1 and later) it is offered when asked; wine 8's WinHTTP
    // never offers it, and the answer then comes plain.
    if (!compressed) {
      EXPECT_FALSE(offered);
    }
    EXPECT_EQ(body(**r), text);
  }
}

TEST_F(HttpTest, RequestBodiesArriveByteForByte) {
  http::Request r;
  r.method = "POST";
  r.url = urlA("/eco");
  r.headers = {"Content-Type: application/json"};
  r.body = R"({"nombre":"ñandú 日本","nulo":")" + std::string(1, '\0') + R"("})";
  auto a = client.send(bg(), r);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(body(**a), *r.body);
}

// The connection of a finished answer is taken again by the next request of the same client.
TEST_F(HttpTest, ConnectionsAreReused) {
  auto count = [&] {
    auto r = get(urlA("/conexiones"));
    return r ? std::stoi(body(**r)) : -1;
  };
  int before = count();
  for (int i = 0; i < 3; ++i) {
    auto r = get(urlA("/hola"));
    ASSERT_TRUE(r);
    EXPECT_EQ(body(**r), "hola desde el servidor");
  }
  EXPECT_EQ(count(), before);
}

TEST_F(HttpTest, LocalhostNamesReachTheLoopbackKeepingTheirName) {
  std::string host = "api.localhost:" + std::to_string(ports().a);
  auto r = get("http://" + host + "/hola");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)->status(), 200);
  EXPECT_EQ((*r)->header("X-Eco-Host"), host);
}

TEST_F(HttpTest, ProxiesComeFromTheEnvironment) {
  std::string target = "http://a.localhost:" + std::to_string(ports().a) + "/hola";
  std::string proxy = "http://127.0.0.1:" + std::to_string(ports().b);
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    bool proxied;
  } cases[] = {
      {"upper case", {{"HTTP_PROXY", proxy}}, true},
      {"lower case", {{"http_proxy", proxy}}, true},
      {"another scheme's", {{"HTTPS_PROXY", proxy}}, false},
      {"host exempted", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "x.test, localhost"}}, false},
      {"every host exempted", {{"HTTP_PROXY", proxy}, {"no_proxy", "*"}}, false},
      {"another host exempted", {{"HTTP_PROXY", proxy}, {"NO_PROXY", "b.localhost"}}, true},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      env.set(n, std::nullopt);
    }
    for (const auto& [n, v] : c.env) env.set(n, v);
    http::Settings s = settings();
    s.proxies = http::proxiesFromEnvironment();
    http::Client proxied(s);
    http::Request req;
    req.url = target;
    auto r = proxied.send(bg(), req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(body(**r), c.proxied ? "proxy " + target : "hola desde el servidor");
  }
}

// Through the web API client: the token goes only to the service's own scheme, host and port,
// at every hop of a redirect, and the final answer is the one reported.
TEST_F(HttpTest, RedirectsAreFollowedAndTheTokenStaysWithTheService) {
  std::string files = "http://files.localhost:" + std::to_string(ports().a);
  struct Case {
    std::string name, to, host;
    bool carries;
  } cases[] = {
      {"same origin", "/hola", "127.0.0.1:" + std::to_string(ports().a), true},
      {"relative path", "hola", "127.0.0.1:" + std::to_string(ports().a), true},
      {"other port", urlB("/hola"), "127.0.0.1:" + std::to_string(ports().b), false},
      {"other host", files + "/hola", "files.localhost:" + std::to_string(ports().a), false},
      {"two hops, back home", urlB("/redirigir?a=" + urlA("/hola")), "127.0.0.1:" + std::to_string(ports().a), true},
  };
  Server server(urlA(""));
  server.setToken("secreto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = server.download(bg(), urlA("/redirigir?a=" + c.to), 0);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)->status(), 200);
    EXPECT_EQ((*d)->header("X-Prueba"), "si");
    EXPECT_EQ((*d)->header("X-Eco-Host"), c.host);
    EXPECT_EQ((*d)->header("X-Eco-Authorization"), c.carries ? "Bearer secreto" : "-");
  }
}

TEST_F(HttpTest, ACancelledReadReturnsTheContextsError) {
  Ctx ctx = bg()->child();
  http::Request req;
  req.url = urlA("/lento");
  auto r = client.send(ctx, req);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  while (got < 64 * 1024) {
    auto n = (*r)->read(buf.data(), buf.size());
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  // The server now sends nothing more until the client leaves.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto n = bounded([&] { return (*r)->read(buf.data(), buf.size()); });
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::cancelled);
  // Once ended it stays ended, and a new request with that context does not start.
  EXPECT_FALSE((*r)->read(buf.data(), buf.size()));
  auto again = client.send(ctx, req);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::cancelled);
}

TEST_F(HttpTest, TransportFailuresAreOffline) {
  http::Settings quick = settings();
  quick.header = 300ms;
  http::Client impatient(quick);
  struct Case {
    std::string name, url;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(ports().closed) + "/hola"},
      {"headers never come", urlA("/mudo")},
      {"redirects without end", urlA("/bucle")},
      {"redirect to another scheme", urlA("/redirigir?a=ftp://127.0.0.1/hola")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req;
    req.url = c.url;
    auto r = bounded([&] { return impatient.send(bg(), req); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::offline)) << r.error().message();
  }
}

}  // namespace
}  // namespace quorvane
