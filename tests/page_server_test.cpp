// The web shell's HTTP server on its own: requests read by llhttp, answers written back, and the
// bounds a client cannot get past (sizes, deadlines, connections), over real loopback sockets.
#include "shell/page_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/captured_stderr.h"
#include "support/eventually.h"

namespace quorvane::page {
namespace {

using namespace std::chrono_literals;

// A client that writes raw bytes and reads until the server closes or a time bound passes.
class Raw {
 public:
  // `receiveBuffer`: a small kernel receive buffer, for a client whose window fills at once.
  explicit Raw(int port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Raw() { ::close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  bool send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }
  // What arrived until the server closed; none when it still had not after `limit`.
  std::optional<std::string> untilClosed(std::chrono::milliseconds limit = 10s) {
    std::string text;
    while (read(text, limit) > 0) {
    }
    if (!closed_) return std::nullopt;
    return text;
  }
  // Reads until `needle` has arrived; false when it did not within `limit`.
  bool until(const std::string& needle, std::string& text, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (text.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms || read(text, left) <= 0) return false;
    }
    return true;
  }

 private:
  // One read; 0 once closed, -1 on a timeout.
  ssize_t read(std::string& text, std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) closed_ = true;
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    return n;
  }

  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Answers each request with what it read of it.
Answer echo(const Request& req) {
  std::string text =
      req.method + " " + req.path + " q=" + req.param("q") + " x=" + req.header("X-Test") + " body=" + req.body;
  return Answer{.status = 200, .contentType = "text/plain", .body = text};
}

// A server on a free loopback port, serving on a thread of its own until the fixture ends.
class PageServerTest : public ::testing::Test {
 protected:
  void start(Server::Handler handler = echo, Limits limits = {}) {
    server_ = std::make_unique<Server>(std::move(handler), limits);
    auto port = server_->bind("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    thread_ = std::jthread([this] { server_->serve(); });
  }
  void TearDown() override {
    if (server_) server_->close();
    if (thread_.joinable()) thread_.join();
  }
  // The whole answer to `request`, sent on a connection of its own, once the server closes it.
  std::optional<std::string> exchange(const std::string& request) const {
    Raw client(port_);
    if (!client.connected() || !client.send(request)) return std::nullopt;
    return client.untilClosed();
  }

  std::unique_ptr<Server> server_;
  std::jthread thread_;
  int port_ = 0;
};

TEST_F(PageServerTest, ReadsEachPartOfARequest) {
  start();
  struct Case {
    const char* name;
    std::string request;
    std::string answered;
  };
  const Case cases[] = {
      {"plain GET", "GET /a/b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "GET /a/b q= x= body="},
      {"decoded path and query", "GET /%C3%A1mbar/x%20y?q=a+b%26c&z=1 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "GET /\xC3\xA1mbar/x y q=a b&c x= body="},
      {"header names in any case, value trimmed", "GET / HTTP/1.1\r\nx-TEST:  v \r\nConnection: close\r\n\r\n",
       "GET / q= x=v body="},
      {"body by length", "POST /p HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "POST /p q= x= body=hello"},
      {"chunked body",
       "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "POST /p q= x= body=hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = exchange(c.request);
    ASSERT_TRUE(text) << "the connection stayed open";
    EXPECT_TRUE(text->starts_with("HTTP/1.1 200 OK\r\n")) << *text;
    EXPECT_TRUE(text->ends_with("\r\n\r\n" + c.answered)) << *text;
  }
}

TEST_F(PageServerTest, AnswersPipelinedRequestsInOrderAndHeadWithoutTheBody) {
  start();
  Raw client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("GET /one HTTP/1.1\r\n\r\nPOST /two HTTP/1.1\r\nContent-Length: 2\r\n\r\nokHEAD /three "
                  "HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto text = client.untilClosed();
  ASSERT_TRUE(text);
  const size_t one = text->find("GET /one");
  const size_t two = text->find("POST /two q= x= body=ok");
  ASSERT_NE(one, std::string::npos) << *text;
  ASSERT_NE(two, std::string::npos) << *text;
  EXPECT_LT(one, two);
  // The third answer has the length of "HEAD /three q= x= body=" and no bytes after its head.
  EXPECT_TRUE(text->ends_with("Content-Length: 23\r\nConnection: close\r\n\r\n")) << *text;
}

TEST_F(PageServerTest, AClientThatAsksBeforeSendingItsBodyIsToldToGoOn) {
  start();
  Raw client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(
      client.send("POST /p HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\nConnection: close\r\n\r\n"));
  std::string text;
  ASSERT_TRUE(client.until("HTTP/1.1 100 Continue\r\n\r\n", text)) << text;
  ASSERT_TRUE(client.send("ok"));
  auto rest = client.untilClosed();
  ASSERT_TRUE(rest);
  EXPECT_TRUE((text + *rest).ends_with("body=ok")) << text << *rest;
}

TEST_F(PageServerTest, RefusesWhatItWillNotReadAndCloses) {
  Limits limits;
  limits.body = 16;
  limits.head = 256;
  start(echo, limits);
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  };
  const Case cases[] = {
      {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'), "413"},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n" + std::string(17, 'x'), "413"},
      {"head over the limit", "GET / HTTP/1.1\r\nX-Big: " + std::string(300, 'x') + "\r\n\r\n", "431"},
      {"not HTTP", "HELLO\r\n\r\n", "400"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = exchange(c.request);
    ASSERT_TRUE(text) << "the connection stayed open";
    EXPECT_TRUE(text->starts_with(std::string("HTTP/1.1 ") + c.status)) << *text;
  }
}

// Whatever the pace of a client, a request must arrive whole within its deadline, and a kept-alive
// connection that asks nothing more is closed.
TEST_F(PageServerTest, ClientsThatHoldAConnectionAreCutOff) {
  Limits limits;
  limits.request = 500ms;
  limits.idle = 500ms;
  start(echo, limits);
  Raw trickle(port_);
  Raw idle(port_);
  ASSERT_TRUE(trickle.connected() && idle.connected());
  ASSERT_TRUE(trickle.send("GET / HTTP/1.1\r\n"));
  bool closed = false;
  for (int line = 0; line < 40 && !closed; ++line) {
    closed = trickle.untilClosed(250ms).has_value();
    if (!closed) (void)trickle.send("X-Line: x\r\n");
  }
  EXPECT_TRUE(closed) << "the trickling client still held its connection after 10 s";
  EXPECT_TRUE(idle.untilClosed()) << "the idle connection stayed open";
}

// At the limit, a connection that waits for a request makes room for a new one: the one that has
// waited longest as the server counts it, from when its thread began to wait. Which of the two that
// is the test cannot tell: the first one's thread may begin its wait after the second's, when it
// was held up between writing its answer and going back to read.
TEST_F(PageServerTest, AFullHouseEndsAWaitingConnectionForANewOne) {
  Limits limits;
  limits.connections = 2;
  limits.idle = 60s;
  limits.request = 60s;
  start(echo, limits);
  Raw first(port_);
  Raw second(port_);
  ASSERT_TRUE(first.connected() && second.connected());
  // Both are registered once each has been served once and waits for its next request.
  std::string text;
  ASSERT_TRUE(first.send("GET /1 HTTP/1.1\r\n\r\n") && first.until("body=", text));
  text.clear();
  ASSERT_TRUE(second.send("GET /2 HTTP/1.1\r\n\r\n") && second.until("body=", text));
  Raw third(port_);
  ASSERT_TRUE(third.connected());
  ASSERT_TRUE(third.send("GET /3 HTTP/1.1\r\nConnection: close\r\n\r\n"));
  auto answer = third.untilClosed();
  ASSERT_TRUE(answer) << "the third connection got no answer";
  EXPECT_NE(answer->find("GET /3"), std::string::npos) << *answer;
  // The one ended is closed at once, the other stays open for its idle limit (a minute).
  const bool firstEnded = first.untilClosed(5s).has_value();
  const bool secondEnded = second.untilClosed(firstEnded ? 500ms : 5s).has_value();
  EXPECT_NE(firstEnded, secondEnded) << "ended: first " << firstEnded << ", second " << secondEnded;
}

// A stream goes out in chunks until its source ends; close() ends the connections that wait and
// lets serve() return.
TEST_F(PageServerTest, StreamsInChunksAndClosesCleanly) {
  std::atomic<int> ended{0};
  start([&ended](const Request&) {
    auto left = std::make_shared<int>(3);
    Answer answer{.contentType = "text/event-stream"};
    answer.stream = [left](std::string& piece) {
      piece = "data: " + std::to_string((*left)--) + "\n\n";
      return *left > 0;
    };
    answer.streamEnded = [&ended] { ++ended; };
    return answer;
  });
  Raw client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("GET /events HTTP/1.1\r\n\r\n"));
  std::string text;
  ASSERT_TRUE(client.until("0\r\n\r\n", text)) << text;
  EXPECT_NE(text.find("Transfer-Encoding: chunked"), std::string::npos) << text;
  EXPECT_NE(text.find("9\r\ndata: 3\n\n\r\n9\r\ndata: 2\n\n\r\n9\r\ndata: 1\n\n\r\n0\r\n\r\n"), std::string::npos)
      << text;
  // The connection now waits for its next request; closing the server ends it, and serve()
  // returns once every connection's thread has.
  server_->close();
  thread_.join();
  EXPECT_TRUE(client.untilClosed()) << "a waiting connection outlived the server";
  EXPECT_EQ(ended.load(), 1);
}

// Requests that llhttp's loose reading, or a second reader (a proxy, a browser), could frame
// otherwise than we do: each is refused with 400 and nothing after it is read as a request of its
// own (the smuggled "GET /smuggled" is never answered).
TEST_F(PageServerTest, RefusesFramingThatTwoReadersCouldReadApart) {
  start();
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  };
  const Case cases[] = {
      {"an empty Transfer-Encoding beside a length",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\nContent-Length: " + std::to_string(smuggled.size()) +
           "\r\n\r\n" + smuggled},
      {"an empty Transfer-Encoding alone", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n\r\n" + smuggled},
      {"a folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"a second, empty Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: \r\n\r\n0\r\n\r\n" + smuggled},
      {"a coding other than chunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled},
      {"chunked and a length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled},
      {"any folded header", "GET / HTTP/1.1\r\nHost: h\r\nX-Test: a\r\n b\r\n\r\n" + smuggled},
      {"a folded header with a tab", "GET / HTTP/1.1\r\nHost: h\r\nX-Test: a\r\n\tb\r\n\r\n" + smuggled},
      {"a bare CR inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX-Test: a\rb\r\n\r\n" + smuggled},
      {"a bare CR starting a value", "GET / HTTP/1.1\r\nHost: h\r\nX-Test:\rb\r\n\r\n" + smuggled},
      {"a bare CR ending a line", "GET / HTTP/1.1\r\nHost: h\r\nX-Test: a\r\rX-Other: b\r\n\r\n" + smuggled},
      {"a space before the colon", "GET / HTTP/1.1\r\nHost : h\r\n\r\n" + smuggled},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: h\r\nHost: attacker.example\r\n\r\n" + smuggled},
      {"a bare LF ending a line", "GET / HTTP/1.1\nHost: h\n\n" + smuggled},
      {"a bare CR after a chunk size",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\r\n\r\n" + smuggled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = exchange(c.request);
    ASSERT_TRUE(text) << "the connection stayed open";
    EXPECT_TRUE(text->starts_with("HTTP/1.1 400 ")) << *text;
    EXPECT_EQ(text->find("/smuggled"), std::string::npos) << *text;
  }
}

// A client that asks before it sends a body over the limit is refused there and then, not told
// to go on.
TEST_F(PageServerTest, ABodyOverTheLimitIsRefusedBeforeTheClientSendsIt) {
  Limits limits;
  limits.body = 16;
  start(echo, limits);
  Raw client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 17\r\nExpect: 100-continue\r\n\r\n"));
  auto text = client.untilClosed();
  ASSERT_TRUE(text) << "the server waited for the body";
  EXPECT_TRUE(text->starts_with("HTTP/1.1 413 ")) << *text;
  EXPECT_EQ(text->find("100 Continue"), std::string::npos) << *text;
}

// Answers of a good size, for clients that fill their receive window.
Answer sized(const Request& req) {
  return Answer{
      .status = 200, .contentType = "text/plain", .body = std::string(req.path == "/big" ? 256 * 1024 : 1500, 'x')};
}

// At the limit the client that does not read its answers is ended to make room, not the one that
// has only waited longer for its next request: however fast the slow client sends requests, its
// place is the one a newcomer gets.
TEST_F(PageServerTest, AClientSlowToReadItsAnswersIsTheOneThatMakesRoom) {
  Limits limits;
  limits.connections = 2;
  limits.idle = 60s;
  limits.write = 60s;
  limits.request = 60s;
  std::atomic<int> answered{0};
  start(
      [&answered](const Request& req) {
        ++answered;
        return sized(req);
      },
      limits);
  Raw waiting(port_);
  ASSERT_TRUE(waiting.connected());
  std::string text;
  ASSERT_TRUE(waiting.send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n") && waiting.until(std::string(1500, 'x'), text));
  // Ten large answers asked for at once and none read: the server's writes stall.
  Raw slow(port_, 4096);
  ASSERT_TRUE(slow.connected());
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(slow.send(ten));
  int seen = -1;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const int now = answered.load();
        if (now == seen) return true;
        seen = now;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      10s));
  ASSERT_LT(answered.load(), 11) << "every answer went out to a client that reads nothing";
  // Long enough that the stalled write counts as a slow reader, not a large answer under way.
  std::this_thread::sleep_for(1s);

  Raw newcomer(port_);
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(newcomer.send("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto answer = newcomer.untilClosed();
  ASSERT_TRUE(answer) << "the newcomer got no answer";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;
  // The connection that waited for its next request still has its place.
  text.clear();
  ASSERT_TRUE(waiting.send("GET /small HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  auto again = waiting.untilClosed();
  ASSERT_TRUE(again);
  EXPECT_NE(again->find("HTTP/1.1 200 "), std::string::npos) << "the waiting connection was ended instead";
}

#ifdef __linux__
// A client that pipelines requests gets only a few answers ahead of its reading; the rest follow
// as it reads them.
TEST_F(PageServerTest, APipeliningClientHasOnlyAFewAnswersInFlight) {
  Limits limits;
  limits.write = 60s;
  std::atomic<int> answered{0};
  start(
      [&answered](const Request& req) {
        ++answered;
        return sized(req);
      },
      limits);
  Raw client(port_, 4096);
  ASSERT_TRUE(client.connected());
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "GET /small HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_TRUE(client.send(sixty));
  ASSERT_TRUE(testing::eventually([&] { return answered.load() >= static_cast<int>(limits.answersInFlight); }, 10s));
  // Time for a server without the bound to answer them all: the kernel would take them.
  std::this_thread::sleep_for(300ms);
  // The few in flight, and what fits in the client's small receive buffer.
  EXPECT_LE(answered.load(), static_cast<int>(limits.answersInFlight) + 8);
  std::string text;
  size_t answers = 0;
  for (size_t at = 0; answers < 60; ++answers) {
    ASSERT_TRUE(client.until(std::string(1500, 'x'), text)) << "answer " << answers << " did not come";
    at = text.find(std::string(1500, 'x'));
    text.erase(0, at + 1500);
  }
  EXPECT_EQ(answered.load(), 60);
}
#endif

// Past its total time a connection takes no new request, however steadily it asks: its last
// answer says it closes, or it closes between two requests.
TEST_F(PageServerTest, AConnectionEndsWhenItsTotalTimeIsUp) {
  Limits limits;
  limits.connection = 1s;
  limits.idle = 60s;
  limits.requestsPerConnection = 100'000;
  start(echo, limits);
  Raw client(port_);
  ASSERT_TRUE(client.connected());
  bool ended = false;
  int answers = 0;
  for (; answers < 100 && !ended; ++answers) {
    std::string text;
    ended = !client.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n") || !client.until("body=", text, 2s) ||
            text.find("Connection: close\r\n") != std::string::npos;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(ended) << "the connection still took requests after 100 of them";
  EXPECT_TRUE(client.untilClosed()) << "the connection stayed open";
  EXPECT_GT(answers, 2) << "the connection ended before its time";
}

// While every place is busy, new connections are refused; the log tells it once for the burst
// and gives its count when the server stops, not a line for each.
TEST_F(PageServerTest, RefusedConnectionsAreLoggedOncePerBurst) {
  Limits limits;
  limits.connections = 1;
  std::mutex mu;
  std::condition_variable released;
  bool holding = true;
  testing::CapturedStderr log;
  start(
      [&](const Request& req) {
        std::unique_lock lock(mu);
        released.wait_for(lock, 30s, [&] { return !holding; });
        return echo(req);
      },
      limits);
  Raw busy(port_);
  ASSERT_TRUE(busy.connected() && busy.send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(200ms);  // the request reaches the handler
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    Raw refused(port_);
    ASSERT_TRUE(refused.connected());
    auto text = refused.untilClosed();
    ASSERT_TRUE(text) << "a connection beyond the limit stayed open";
    EXPECT_EQ(*text, "");
  }
  {
    std::lock_guard lock(mu);
    holding = false;
  }
  released.notify_all();
  EXPECT_TRUE(busy.untilClosed());
  server_->close();
  thread_.join();
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("conexiones"); at != std::string::npos; at = text.find("conexiones", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << text;
  EXPECT_NE(text.find("30 conexiones rechazadas"), std::string::npos) << text;
}

}  // namespace
}  // namespace quorvane::page
