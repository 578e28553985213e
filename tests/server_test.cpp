// The web API client against real HTTP servers on the loopback.
#include "net/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/digest.h"
#include "records/signature.h"
#include "support/ed25519_signer.h"
#include "support/http_server.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;

// The default type suits the API routes; the HTML, plain text, octet-stream and picture cases pass
// their own.
void answer(httplib::Response& res, int status, const std::string& body, const char* type = "application/json") {
  res.status = status;
  res.set_content(body, type);
}

// A route that answers every path with one fixed JSON body.
HttpServer::Routes always(int status, std::string body) {
  // Status and body are captured by value in both lambdas, because the handlers run long after
  // this function's parameters are gone. One handler serves GET and POST, so a test using it has
  // to check the recorded request to know which method and path were used.
  return [status, body](httplib::Server& s) {
    auto h = [status, body](const httplib::Request&, httplib::Response& res) { answer(res, status, body); };
    s.Get(".*", h);
    s.Post(".*", h);
  };
}

// The last request the server received for `path`.
std::optional<RecordedRequest> lastFor(const HttpServer& srv, const std::string& path) {
  // The list is kept in a local and searched from the back, so a server shared by several cases
  // yields the newest match. The match is on the path without its query: "/api/launcher/games"
  // finds the request whose target is "/api/launcher/games?platform=windows".
  auto all = srv.requests();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (it->path == path) return *it;
  }
  return std::nullopt;
}

// A port on which nothing listens: one that a server just gave back.
int closedPort() {
  // The number is read before srv is destroyed, and the server is gone by the time the caller has
  // it, so a connection to that port is refused.
  HttpServer srv;
  return srv.port();
}

// Sets proxy variables for one test and restores the previous environment afterwards.
class ProxyEnvironment {
 public:
  // Clears all six names as well as saving them, so a test starts without a proxy whatever the
  // machine running it has set.
  ProxyEnvironment() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied into a string before unsetenv, since the pointer from getenv may not
      // survive a change to the environment. An unset variable is saved as nullopt, which keeps it
      // apart from one set to an empty string.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  // A variable that was absent is removed again rather than set to empty. Running in the
  // destructor means the environment is also restored when an ASSERT leaves the test early.
  ~ProxyEnvironment() {
    for (auto& [n, v] : saved_) {
      if (v)
        setenv(n, v->c_str(), 1);
      else
        unsetenv(n);
    }
  }
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  // Both spellings are listed because the tests set either one; a name set through set() but
  // missing here would leak into later tests. The literals live for the whole program, so saved_
  // can hold bare pointers to them.
  static constexpr const char* kNames[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

Ctx bg() {
  return Context::background();
}

// ---------------------------------------------------------------------------------------------

TEST(ServerBase, TrailingSlashesAreDroppedAndPathsAppendedWithOneSlash) {
  HttpServer srv(always(200, R"({"account":{"id":7,"name":"Ana"}})"));
  // The suffix is added to the server's address, base is what must remain of it after trimming,
  // and target is what the server must receive. For example, "/prefijo/" leaves "/prefijo", and
  // the call then asks for "/prefijo/api/me".
  struct Case {
    std::string suffix, base, target;
  } cases[] = {
      {"", "", "/api/me"},
      {"/", "", "/api/me"},
      {"///", "", "/api/me"},
      {"/prefijo/", "/prefijo", "/prefijo/api/me"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    Server server(srv.url() + c.suffix);
    EXPECT_EQ(server.base(), srv.url() + c.base);
    auto me = server.me(bg());
    ASSERT_TRUE(me) << me.error().message();
    // The result wraps an optional: the assertion above says that the call succeeded, this one
    // that the answer held an account.
    ASSERT_TRUE(*me);
    EXPECT_EQ((*me)->ID, 7);
    EXPECT_EQ(srv.requests().back().target, c.target);
  }
}

TEST(ServerCall, ErrorAnswersBecomeServerErrorsWithTheServiceCode) {
  // The first three rows show that the "error" member is found in any of these letter cases. The
  // others have no usable code (HTML, an empty body, an empty string, a number), so the code falls
  // back to "server" while the real status is kept. A 304 counts as an error here too.
  struct Case {
    int status;
    std::string body;
    const char* type;
    std::string code;
  } cases[] = {
      {401, R"({"error":"credentials"})", "application/json", "credentials"},
      {403, R"({"Error":"banned"})", "application/json", "banned"},
      {429, R"({"ERROR":"too_many","detail":"x"})", "application/json", "too_many"},
      {502, "<html><body>Bad gateway</body></html>", "text/html", "server"},
      {500, "", "application/json", "server"},
      {404, R"({"error":""})", "application/json", "server"},
      {409, R"({"error":5})", "application/json", "server"},
      {304, "", "application/json", "server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Capturing c by reference works because the server is created and destroyed within one pass
    // of the loop.
    HttpServer srv([&c](httplib::Server& s) {
      s.Get(".*", [&c](const httplib::Request&, httplib::Response& res) { answer(res, c.status, c.body, c.type); });
    });
    Server server(srv.url());
    auto r = server.me(bg());
    ASSERT_FALSE(r);
    const Error* e = find(r.error(), ErrorKind::server_answer);
    ASSERT_NE(e, nullptr) << r.error().message();
    EXPECT_EQ(e->status(), c.status);
    EXPECT_EQ(e->code(), c.code);
    // The message is the bare code, without the status or any other member of the body, such as
    // "detail" in the 429 row.
    EXPECT_EQ(r.error().message(), c.code);
  }
}

TEST(ServerCall, UndecodableSuccessIsAServerAnswerError) {
  // The four bodies are empty, not JSON, JSON with a member of the wrong type, and JSON cut short.
  // All come with status 200, so decoding is the step that fails.
  struct Case {
    std::string body;
  } cases[] = {{""}, {"<html></html>"}, {R"({"games":"no es una lista"})"}, {R"({"games":[)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HttpServer srv(always(200, c.body));
    Server server(srv.url());
    auto r = server.games(bg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("respuesta del servidor: ")) << r.error().message();
    // The network worked and the service reported no error, so neither kind fits; code that tests
    // for these two kinds will not catch a garbled answer.
    EXPECT_FALSE(is(r.error(), ErrorKind::server_answer));
    EXPECT_FALSE(is(r.error(), ErrorKind::offline));
  }
}

TEST(ServerCall, AnswersAreReadUpToEightMebibytes) {
  // Written out as a number, so a changed limit in the client makes one of the two cases below
  // fail.
  constexpr size_t kLimit = 8 * 1024 * 1024;
  // {"ticket":"xxx..."} padded to an exact total size.
  auto ticketOfSize = [](size_t total) {
    // The head is 11 bytes and the tail 2, so the padding is the total minus 13.
    std::string head = R"({"ticket":")", tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  struct Case {
    // The limit is inclusive: exactly 8,388,608 bytes decode and one more does not.
    size_t size;
    bool decodes;
  } cases[] = {{kLimit, true}, {kLimit + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    HttpServer srv(always(200, ticketOfSize(c.size)));
    Server server(srv.url());
    auto t = server.ticket(bg());
    EXPECT_EQ(t.has_value(), c.decodes) << (t ? "" : t.error().message());
    if (t) {
      // Without the 13 bytes of JSON around it, the largest accepted ticket has 8,388,595
      // characters. Checking the length shows that nothing was cut on the way.
      EXPECT_EQ(t->size(), c.size - 13);
    } else {
      EXPECT_TRUE(t.error().message().starts_with("respuesta del servidor: "));
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ServerLogin, SendsSortedJsonAndReturnsAccountAndToken) {
  // Declared before the server so that they outlive the handler that writes to them by reference.
  // They are read after login has returned, when the handler has already filled them.
  std::string body, contentType;
  HttpServer srv([&](httplib::Server& s) {
    s.Post("/api/auth/login", [&](const httplib::Request& req, httplib::Response& res) {
      body = req.body;
      contentType = req.get_header_value("Content-Type");
      answer(res, 200, R"({"account":{"id":3,"name":"Bea","email":"bea@x.es","role":2},"token":"tok-1"})");
    });
  });
  Server server(srv.url());
  auto r = server.login(bg(), "bea@x.es", "p\"w");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->token, "tok-1");
  EXPECT_EQ(r->account, (Account{3, "Bea", "bea@x.es", 2}));
  // The whole text is compared, so the members must come in alphabetical order and the quote in
  // the password must be escaped. The "client" member is added by login itself; the caller passes
  // the address and the password.
  EXPECT_EQ(body, R"({"client":"launcher","email":"bea@x.es","password":"p\"w"})");
  EXPECT_EQ(contentType, "application/json");
  auto req = srv.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("User-Agent"), std::string("QuorvaneLauncher/") + kVersion + " (windows)");
}

TEST(ServerLogin, IncompleteAnswerIsAServerError500) {
  // All five bodies are valid JSON, but each lacks an account, a token, or both; a null account
  // and an empty token count as missing.
  for (std::string body : {R"({"account":null,"token":"t"})", R"({"account":{"id":1},"token":""})", R"({"token":"t"})",
                           R"({"account":{"id":1}})", "{}"}) {
    SCOPED_TRACE(body);
    HttpServer srv(always(200, body));
    Server server(srv.url());
    auto r = server.login(bg(), "a@b.c", "x");
    ASSERT_FALSE(r);
    const Error* e = find(r.error(), ErrorKind::server_answer);
    ASSERT_NE(e, nullptr) << r.error().message();
    // The server really answered 200. login reports 500 with the code "server", so callers handle
    // a useless answer like any other failure of the service.
    EXPECT_EQ(e->status(), 500);
    EXPECT_EQ(e->code(), "server");
  }
}

TEST(ServerEndpoints, DecodeTheirAnswers) {
  HttpServer srv([](httplib::Server& s) {
    // A null account is a successful answer with nobody in it, which is why me returns an optional
    // inside its result.
    s.Get("/api/me", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, R"({"Account":null})"); });
    // Logout is answered with 204 and no body, so the client must accept a success other than 200
    // and must not try to decode anything.
    s.Post("/api/auth/logout", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The first game carries a member the client does not know, "extra", which must be ignored.
    // The second gives little more than an id, so members left out must not make the decoding
    // fail.
    s.Get("/api/launcher/games", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 200,
             R"({"games":[{"id":"astra","name":"Astra","owned":true,"server":"online","art":{"logo":"l.png"},
                 "release":{"version":"1.2","size":1000,"notes":"n","published":5},"extra":1},
                {"id":"bruma","release":null}],"launcher":null})");
    });
    // An empty object stands for an answer without its expected member: the servers come back as
    // an empty list and the ticket as an empty string, both without an error.
    s.Get("/api/launcher/servers", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "{}"); });
    s.Post("/api/launcher/ticket", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "{}"); });
  });
  Server server(srv.url());

  auto me = server.me(bg());
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_FALSE(me->has_value());

  auto out = server.logout(bg());
  EXPECT_TRUE(out) << out.error().message();
  // A POST without a body still has to state a length of zero.
  EXPECT_EQ(lastFor(srv, "/api/auth/logout")->header("Content-Length"), "0");

  auto games = server.games(bg());
  ASSERT_TRUE(games) << games.error().message();
  EXPECT_EQ(lastFor(srv, "/api/launcher/games")->target, "/api/launcher/games?platform=windows");
  ASSERT_EQ(games->games.size(), 2u);
  EXPECT_EQ(games->games[0].ID, "astra");
  EXPECT_TRUE(games->games[0].Owned);
  EXPECT_EQ(games->games[0].Art.at("logo"), "l.png");
  EXPECT_EQ(games->games[0].Rel, (Release{"1.2", 1000, "n", 5}));
  // A null release and a null launcher both decode to an empty optional, not to a default-built
  // value.
  EXPECT_FALSE(games->games[1].Rel);
  EXPECT_FALSE(games->launcher);

  auto servers = server.servers(bg());
  ASSERT_TRUE(servers) << servers.error().message();
  EXPECT_TRUE(servers->empty());

  auto ticket = server.ticket(bg());
  ASSERT_TRUE(ticket) << ticket.error().message();
  EXPECT_EQ(*ticket, "");
}

TEST(ServerEndpoints, ManifestEscapesTheIdAsOnePathSegment) {
  HttpServer srv(always(200, R"({"game":"a b/c","platform":"windows","files":[{"path":"x","size":1}]})"));
  Server server(srv.url());
  // The id holds a space and a slash. Left as it is, the slash would split the id into two path
  // segments and the request would name another route; escaped as %2F it stays in one.
  auto m = server.manifest(bg(), "a b/c");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->GameID, "a b/c");
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(srv.requests().back().target, "/api/launcher/games/a%20b%2Fc/windows");
}

// ---- Manifests: decoded as they arrive, with a limit of their own

// A signed release of `count` files, each with its own address, as the service lists them.
Manifest signedRelease(size_t count, const std::string& seed) {
  Manifest m;
  m.GameID = "astra";
  m.Platform = "windows";
  m.Version = "3.1.0";
  m.Launch = "bin/astra.exe";
  // A tab, quotes and a non-ASCII letter need care in JSON, so a mistake in encoding or decoding
  // them would show in the comparison and in the signature.
  m.Notes = "Notas\tcon \"comillas\" y ñ";
  m.Files.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // A hundred files share a directory: number 12345 becomes "datos/123/archivo-12345.bin".
    std::string path = "datos/" + std::to_string(i / 100) + "/archivo-" + std::to_string(i) + ".bin";
    std::string digest = sha256Hex(path);
    // One file in a thousand (7, 1007, 2007 and so on) has no size, digest, mode or address and
    // names "archivo-0.bin" instead, so both shapes of entry go through the encoder and decoder.
    // In a release of 40,000 files that makes 40 of them.
    if (i % 1000 == 7) {
      m.Files.push_back(File{path, 0, "", 0, "archivo-0.bin", ""});
    } else {
      // The mode alternates between 0644 for even numbers and 0755 for odd ones, and the digest is
      // that of the path, since no file contents exist. The digest appears again in the address,
      // which makes the entries long enough for the size the test needs.
      m.Files.push_back(File{path, static_cast<int64_t>(i * 37), digest, i % 2 == 0 ? 0644u : 0755u, "",
                             "http://cdn.example/files/" + digest + "?k=0123456789abcdef"});
    }
    // The release's size is the sum of its files' sizes, kept in step as each one is added.
    m.Size += m.Files.back().Size;
  }
  // Signing comes last because signedText is computed from the manifest as it stands; a later
  // change to anything that text covers would break the signature.
  m.Signature = encodeBase64(testing::ed25519Sign(seed, signedText(m)));
  return m;
}

// More than the 8 MiB every other answer is held to: the answer that a release of some 30,000
// files or more has, which used to be cut there and refused as a garbled answer.
TEST(ServerManifest, LargerThanTheAnswerLimitIsDecodedAndItsSignatureHolds) {
  // An Ed25519 seed is 32 bytes long. The public key checked at the end is derived from this same
  // seed.
  const std::string seed(32, 's');
  const Manifest release = signedRelease(40'000, seed);
  const std::string body = dumpJson(toJson(release));
  // Guards the test itself: with fewer or shorter entries the body could fit under the ordinary
  // limit, and the test would pass without showing anything.
  ASSERT_GT(body.size(), kAnswerLimit);
  HttpServer srv(always(200, body));
  Server server(srv.url());
  auto m = server.manifest(bg(), "astra");
  ASSERT_TRUE(m) << m.error().message();
  // Comparing the whole manifest finds any field lost in decoding; the signature check below then
  // works on the decoded copy, not on the original.
  EXPECT_EQ(*m, release);
  EXPECT_TRUE(checkSignedWith(*m, "astra", {toHex(testing::ed25519PublicKey(seed))}));
}

// An answer longer than a manifest may be is refused as too long, never decoded as if it ended
// where reading stopped. The filler is numbers in a member the launcher does not know, so the
// test holds no more than a piece of it at a time.
TEST(ServerManifest, AnAnswerLongerThanItsLimitFailsAsTooLong) {
  // The tail begins with a 0 so that the text is valid JSON wherever the filler is cut: after a
  // comma the 0 is a number of its own, and after a digit it extends that number. The failure can
  // then come from the length alone.
  const std::string head = R"({"game":"astra","platform":"windows","filler":[)", tail = "0]}";
  std::string filler;
  for (int i = 0; i < 4096; ++i) filler += "1234567890123456,";
  // The total is one byte over the limit, 4,194,305. The filler fills everything between the 47
  // bytes of the head and the 3 of the tail, so it ends after 15 digits of a number, which the
  // tail's 0 completes.
  const size_t limit = 4 * 1024 * 1024, total = limit + 1, fillerEnd = total - tail.size();
  // The byte at `at` of the answer, and how many bytes from there come from the same part.
  auto part = [&](size_t at) -> std::string_view {
    if (at < head.size()) return std::string_view(head).substr(at);
    if (at >= fillerEnd) return std::string_view(tail).substr(at - fillerEnd);
    // The filler repeats, so the position wraps at its length of 69,632 bytes. The second substr
    // stops it at fillerEnd; without that, filler would run over the place where the tail belongs.
    return std::string_view(filler).substr((at - head.size()) % filler.size()).substr(0, fillerEnd - at);
  };
  HttpServer srv([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      // The server asks for the body by offset, and the loop joins stretches of head, filler and
      // tail until the piece has the length asked for. All it captures is declared before srv and
      // so outlives it.
      res.set_content_provider(total, "application/json", [&](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string piece;
        while (piece.size() < length) piece += part(offset + piece.size()).substr(0, length - piece.size());
        return sink.write(piece.data(), piece.size());
      });
    });
  });
  // Lowers the manifest limit for this client to 4 MiB, which keeps the answer small; the expected
  // message must name this value and not the default.
  Server server(srv.url(), ServerTimeouts{.manifestLimit = limit});
  auto m = server.manifest(bg(), "astra");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "respuesta del servidor: respuesta de más de 4194304 bytes");
  EXPECT_FALSE(is(m.error(), ErrorKind::offline));
  EXPECT_FALSE(is(m.error(), ErrorKind::server_answer));
}

// A manifest is decoded before its signature is known, so its bounds are what an unsigned one
// costs: a file entry's record costs the same whether its text is a whole entry or "{}", so the
// entries are bounded as well as the length. The launcher's own release, fetched by the
// self-update unasked, is held to smaller bounds than a game's.
TEST(ServerManifest, AManifestBeyondItsBoundsIsRefusedBeforeItsSignatureIsChecked) {
  // A manifest of `entries` empty file entries, and notes of `notes` bytes.
  auto body = [](const std::string& id, size_t entries, size_t notes) {
    // Only the first entry goes without a comma, so zero entries also give valid JSON. The notes
    // come before the files, which means a decoder reading in order has passed them before it
    // meets an entry.
    std::string text = R"({"game":")" + id + R"(","notes":")" + std::string(notes, 'n') + R"(","files":[)";
    for (size_t i = 0; i < entries; ++i) text += i == 0 ? "{}" : ",{}";
    return text + "]}";
  };
  // Taken from the client's own constants, so the cases move with the limits when those change.
  const size_t games = kGameManifestLimits.entries, self = kLauncherManifestLimits.entries;
  const size_t selfBytes = kLauncherManifestLimits.bytes;
  struct Case {
    std::string id, body, error;  // no error: decoded
  };
  // For each id, the exact number of entries passes and one more fails. The fifth body goes beyond
  // both of the launcher's bounds and still decodes as "astra", which shows that the requested id
  // selects the limits. In the last one the notes alone reach the byte limit, so the JSON around
  // them takes it over, with a single entry.
  const Case cases[] = {
      {"astra", body("astra", games, 0), ""},
      {"astra", body("astra", games + 1, 0), "json: más de " + std::to_string(games) + " entradas en listas"},
      {"quorvane-launcher", body("quorvane-launcher", self, 0), ""},
      {"quorvane-launcher", body("quorvane-launcher", self + 1, 0),
       "json: más de " + std::to_string(self) + " entradas en listas"},
      {"astra", body("astra", self + 1, selfBytes), ""},
      {"quorvane-launcher", body("quorvane-launcher", 1, selfBytes),
       "respuesta de más de " + std::to_string(selfBytes) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + ", " + std::to_string(c.body.size()) + " bytes");
    HttpServer srv(always(200, c.body));
    Server server(srv.url());
    auto m = server.manifest(bg(), c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->GameID, c.id);
      continue;
    }
    ASSERT_FALSE(m);
    // The prefix is the same for both bounds; what follows tells whether the entries or the bytes
    // ran out.
    EXPECT_EQ(m.error().message(), "respuesta del servidor: " + c.error);
    EXPECT_FALSE(is(m.error(), ErrorKind::offline));
  }
}

// Broken and mistyped manifests fail with the message the document decoder gives for the same
// text, after "respuesta del servidor: "; an error answer still carries the service's code.
TEST(ServerManifest, BrokenAnswersFailAsBefore) {
  // The cases cover text that is not JSON, wrong types at the top and inside an entry, a negative
  // mode, a fractional size, an answer cut after an entry, and arrays nested 300 deep.
  const std::string cases[] = {
      "",
      "<html></html>",
      R"({"game":"astra","files":[{"path":"a","size":"big"}]})",
      R"({"game":"astra","files":[{"path":"a"},{"path":"b","mode":-1}]})",
      R"({"game":"astra","files":{"a":{}}})",
      R"({"game":"astra","files":[7]})",
      R"({"game":5,"version":"1"})",
      R"({"game":"astra","files":[{"path":"a"},)",
      R"({"game":"astra","size":1.5})",
      std::string(300, '[') + std::string(300, ']'),
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body.substr(0, 80));
    // The expected message comes from decoding the same text as a whole document, so the two
    // decoders are held to the same wording without repeating it here. A new message in one of
    // them has to appear in the other.
    Manifest viaDocument;
    Status want = decodeJson(body, viaDocument);
    // Makes sure that the case really is broken; a body that decoded would leave no message to
    // compare with.
    ASSERT_FALSE(want);
    HttpServer srv(always(200, body));
    Server server(srv.url());
    auto m = server.manifest(bg(), "astra");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "respuesta del servidor: " + want.error().message());
    EXPECT_FALSE(is(m.error(), ErrorKind::server_answer));
  }
  // With an error status the body is read for its code and not as a manifest.
  HttpServer srv(always(404, R"({"error":"not_found"})"));
  Server server(srv.url());
  auto m = server.manifest(bg(), "astra");
  ASSERT_FALSE(m);
  const Error* e = find(m.error(), ErrorKind::server_answer);
  ASSERT_NE(e, nullptr) << m.error().message();
  EXPECT_EQ(e->status(), 404);
  EXPECT_EQ(e->code(), "not_found");
}

TEST(ServerEndpoints, InvalidMethodOrAddressFailsBeforeSending) {
  HttpServer srv(always(200, "{}"));
  Server server(srv.url());
  // This method contains a space and a line break, so written out as it is it would become a
  // request line and the start of another header. The call must refuse it.
  EXPECT_FALSE(server.call(bg(), "GET /x HTTP/1.1\r\nX:", "/api/me", nullptr, nullptr));
  // The constructor accepts any text; a bad address shows up as a failed result on the first call,
  // and not as offline, since no connection was tried.
  Server bad("no es una dirección");
  auto r = bad.me(bg());
  ASSERT_FALSE(r);
  EXPECT_FALSE(is(r.error(), ErrorKind::offline));
  // An empty list shows that the rejected method was stopped before anything was sent, not
  // answered with an error.
  EXPECT_TRUE(srv.requests().empty());
}

// ---------------------------------------------------------------------------------------------

TEST(ServerToken, OursComparesSchemeHostAndPortExactly) {
  // The path of the base plays no part: "/api/me" belongs to the service although it is not under
  // "/base".
  Server server("https://api.quorvane.test:8443/base/");
  struct Case {
    std::string url;
    bool ours;
  } cases[] = {
      {"https://api.quorvane.test:8443/api/me", true},
      {"HTTPS://api.quorvane.test:8443/x", true},
      {"http://api.quorvane.test:8443/x", false},
      {"https://api.quorvane.test/x", false},
      {"https://api.quorvane.test:443/x", false},
      {"https://files.quorvane.test:8443/x", false},
      {"no es una dirección", false},
  };
  for (const auto& c : cases) EXPECT_EQ(server.ours(c.url), c.ours) << c.url;
  // The port is compared as written: ":443" and no port mean the same to an https client, yet they
  // do not match here.
  EXPECT_FALSE(Server("https://x:443").ours("https://x/y"));
}

TEST(ServerToken, SentOnlyToTheServiceItself) {
  // Two servers on different ports, so that the address in each case decides which one gets the
  // request; reaches names the one whose record is checked.
  HttpServer api(always(200, "{}"));
  HttpServer other(always(200, "{}"));
  struct Case {
    std::string name, base, url, token;
    const HttpServer* reaches;
    bool carries;
  } cases[] = {
      {"base host", api.url(), api.url() + "/f", "tok", &api, true},
      {"other host", api.url(), "http://files.localhost:" + std::to_string(api.port()) + "/f", "tok", &api, false},
      {"other port", api.url(), other.url() + "/f", "tok", &other, false},
      {"other scheme", "https://127.0.0.1:" + std::to_string(api.port()), api.url() + "/f", "tok", &api, false},
      {"no token", api.url(), api.url() + "/f", "", &api, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(c.base);
    server.setToken(c.token);
    auto d = server.download(bg(), c.url, 0);
    ASSERT_TRUE(d) << d.error().message();
    // Both servers keep the requests of earlier cases, so the newest one for this path is the one
    // that belongs to this case.
    auto req = lastFor(*c.reaches, "/f");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->has("Authorization"), c.carries);
    if (c.carries) {
      EXPECT_EQ(req->header("Authorization"), "Bearer tok");
    }
  }
  // And through a call, as every endpoint sends it.
  Server server(api.url());
  server.setToken("tok");
  ASSERT_TRUE(server.ticket(bg()));
  EXPECT_EQ(lastFor(api, "/api/launcher/ticket")->header("Authorization"), "Bearer tok");
}

TEST(ServerToken, NotCarriedByARedirectToAnotherHostOrPort) {
  HttpServer other(always(200, "fin"));
  // The port is known once the server exists, but its handlers are set up before that. They hold a
  // reference and read the value when a request arrives, by which time it has been filled in.
  int apiPort = 0;
  HttpServer api([&](httplib::Server& s) {
    s.Get("/to-port",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other.url() + "/dest", 302); });
    s.Get("/to-host", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://files.localhost:" + std::to_string(apiPort) + "/dest", 302);
    });
    // A relative redirect stays on the same host and port, so this is the one case where the token
    // has to travel on.
    s.Get("/to-same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/dest", 307); });
    s.Get("/dest", [](const httplib::Request&, httplib::Response& res) { answer(res, 200, "fin"); });
  });
  apiPort = api.port();
  struct Case {
    std::string path;
    const HttpServer* reaches;
    bool carries;
  } cases[] = {{"/to-port", &other, false}, {"/to-host", &api, false}, {"/to-same", &api, true}};
  Server server(api.url());
  server.setToken("secreto");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto d = server.download(bg(), api.url() + c.path, 0);
    ASSERT_TRUE(d) << d.error().message();
    // The final status is that of "/dest", so download follows redirects by itself and the caller
    // does not see the 302 or 307.
    EXPECT_EQ((*d)->status(), 200);
    auto dest = lastFor(*c.reaches, "/dest");
    ASSERT_TRUE(dest);
    EXPECT_EQ(dest->has("Authorization"), c.carries);
  }
}

TEST(ServerDial, LocalhostSubdomainsReachTheLoopbackKeepingTheirName) {
  HttpServer srv(always(200, R"({"account":{"id":1}})"));
  // The name reaches the loopback, but the Host header must still carry "api.localhost" with its
  // port and not the numeric address. The token goes along because the host is the one in the
  // base.
  std::string host = "api.localhost:" + std::to_string(srv.port());
  Server server("http://" + host);
  server.setToken("tok");
  auto me = server.me(bg());
  ASSERT_TRUE(me) << me.error().message();
  auto req = srv.requests().back();
  EXPECT_EQ(req.header("Host"), host);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
}

TEST(ServerProxy, TakenFromTheEnvironmentInEitherCase) {
  // Both servers answer any path with 200, so the status cannot tell them apart; the number of
  // requests each has recorded does.
  HttpServer target(always(200, "directo"));
  HttpServer proxy(always(200, "por el proxy"));
  struct Case {
    // An http address takes its proxy from HTTP_PROXY in either case and ignores HTTPS_PROXY, and
    // a host listed in NO_PROXY is reached directly. Names under localhost get no exemption of
    // their own, as the first two rows show.
    std::vector<std::pair<const char*, std::string>> env;
    std::string host;
    bool proxied;
  } cases[] = {
      {{{"HTTP_PROXY", proxy.url()}}, "a.localhost", true},
      {{{"http_proxy", proxy.url()}}, "a.localhost", true},
      {{{"HTTPS_PROXY", proxy.url()}, {"https_proxy", proxy.url()}}, "a.localhost", false},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "b.localhost"}}, "b.localhost", false},
      {{{"HTTP_PROXY", proxy.url()}, {"no_proxy", "b.localhost"}}, "b.localhost", false},
      {{}, "a.localhost", false},
  };
  for (const auto& c : cases) {
    std::string url = "http://" + c.host + ":" + std::to_string(target.port()) + "/archivo";
    SCOPED_TRACE(url + (c.env.empty() ? "" : std::string(" with ") + c.env[0].first));
    // The servers are shared by all the cases, so the counts are taken first and compared as
    // differences.
    size_t viaProxy = proxy.requests().size(), direct = target.requests().size();
    // Set up before the client is built, so the result does not depend on whether the client reads
    // the variables when it is created or when it sends.
    ProxyEnvironment env;
    for (const auto& [n, v] : c.env) env.set(n, v);
    Server server("http://api.localhost:1");
    auto d = server.download(bg(), url, 0);
    ASSERT_TRUE(d) << d.error().message();
    if (c.proxied) {
      ASSERT_EQ(proxy.requests().size(), viaProxy + 1);
      // A proxy receives the full address as the request target, while a server reached directly
      // receives just the path, "/archivo".
      EXPECT_EQ(proxy.requests().back().target, url);
      EXPECT_EQ(target.requests().size(), direct);
    } else {
      EXPECT_EQ(proxy.requests().size(), viaProxy);
      ASSERT_EQ(target.requests().size(), direct + 1);
      EXPECT_EQ(target.requests().back().target, "/archivo");
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ServerDownload, SendsARangeOnlyWhenResuming) {
  // cpp-httplib answers ranges on its own; the status is not what this checks.
  HttpServer srv([](httplib::Server& s) {
    s.Get("/f", [](const httplib::Request&, httplib::Response& res) {
      // Set in mixed case here and read in lower case below, because header names do not depend on
      // case.
      res.set_header("X-Quorvane-Prueba", "si");
      answer(res, 200, std::string(2000, 'c'), "application/octet-stream");
    });
  });
  Server server(srv.url());
  struct Case {
    // Offset 0 must send no Range at all, not "bytes=0-". The last offset does not fit in 32 bits,
    // so it would come out wrong if it were narrowed on the way.
    int64_t offset;
    std::string range;
  } cases[] = {{0, ""}, {1000, "bytes=1000-"}, {5'000'000'000, "bytes=5000000000-"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto d = server.download(bg(), srv.url() + "/f", c.offset);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ((*d)->header("x-quorvane-prueba"), "si");
    auto req = srv.requests().back();
    EXPECT_EQ(req.has("Range"), !c.range.empty());
    EXPECT_EQ(req.header("Range"), c.range);
  }
}

TEST(ServerDownload, AsksForBothEndsOfAPartEvenFromTheStart) {
  HttpServer srv([](httplib::Server& s) {
    s.Get("/f", [](const httplib::Request&, httplib::Response& res) {
      answer(res, 200, std::string(2000, 'c'), "application/octet-stream");
    });
  });
  Server server(srv.url());
  struct Case {
    // Both ends are included, as in the Range header: 0 to 0 is one byte, and the last case asks
    // for 65,536 bytes starting beyond the 32-bit range. Unlike download, a start of 0 still sends
    // the header.
    int64_t first, last;
    std::string range;
  } cases[] = {
      {0, 0, "bytes=0-0"}, {0, 999, "bytes=0-999"}, {5'000'000'000, 5'000'065'535, "bytes=5000000000-5000065535"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto d = server.downloadRange(bg(), srv.url() + "/f", c.first, c.last);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(srv.requests().back().header("Range"), c.range);
  }
}

TEST(ServerDownload, ReturnsEveryStatusWithItsBody) {
  HttpServer srv([](httplib::Server& s) {
    s.Get("/gone", [](const httplib::Request&, httplib::Response& res) { answer(res, 403, "caducado", "text/plain"); });
  });
  Server server(srv.url());
  // A 403 is a successful result here: the transfer worked, and the caller has to look at the
  // status before using the body.
  auto d = server.download(bg(), srv.url() + "/gone", 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->status(), 403);
  EXPECT_EQ((*d)->statusLine(), "403 Forbidden");
  char buf[64];
  std::string body;
  for (;;) {
    auto n = (*d)->read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message();
    // A read of zero bytes marks the end of the body; a failure arrives as an error instead, so
    // the two cannot be confused.
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_EQ(body, "caducado");
}

// The body must reach the reader while the server is still sending it: the first bytes arrive
// before the server sends the rest, and a gigabyte file never has to fit in memory.
TEST(ServerDownload, StreamsALargeBodyInPieces) {
  constexpr size_t kSize = 64 * 1024 * 1024;
  constexpr size_t kGateAt = 4 * 1024 * 1024;
  // The pattern repeats every 251 bytes, which does not divide a power of two, so a block lost,
  // repeated or out of place shows as a mismatch. The byte at 1 MiB, for instance, is 149 and not
  // 0.
  auto byteAt = [](size_t i) { return static_cast<char>(i % 251); };
  // Shared between the thread that sends and the one that reads, hence atomic: the reader opens
  // the gate, and the sender records whether it was open in time.
  std::atomic<bool> gate{false}, gateOpenedInTime{false};
  HttpServer srv([&](httplib::Server& s) {
    s.Get("/grande", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/octet-stream",
                               [&, waited = false](size_t offset, size_t length, httplib::DataSink& sink) mutable {
                                 // The server holds back everything from 4 MiB on until the reader
                                 // has seen some bytes. It waits once and for 20 seconds at most,
                                 // so a client that collected the whole body first would make the
                                 // test fail instead of hanging it.
                                 if (offset >= kGateAt && !waited) {
                                   waited = true;
                                   auto until = std::chrono::steady_clock::now() + 20s;
                                   while (!gate && std::chrono::steady_clock::now() < until) {
                                     std::this_thread::sleep_for(1ms);
                                   }
                                   gateOpenedInTime = gate.load();
                                 }
                                 // Sends at most 1 MiB at a time, however much is asked for; the
                                 // provider is called again with the next offset for the rest.
                                 std::string piece(std::min<size_t>(length, 1 << 20), '\0');
                                 for (size_t i = 0; i < piece.size(); ++i) piece[i] = byteAt(offset + i);
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  });
  Server server(srv.url());
  auto d = server.download(bg(), srv.url() + "/grande", 0);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ((*d)->status(), 200);
  std::vector<char> buf(256 * 1024);
  size_t total = 0;
  bool mismatch = false;
  for (;;) {
    auto n = (*d)->read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().message();
    if (*n == 0) break;
    // The position in the file is total + i, since a read can return any number of bytes.
    // Comparing stops at the first difference, but reading goes on so that the total is still
    // checked.
    for (size_t i = 0; i < *n && !mismatch; ++i) mismatch = buf[i] != byteAt(total + i);
    total += *n;
    // Opened on the first bytes received, while the server may still be waiting for it.
    if (total > 0) gate = true;
  }
  EXPECT_FALSE(mismatch);
  EXPECT_EQ(total, kSize);
  EXPECT_TRUE(gateOpenedInTime) << "the first bytes only arrived once the server had sent the rest";
}

TEST(ServerDownload, TransportFailuresAreOfflineOrTheCallersCancellation) {
  // Refused.
  Server refused("http://127.0.0.1:" + std::to_string(closedPort()));
  auto r = refused.download(bg(), refused.base() + "/f", 0);
  // The server behind this port is gone, so the connection itself fails and no status exists to
  // return.
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::offline));

  // Cancelled while the body is arriving.
  HttpServer srv([&](httplib::Server& s) {
    s.Get("/lento", [&srv](const httplib::Request&, httplib::Response& res) {
      // Announces 1 MiB but sends 64 KiB; the second call then stalls, so the client is left
      // waiting for bytes that do not come.
      res.set_content_provider(1 << 20, "application/octet-stream",
                               [&srv](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset > 0) {
                                   srv.stall(30s);
                                   return false;
                                 }
                                 std::string piece(64 * 1024, 'x');
                                 return sink.write(piece.data(), piece.size());
                               });
    });
  });
  Server server(srv.url());
  Ctx ctx = bg();
  auto d = server.download(ctx, srv.url() + "/lento", 0);
  ASSERT_TRUE(d) << d.error().message();
  std::vector<char> buf(256 * 1024);
  size_t got = 0;
  // Takes exactly what the server sends before it stalls. The next read then has nothing to hand
  // over and must block, which is the state the cancellation has to interrupt.
  while (got < 64 * 1024) {
    auto n = (*d)->read(buf.data(), buf.size());
    ASSERT_TRUE(n && *n > 0);
    got += *n;
  }
  // The pause gives the read below time to block first. The thread joins when the test ends, and
  // its copy of ctx refers to the same context.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  auto n = (*d)->read(buf.data(), buf.size());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), ErrorKind::cancelled);

  // Already cancelled before it starts.
  auto again = server.download(ctx, srv.url() + "/lento", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::cancelled);
}

TEST(ServerDownload, HeadersThatNeverComeAreOffline) {
  HttpServer srv([&srv](httplib::Server& s) {
    s.Get("/mudo", [&srv](const httplib::Request&, httplib::Response& res) {
      // Stalls before the answer is written, so not even the status line goes out. The connection
      // is made, and the header limit of 300 ms is what ends the wait.
      srv.stall(30s);
      answer(res, 200, "tarde");
    });
  });
  ServerTimeouts t;
  t.header = 300ms;
  Server server(srv.url(), t);
  auto d = server.download(bg(), srv.url() + "/mudo", 0);
  ASSERT_FALSE(d);
  EXPECT_TRUE(is(d.error(), ErrorKind::offline)) << d.error().message();
}

// ---------------------------------------------------------------------------------------------

TEST(ServerFetch, OnlyStatus200Succeeds) {
  HttpServer srv([](httplib::Server& s) {
    s.Get(R"(/estado/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The path carries the status to answer with, so one route serves all the cases.
      int status = std::stoi(req.matches[1]);
      // A 304 has no body; cpp-httplib would send one anyway and spoil the connection.
      if (status == 304)
        res.status = status;
      else
        answer(res, status, "imagen", "image/png");
    });
  });
  Server server(srv.url());
  auto ok = server.fetch(bg(), srv.url() + "/estado/200");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "imagen");
  struct Case {
    // Even 206 and 304, which are not errors in HTTP, are failures for fetch, since neither brings
    // a whole picture.
    int status;
    std::string line;
  } cases[] = {{304, "304 Not Modified"},
               {206, "206 Partial Content"},
               {404, "404 Not Found"},
               {500, "500 Internal Server Error"}};
  for (const auto& c : cases) {
    std::string url = srv.url() + "/estado/" + std::to_string(c.status);
    auto r = server.fetch(bg(), url);
    ASSERT_FALSE(r) << url;
    // The message holds the address and the status line, and the body "imagen" does not appear in
    // it. The error is not a server answer either, so there is no service code to look for.
    EXPECT_EQ(r.error().message(), url + ": " + c.line);
    EXPECT_FALSE(is(r.error(), ErrorKind::server_answer));
  }
}

// A picture of exactly 16 MiB is whole; one byte more and the answer was cut, which is a failure
// and never a picture.
TEST(ServerFetch, AnAnswerLongerThanSixteenMebibytesFails) {
  constexpr size_t kLimit = 16 * 1024 * 1024;
  HttpServer srv([](httplib::Server& s) {
    s.Get(R"(/arte/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The size comes from the path, so the same route gives the picture at the limit and the
      // ones beyond it.
      answer(res, 200, std::string(std::stoul(req.matches[1]), 'a'), "image/png");
    });
  });
  Server server(srv.url());
  auto whole = server.fetch(bg(), srv.url() + "/arte/" + std::to_string(kLimit));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), kLimit);
  // One byte over checks the exact bound, and 100,000 over checks that the message states the
  // limit and not the size of the answer.
  for (size_t size : {kLimit + 1, kLimit + 100'000}) {
    std::string url = srv.url() + "/arte/" + std::to_string(size);
    auto cut = server.fetch(bg(), url);
    ASSERT_FALSE(cut) << size;
    EXPECT_EQ(cut.error().message(), url + ": respuesta de más de 16777216 bytes");
    EXPECT_FALSE(is(cut.error(), ErrorKind::offline));
  }
}

TEST(ServerFetch, EveryTransportFailureIsOffline) {
  Server refused("http://127.0.0.1:" + std::to_string(closedPort()));
  auto r = refused.fetch(bg(), refused.base() + "/arte");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrorKind::offline));

  HttpServer srv(always(200, "x"));
  Server server(srv.url());
  Ctx cancelled = bg();
  cancelled->cancel();
  // Unlike me and download, fetch reports a cancellation by the caller as offline too, so its
  // callers cannot tell the two apart by this kind.
  auto c = server.fetch(cancelled, srv.url() + "/arte");
  ASSERT_FALSE(c);
  EXPECT_TRUE(is(c.error(), ErrorKind::offline)) << c.error().message();
}

// ---------------------------------------------------------------------------------------------

TEST(ServerCancellation, CallsToldApartFromOffline) {
  HttpServer silent([&silent](httplib::Server& s) {
    s.Get(".*", [&silent](const httplib::Request&, httplib::Response& res) {
      // The server takes the request and then says nothing for up to 30 seconds. That is longer
      // than the limits set below, so the client is the one that ends each wait.
      silent.stall(30s);
      answer(res, 200, "{}");
    });
  });
  ServerTimeouts longCall;
  // Long enough not to expire before the event that each block using it waits for; if it did, the
  // failure would be offline and would hide a missing cancellation.
  longCall.call = 20s;
  ServerTimeouts shortCall;
  shortCall.call = 300ms;

  {
    SCOPED_TRACE("cancelled by the caller while waiting");
    Server server(silent.url(), longCall);
    Ctx ctx = bg();
    // The server is shared by the blocks, so the canceller waits for one request more than those
    // already recorded. The cancellation then falls while the server is holding the answer, not
    // before the call has been sent.
    size_t before = silent.requests().size();
    std::jthread canceller([&] {
      if (silent.waitForRequests(before + 1, 10s)) ctx->cancel();
    });
    auto r = server.me(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled) << r.error().message();
  }
  {
    SCOPED_TRACE("the call's own limit");
    Server server(silent.url(), shortCall);
    auto r = server.me(bg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::offline)) << r.error().message();
  }
  {
    SCOPED_TRACE("the caller's deadline");
    Server server(silent.url(), longCall);
    // A deadline carried by the context counts as offline and not as cancelled: running out of
    // time is treated as a failure of the network, whoever set the limit.
    auto r = server.me(bg()->withTimeout(300ms));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::offline)) << r.error().message();
  }
  {
    SCOPED_TRACE("the game-server states' own limit");
    ServerTimeouts t = longCall;
    // The general limit stays at 20 seconds, so a quick failure shows that servers obeys its own,
    // shorter one.
    t.servers = 300ms;
    Server server(silent.url(), t);
    auto r = server.servers(bg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::offline)) << r.error().message();
  }
  {
    SCOPED_TRACE("connection refused");
    Server server("http://127.0.0.1:" + std::to_string(closedPort()), longCall);
    auto r = server.me(bg());
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrorKind::offline)) << r.error().message();
    EXPECT_EQ(r.error().message(), "offline");
  }
  {
    SCOPED_TRACE("already cancelled");
    Server server(silent.url(), longCall);
    Ctx ctx = bg();
    // Cancelled before the call, which must report the cancellation and not the limits or the
    // state of the network.
    ctx->cancel();
    auto r = server.me(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  }
}

// ---------------------------------------------------------------------------------------------

TEST(ServerConnections, ReusedBetweenCallsAndSafeAcrossThreads) {
  HttpServer srv(always(200, R"({"ticket":"t"})"));
  Server server(srv.url());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(server.ticket(bg()));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The client's port identifies its connection: the same port in all three requests means that
  // one connection served them.
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_EQ(reqs[1].remotePort, reqs[2].remotePort);

  // Counted from six threads making 15 calls each, 90 in all, on one shared client, so the counter
  // has to be atomic. The threads count failures and the assertion is left to the main thread.
  std::atomic<int> failures{0};
  {
    // The threads join when the vector goes out of scope at the end of this block, so the count is
    // read after the last call has finished.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 15; ++i) {
          auto r = server.ticket(bg());
          if (!r || *r != "t") ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorvane
