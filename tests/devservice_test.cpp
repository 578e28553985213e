// The devservice driven through the launcher's own API client, as the launcher meets it.
#include "devservice.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/digest.h"
#include "generate.h"
#include "net/server.h"
#include "records/chunk_index.h"
#include "records/signature.h"
#include "sample.h"
#include "store.h"
#include "support/build_paths.h"
#include "support/game_folder.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// The service's error code of a failed call, "" for success or another kind of failure.
template <class T>
std::string codeOf(const Result<T>& r) {
  if (r) return "";
  // A failure that carries no service answer, such as a refused connection, gives "" just as a
  // success does. An expected "" therefore proves only that the service returned no error code,
  // and tests that need success also check the result itself.
  const Error* s = find(r.error(), ErrorKind::server_answer);
  return s ? s->code() : "";
}

// Holds whatever part of a download arrived. The status stays 0 when the call failed before any
// answer; when a read fails later, the status, the range header and the bytes received so far stay
// beside the error, so a fault test can compare a partial body with the true content.
struct Body {
  long status = 0;
  std::string contentRange;
  std::string bytes;
  std::optional<Error> error;  // a read that failed after the headers
};

// Takes the result of download() directly and never fails the test itself, because several callers
// expect an error status or a broken body. The body is read in pieces of up to 64 KiB until the
// end or the first failed read.
Body readAll(Result<std::unique_ptr<Download>> d) {
  Body out;
  if (!d) {
    out.error = d.error();
    return out;
  }
  out.status = (*d)->status();
  out.contentRange = (*d)->header("Content-Range");
  char buf[65536];
  for (;;) {
    auto n = (*d)->read(buf, sizeof buf);
    if (!n) {
      out.error = n.error();
      break;
    }
    // A read of zero bytes marks the end of the body; a broken connection comes as an error in the
    // branch above, so the two are never confused.
    if (*n == 0) break;
    out.bytes.append(buf, *n);
  }
  return out;
}

// The reference points into the manifest passed in, so that manifest must outlive it. Callers that
// pass a temporary, as bigFile does with manifestOf, copy the entry within the same expression.
const File& fileAt(const Manifest& m, const std::string& path) {
  for (const File& f : m.Files)
    if (f.Path == path) return f;
  // Static so that the reference stays valid after the return. ADD_FAILURE marks the test as
  // failed without ending it, and the caller goes on with an entry whose fields are empty.
  static File none;
  ADD_FAILURE() << "no " << path << " in the manifest";
  return none;
}

// Answers quietly where fileAt would record a failure, which is what a check that a path is absent
// needs.
bool listed(const Manifest& m, const std::string& path) {
  return std::any_of(m.Files.begin(), m.Files.end(), [&](const File& f) { return f.Path == path; });
}

// Each test gets a service of its own on a fresh copy of the sample data and talks to it in three
// ways: through the launcher's client, through the DevService object's own methods, and through
// raw requests. No state passes from one test to the next, so a test may ban, lock, publish or
// expire addresses freely.
class DevServiceTest : public ::testing::Test {
 protected:
  // On a copy of the sample data: what a new folder starts with has tests of its own (below).
  void SetUp() override {
    (void)testing::copySample(tmp / "datos");
    // SetUp starts the service but signs nobody in; a test that needs an account calls signIn or
    // bigFile first.
    startService();
  }

  // Also used to start again after svc.stop(), on the same data folder, so what the service had
  // saved is there. The client is replaced as well, so its token is gone and a test that continues
  // a session must set it again. Port 0 lets the system choose a free one; a test that needs old
  // file addresses to work passes the former port.
  void startService(const std::string& listen = "127.0.0.1:0") {
    ASSERT_TRUE(svc.start({.listen = listen, .dataDir = tmp / "datos", .filesHost = "files.localhost"}));
    // Every timeout is five seconds, so a service that hangs fails a test soon instead of blocking
    // the run.
    api = std::make_unique<Server>(svc.baseUrl(), ServerTimeouts{5s, 5s, 5s, 5s, 5s});
  }

  // Leaves the token in the shared client, so later calls act for this account, and a second
  // signIn replaces the first. The assertion ends only this helper: after a failed sign-in the
  // test carries on without a new token.
  void signIn(const char* email = devservice::kDemoEmail, const char* password = devservice::kDemoPassword) {
    auto s = api->login(ctx, email, password);
    ASSERT_TRUE(s) << s.error().message();
    api->setToken(s->token);
  }

  // On failure the test is marked as failed and an empty manifest is returned, so the caller
  // continues without touching a missing value.
  Manifest manifestOf(const std::string& game) {
    auto m = api->manifest(ctx, game);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : Manifest{};
  }

  // Nullopt means that the call failed or that the game is not in the list. Only the first counts
  // as a test failure here.
  std::optional<Game> gameIn(const std::string& id) {
    auto c = api->games(ctx);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return std::nullopt;
    for (const Game& g : c->games)
      if (g.ID == id) return g;
    return std::nullopt;
  }

  // The piedra.bin of bruma's release: 1 MiB, big enough to cut in the middle.
  File bigFile() {
    // Signs in as the demo account, which owns bruma. These requests enter the service's log, so
    // tests that count requests clear it after this call. The entry is returned by value because
    // the manifest is a temporary.
    signIn();
    return fileAt(manifestOf("bruma"), "datos/texturas/piedra.bin");
  }

  // A raw request, for what the launcher's client never sends.
  httplib::Result raw(const std::string& method, const std::string& path, const std::string& body = "",
                      httplib::Headers headers = {}) {
    httplib::Client c("127.0.0.1", svc.port());
    if (method == "GET") return c.Get(path, headers);
    if (method == "DELETE") return c.Delete(path, headers);
    // Any method other than GET and DELETE is sent as a POST with a JSON body.
    return c.Post(path, headers, body, "application/json");
  }

  // Declared before the service because members are destroyed in reverse order: the service goes
  // first, and the folder that holds its data after it.
  TempDir tmp;
  DevService svc;
  std::unique_ptr<Server> api;
  Ctx ctx = Context::background();
};

// --- sign-in and session

TEST_F(DevServiceTest, SignInAnswersTheServiceCodes) {
  // One sign-in attempt and the code it must answer. Expecting "" makes codeOf accept a success,
  // and the account checks in the loop then run on the result.
  struct Case {
    const char* email;
    const char* password;
    const char* code;  // "" = signed in
  };
  const Case cases[] = {
      {devservice::kDemoEmail, devservice::kDemoPassword, ""},
      {"  DEMO@Quorvane.test ", devservice::kDemoPassword, ""},  // trimmed, any letter case
      {devservice::kDemoEmail, "demo12345", "credentials"},
      {"nadie@quorvane.test", devservice::kDemoPassword, "credentials"},
      {devservice::kDemoEmail, "", "credentials"},
      {devservice::kBannedEmail, "mal", "credentials"},  // a wrong password tells nothing of the ban
      {devservice::kBannedEmail, devservice::kBannedPassword, "banned"},
  };
  for (const Case& c : cases) {
    auto s = api->login(ctx, c.email, c.password);
    EXPECT_EQ(codeOf(s), c.code) << c.email << " / " << c.password;
    if (s) {
      // The untidy spelling in the second case must lead to the same account, whose e-mail comes
      // back in its stored form rather than as typed.
      EXPECT_EQ(s->account.Email, devservice::kDemoEmail);
      EXPECT_EQ(s->account.Name, "Demo");
      EXPECT_EQ(s->token.size(), 64u);
    }
  }
}

TEST_F(DevServiceTest, FiveFailuresInARowLockTheEmailUntilUnlocked) {
  // Four failures stay one short of the lock. Together with the five below they would pass it, so
  // the success between them must set the count to zero for the later five to answer
  // "credentials".
  for (int i = 0; i < 4; ++i) EXPECT_EQ(codeOf(api->login(ctx, devservice::kSecondEmail, "x")), "credentials");
  // A success in between starts the count again.
  EXPECT_TRUE(api->login(ctx, devservice::kSecondEmail, devservice::kSecondPassword));
  // The fifth failure still answers "credentials"; the lock shows from the next attempt on, as
  // "too_many".
  for (int i = 0; i < 5; ++i) EXPECT_EQ(codeOf(api->login(ctx, devservice::kSecondEmail, "x")), "credentials");
  // Locked now, even with the right password; other e-mails are not.
  EXPECT_EQ(codeOf(api->login(ctx, devservice::kSecondEmail, devservice::kSecondPassword)), "too_many");
  // The lock belongs to the account's e-mail and not to its spelling: a leading space and a
  // capital letter do not get round it.
  EXPECT_EQ(codeOf(api->login(ctx, " Segunda@quorvane.test", devservice::kSecondPassword)), "too_many");
  EXPECT_TRUE(api->login(ctx, devservice::kDemoEmail, devservice::kDemoPassword));
  svc.unlockSignIn(devservice::kSecondEmail);
  EXPECT_TRUE(api->login(ctx, devservice::kSecondEmail, devservice::kSecondPassword));
}

// Runs the same five calls in three states: no token, a token the service never issued, and after
// signing out. Each call must answer "login" in all three, so a new account call belongs in the
// lambda.
TEST_F(DevServiceTest, EveryAccountCallNeedsALiveToken) {
  auto needsLogin = [&](const char* what) {
    EXPECT_EQ(codeOf(api->me(ctx)), "login") << what;
    EXPECT_EQ(codeOf(api->games(ctx)), "login") << what;
    EXPECT_EQ(codeOf(api->servers(ctx)), "login") << what;
    EXPECT_EQ(codeOf(api->manifest(ctx, "bruma")), "login") << what;
    EXPECT_EQ(codeOf(api->ticket(ctx)), "login") << what;
  };
  needsLogin("sin token");
  // Has the length of a real token, 64 characters, so the refusal comes from its being unknown and
  // not from its shape.
  api->setToken(std::string(64, 'a'));
  needsLogin("token inventado");

  signIn();
  auto me = api->me(ctx);
  ASSERT_TRUE(me);
  // me() wraps an optional in a Result, so a successful call can still carry no account. Both
  // layers are checked before the account is read.
  ASSERT_TRUE(me->has_value());
  EXPECT_EQ((*me)->Email, devservice::kDemoEmail);
  ASSERT_TRUE(api->logout(ctx));
  needsLogin("tras cerrar la sesión");
}

// Looks through the saved files as text: the digest of the live token must be in sessions.json,
// while the token itself must not, nor the demo password in accounts.json. The first check shows
// that the session was really saved, without which the second would prove nothing.
TEST_F(DevServiceTest, TokensAreStoredOnlyAsDigests) {
  signIn();
  const std::string sessions = readFile(svc.dataDir() / "sessions.json");
  EXPECT_NE(sessions.find(sha256Hex(api->token())), std::string::npos);
  EXPECT_EQ(sessions.find(api->token()), std::string::npos);
  EXPECT_EQ(readFile(svc.dataDir() / "accounts.json").find(devservice::kDemoPassword), std::string::npos);
}

TEST_F(DevServiceTest, ABanEndsTheSessionsOfTheAccount) {
  signIn();
  ASSERT_TRUE(svc.setBanned(devservice::kDemoEmail, true));
  // The token issued before the ban now answers "login", as an unknown one does. Only a sign-in
  // with the right password tells of the ban.
  EXPECT_EQ(codeOf(api->games(ctx)), "login");
  EXPECT_EQ(codeOf(api->login(ctx, devservice::kDemoEmail, devservice::kDemoPassword)), "banned");
  ASSERT_TRUE(svc.setBanned(devservice::kDemoEmail, false));
  // Signs in anew after the ban is lifted, because the test does not count on the ended session
  // coming back.
  signIn();
  EXPECT_TRUE(api->games(ctx));
  EXPECT_EQ(codeOf(svc.setBanned("nadie@quorvane.test", true)), "not_found");
}

// --- catalogue and servers

TEST_F(DevServiceTest, CatalogueHasTheSampleGamesInOrderWithOwnershipAndTheLauncher) {
  signIn();
  auto c = api->games(ctx);
  ASSERT_TRUE(c) << c.error().message();
  std::vector<std::string> ids;
  for (const Game& g : c->games) ids.push_back(g.ID);
  // The checks below pick games by position, so this order is what ties index 0 to tessaly, 1 to
  // bruma, 2 to orilla, 3 to vigia and 4 to ceniza. A game added in the middle of the samples
  // shifts them all.
  EXPECT_EQ(ids, (std::vector<std::string>{"tessaly", "bruma", "orilla", "vigia", "ceniza", "ambar"}));

  const Game& tessaly = c->games[0];
  EXPECT_TRUE(tessaly.Owned);
  EXPECT_EQ(tessaly.Server, "online");
  ASSERT_TRUE(tessaly.Rel);
  EXPECT_EQ(tessaly.Rel->Version, devservice::kFirstVersion);
  EXPECT_GT(tessaly.Rel->Size, 1'000'000);
  EXPECT_EQ(tessaly.Site, svc.baseUrl() + "/juegos/tessaly");
  EXPECT_EQ(tessaly.Art.at("cover"), svc.baseUrl() + "/shared/games/tessaly/cover.webp");

  const Game& bruma = c->games[1];
  EXPECT_TRUE(bruma.Owned);
  // An empty state means that the game needs no server, which is why bruma is missing from the map
  // of servers checked at the end.
  EXPECT_EQ(bruma.Server, "");
  EXPECT_EQ(c->games[2].Server, "maintenance");

  const Game& vigia = c->games[3];
  EXPECT_FALSE(vigia.Owned);
  EXPECT_FALSE(vigia.Price.empty());
  EXPECT_EQ(vigia.Store, svc.baseUrl() + "/es/tienda/vigia/");

  const Game& ceniza = c->games[4];
  // A game without a release is still listed, with its notes; asking for its manifest answers
  // "not_found", as the manifest tests check.
  EXPECT_FALSE(ceniza.Rel);
  EXPECT_FALSE(ceniza.Notes.empty());

  ASSERT_TRUE(c->launcher);
  EXPECT_EQ(c->launcher->Version, devservice::kSampleLauncherVersion);
  EXPECT_EQ(c->launcher->Required, "");

  auto servers = api->servers(ctx);
  ASSERT_TRUE(servers);
  EXPECT_EQ(*servers, (std::map<std::string, std::string>{{"orilla", "maintenance"}, {"tessaly", "online"}}));
}

// The second account owns vigia and not bruma, the reverse of the demo account. This shows that
// ownership is worked out for each account, and that a manifest is refused to a signed-in account
// that does not own the game.
TEST_F(DevServiceTest, OwnershipDependsOnTheAccount) {
  signIn(devservice::kSecondEmail, devservice::kSecondPassword);
  EXPECT_TRUE(gameIn("vigia")->Owned);
  EXPECT_FALSE(gameIn("bruma")->Owned);
  EXPECT_EQ(codeOf(api->manifest(ctx, "bruma")), "not_owned");
  EXPECT_TRUE(api->manifest(ctx, "vigia"));
}

TEST_F(DevServiceTest, KnobsChangeServersOwnershipAndPersistAcrossARestart) {
  ASSERT_TRUE(svc.setServerState("orilla", "online"));
  ASSERT_TRUE(svc.setServerState("tessaly", ""));  // needs no server any more
  ASSERT_TRUE(svc.setOwned(devservice::kDemoEmail, "vigia", true));
  ASSERT_TRUE(svc.setOwned(devservice::kDemoEmail, "bruma", false));
  // An unknown game or account is refused instead of being saved as a new entry.
  EXPECT_FALSE(svc.setServerState("nada", "online"));
  EXPECT_FALSE(svc.setOwned("nadie@quorvane.test", "bruma", true));
  signIn();
  // Kept here because startService below replaces the client that holds it.
  const std::string token = api->token();

  svc.stop();
  startService();
  api->setToken(token);  // sessions survive the restart too
  // The whole map is compared, so this proves two changes at once: orilla is now online, and
  // tessaly has left the map since its state became empty.
  EXPECT_EQ(*api->servers(ctx), (std::map<std::string, std::string>{{"orilla", "online"}}));
  EXPECT_TRUE(gameIn("vigia")->Owned);
  EXPECT_FALSE(gameIn("bruma")->Owned);
  EXPECT_EQ(codeOf(api->manifest(ctx, "bruma")), "not_owned");
}

// --- manifests

TEST_F(DevServiceTest, ManifestsAreSignedWithFileAddressesOnTheFilesHost) {
  signIn();
  for (const char* id : {"tessaly", "bruma", "orilla"}) {
    Manifest m = manifestOf(id);
    EXPECT_TRUE(checkSigned(m, id)) << id;
    EXPECT_EQ(m.Launch, devservice::sampleLaunch(id));
    for (const File& f : m.Files) {
      // Links have no content to download, so their address must be empty. Other entries are
      // addressed by digest, with the service's port, under the files host and not under the
      // address used for the API.
      if (f.Link.empty())
        EXPECT_TRUE(f.URL.starts_with("http://files.localhost:" + std::to_string(svc.port()) + "/files/" + f.SHA256))
            << f.URL;
      else
        EXPECT_EQ(f.URL, "");
    }
  }
  // The release has what an install must handle: folders, a program, a link, a shared content,
  // an empty file.
  Manifest m = manifestOf("bruma");
  // Masking with 0111 keeps the three execute bits, and all of them must be set, whatever the read
  // and write bits are.
  EXPECT_EQ(fileAt(m, "bin/bruma").Mode & 0111, 0111u);
  EXPECT_EQ(fileAt(m, "jugar").Link, "bin/bruma");
  // Two paths with one digest share one stored content, the case in which an install could fetch
  // the same bytes twice.
  EXPECT_EQ(fileAt(m, "datos/mapa.dat").SHA256, fileAt(m, "datos/mapa-copia.dat").SHA256);
  EXPECT_EQ(fileAt(m, "vacio.txt").Size, 0);
  // The default published variant drops this file, so its presence here is what gives the later
  // publishing test something to remove.
  EXPECT_TRUE(listed(m, "datos/antiguo.dat"));
}

TEST_F(DevServiceTest, ManifestRequestsWithBadIdsOrNoReleaseAreRefused) {
  signIn();
  struct Case {
    const char* id;
    const char* code;
  };
  // Separates the refusals: a well-formed id without a release, a game the account does not own,
  // and an id that breaks the rule. The last one has only lower-case letters and hyphens, as
  // "no-existe" does, so its 42 characters are what make it a bad id. The path with two dots must
  // not end up at bruma's manifest.
  for (const Case& c : {Case{"ceniza", "not_found"}, Case{"no-existe", "not_found"}, Case{"vigia", "not_owned"},
                        Case{"Bruma", "bad_id"}, Case{"x/../bruma", "not_found"},
                        Case{"un-id-demasiado-largo-para-la-regla-de-ids", "bad_id"}})
    EXPECT_EQ(codeOf(api->manifest(ctx, c.id)), c.code) << c.id;
  // Another platform has no release.
  auto other = raw("GET", "/api/launcher/games/bruma/linux", "", {{"Authorization", "Bearer " + api->token()}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
}

TEST_F(DevServiceTest, TheLaunchersOwnReleaseIsPublicAndSigned) {
  // Nobody has signed in at this point, so the success shows that this manifest needs no token.
  auto m = api->manifest(ctx, devservice::kLauncherId);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(checkSigned(*m, devservice::kLauncherId));
  EXPECT_EQ(m->Launch, devservice::kLauncherId);
  EXPECT_EQ(m->Version, devservice::kSampleLauncherVersion);
}

// --- release files

TEST_F(DevServiceTest, ReleaseFilesAnswerRangesThemselves) {
  // Starts with what a resuming download asks for: everything, a tail, the last byte alone, and
  // offsets at or past the end. The raw requests then cover ranges that the client cannot express.
  File f = bigFile();
  Body whole = readAll(api->download(ctx, f.URL, 0));
  EXPECT_EQ(whole.status, 200);
  EXPECT_FALSE(whole.error);
  EXPECT_EQ(whole.contentRange, "");
  EXPECT_EQ(sha256Hex(whole.bytes), f.SHA256);

  Body tail = readAll(api->download(ctx, f.URL, 1000));
  EXPECT_EQ(tail.status, 206);
  // The end of a range is inclusive, hence the size minus one: for 1048576 bytes, offset 1000
  // gives "bytes 1000-1048575/1048576".
  EXPECT_EQ(tail.contentRange, "bytes 1000-" + std::to_string(f.Size - 1) + "/" + std::to_string(f.Size));
  EXPECT_EQ(tail.bytes, whole.bytes.substr(1000));

  Body last = readAll(api->download(ctx, f.URL, f.Size - 1));
  EXPECT_EQ(last.status, 206);
  EXPECT_EQ(last.bytes, whole.bytes.substr(f.Size - 1));

  // An offset equal to the size is already past the last byte, so both values answer 416. The
  // header then carries only the size, which lets a client learn that it holds too much or already
  // has everything.
  for (int64_t past : {f.Size, f.Size + 5000}) {
    Body none = readAll(api->download(ctx, f.URL, past));
    EXPECT_EQ(none.status, 416) << past;
    EXPECT_EQ(none.contentRange, "bytes */" + std::to_string(f.Size)) << past;
  }

  // Ranges the launcher never sends but a client may.
  struct Case {
    const char* range;
    int status;
    const char* contentRange;
  };
  // The suffix form "-10" asks for the last ten bytes, 1048576 - 10 = 1048566 up to 1048575. An
  // end beyond the file is cut to its last byte. Two ranges at once are ignored here and the whole
  // file comes with 200, since this service is started without multipartRanges.
  const Case cases[] = {{"bytes=0-9", 206, "bytes 0-9/1048576"},
                        {"bytes=-10", 206, "bytes 1048566-1048575/1048576"},
                        {"bytes=1048570-2000000", 206, "bytes 1048570-1048575/1048576"},
                        {"bytes=0-1,5-6", 200, ""}};
  std::string path = f.URL.substr(f.URL.find("/files/"));
  for (const Case& c : cases) {
    auto r = raw("GET", path, "", {{"Range", c.range}});
    ASSERT_TRUE(r) << c.range;
    EXPECT_EQ(r->status, c.status) << c.range;
    EXPECT_EQ(r->get_header_value("Content-Range"), c.contentRange) << c.range;
  }
}

TEST_F(DevServiceTest, AnEmptyFileIsServedEmpty) {
  signIn();
  File f = fileAt(manifestOf("bruma"), "vacio.txt");
  // Offset 0 equals the size of this file, yet the answer must be a plain 200 and not the 416 that
  // a resume at the end of a larger file gets.
  Body b = readAll(api->download(ctx, f.URL, 0));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.bytes, "");
}

TEST_F(DevServiceTest, TheTokenStaysOnTheServicesOwnOrigin) {
  File f = bigFile();
  // Drops the sign-in and manifest requests made by bigFile, so that the log holds exactly the two
  // calls below and can be read by index.
  svc.clearRequests();
  ASSERT_TRUE(api->games(ctx));
  Body b = readAll(api->download(ctx, f.URL, 0));
  ASSERT_EQ(b.status, 200);
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/api/launcher/games");
  EXPECT_EQ(log[0].host, "127.0.0.1:" + std::to_string(svc.port()));
  // The client sends its token to the API's origin but must leave it out for the files host, even
  // though one process answers both names here.
  EXPECT_TRUE(log[0].authorization);
  EXPECT_EQ(log[1].path, "/files/" + f.SHA256);
  EXPECT_EQ(log[1].host, "files.localhost:" + std::to_string(svc.port()));
  EXPECT_FALSE(log[1].authorization);
}

TEST_F(DevServiceTest, ExpiredAddressesAnswer403AndAFreshManifestHasWorkingOnes) {
  File f = bigFile();
  // From here on, addresses handed out earlier are refused. Both a first download and a resumed
  // one must see 403, since an install can meet the expiry at either moment.
  svc.expireLinks();
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 403);
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 1000)).status, 403);
  File fresh = fileAt(manifestOf("bruma"), f.Path);
  EXPECT_NE(fresh.URL, f.URL);
  // Renewing addresses leaves the signature valid, so a client can take new ones from a fresh
  // manifest of the same release.
  EXPECT_TRUE(checkSigned(manifestOf("bruma"), "bruma"));  // addresses are not signed
  Body b = readAll(api->download(ctx, fresh.URL, 0));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(sha256Hex(b.bytes), f.SHA256);

  // The key survives a restart: addresses handed out before it still work after it.
  const int port = svc.port();
  svc.stop();
  // The port is part of every address handed out, so the service must return on the same one for
  // the old address to reach it. The new client has no token, and a download needs none.
  startService("127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(readAll(api->download(ctx, fresh.URL, 0)).status, 200);
}

TEST_F(DevServiceTest, AddressesWithoutKeyOrWithABadDigestAreRefused) {
  File f = bigFile();
  std::string base = "/files/" + f.SHA256;
  struct Case {
    std::string path;
    int status;
  };
  // Cases three to five borrow the valid query from a real address, so the key is right and only
  // the digest part is wrong. An unknown digest and an escaped path answer 404; a capital letter
  // makes the digest malformed and answers 400.
  const Case cases[] = {{base, 403},
                        {base + "?k=0", 403},
                        {"/files/" + std::string(64, 'a') + f.URL.substr(f.URL.find('?')), 404},
                        {"/files/..%2Faccounts.json" + f.URL.substr(f.URL.find('?')), 404},
                        {"/files/" + f.SHA256.substr(0, 63) + "A" + f.URL.substr(f.URL.find('?')), 400}};
  for (const Case& c : cases) {
    auto r = raw("GET", c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body.find("salt"), std::string::npos) << c.path;
  }
}

// Arms one fault, downloads, and checks the status, whether reading failed and which bytes came; a
// second download must then be whole again. The content is read before any fault is armed because
// the checks compare against it.
TEST_F(DevServiceTest, EachFileFaultFailsTheWayItSays) {
  File f = bigFile();
  std::string content = readAll(api->download(ctx, f.URL, 0)).bytes;
  ASSERT_EQ(sha256Hex(content), f.SHA256);

  struct Case {
    FileFault fault;
    int64_t offset;
    long status;
    // True when the status arrives as usual and the body then breaks. Faults that only spoil the
    // content or change the status let the read end normally, so the client cannot notice them
    // from the read alone.
    bool readFails;
    std::function<void(const std::string&)> check;
  };
  // For drop, what arrived must be a true prefix from the requested offset, otherwise resuming
  // would join wrong bytes. wrongBytes keeps the length, so only the digest shows it. ignoreRange
  // is asked for offset 1000 and answers 200 with everything, which a client must not append to
  // what it has.
  const Case cases[] = {
      {FileFault::drop, 0, 200, true,
       [&](const std::string& got) {
         EXPECT_LT(got.size(), content.size());
         EXPECT_EQ(got, content.substr(0, got.size()));
       }},
      {FileFault::drop, 4096, 206, true,
       [&](const std::string& got) {
         EXPECT_LT(got.size(), content.size() - 4096);
         EXPECT_EQ(got, content.substr(4096, got.size()));
       }},
      {FileFault::wrongBytes, 0, 200, false,
       [&](const std::string& got) {
         EXPECT_EQ(got.size(), content.size());
         EXPECT_NE(sha256Hex(got), f.SHA256);
       }},
      {FileFault::extraBytes, 0, 200, false,
       [&](const std::string& got) {
         EXPECT_GT(got.size(), content.size());
         EXPECT_EQ(got.substr(0, content.size()), content);
       }},
      {FileFault::status500, 0, 500, false, nullptr},
      {FileFault::status401, 0, 401, false, nullptr},
      {FileFault::ignoreRange, 1000, 200, false, [&](const std::string& got) { EXPECT_EQ(got, content); }},
      {FileFault::stall, 0, 200, true, [&](const std::string& got) { EXPECT_EQ(got, ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fileFaultName(c.fault));
    // The 300 ms is how long a stall lasts; it is well below the client's five-second timeouts, so
    // the stall case ends when the service breaks off.
    svc.failFiles(1, c.fault, 300ms);
    Body b = readAll(api->download(ctx, f.URL, c.offset));
    EXPECT_EQ(b.status, c.status);
    EXPECT_EQ(b.error.has_value(), c.readFails);
    if (c.check) c.check(b.bytes);
    // One request only: the next one is whole again.
    Body after = readAll(api->download(ctx, f.URL, 0));
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(sha256Hex(after.bytes), f.SHA256);
  }
}

TEST_F(DevServiceTest, FaultsCountRequestsAndAStallEndsWhenTheClientGivesUp) {
  File f = bigFile();
  // Armed for two requests: both answer 500 and the third is served, so faults are used up one
  // request at a time.
  svc.failFiles(2, FileFault::status500);
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 500);
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 500);
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 200);

  // The stall would last 60 s while the context ends after 500 ms. The error must be a
  // cancellation, and the 30 s limit below leaves room for a slow machine yet is still half the
  // stall, so passing means the client's deadline ended the wait.
  svc.failFiles(1, FileFault::stall, 60s);
  auto started = std::chrono::steady_clock::now();
  Body b = readAll(api->download(ctx->withTimeout(500ms), f.URL, 0));
  ASSERT_TRUE(b.error);
  EXPECT_TRUE(isCancellation(*b.error)) << b.error->message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// The same knob as failFiles, driven by JSON. An unknown kind is refused with 400, and DELETE
// clears what is still armed: three 500s are set and removed, and the next download succeeds.
TEST_F(DevServiceTest, FaultKnobOverHttp) {
  File f = bigFile();
  auto bad = raw("POST", "/dev/faults", R"({"kind":"teapot"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  auto ok = raw("POST", "/dev/faults", R"({"kind":"401","count":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 401);
  ASSERT_TRUE(raw("POST", "/dev/faults", R"({"kind":"500","count":3})"));
  ASSERT_TRUE(raw("DELETE", "/dev/faults"));
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 200);
}

// --- offline

TEST_F(DevServiceTest, OfflineRefusesConnectionsUntilOnlineAgain) {
  signIn();
  ASSERT_TRUE(api->games(ctx));
  // Going offline must look like an unreachable machine and not like an error answer, so the
  // client has to report ErrorKind::offline. The same client and token work again afterwards,
  // which needs the service to return on the same port.
  ASSERT_TRUE(svc.setOffline(true));
  auto g = api->games(ctx);
  ASSERT_FALSE(g);
  EXPECT_TRUE(is(g.error(), ErrorKind::offline)) << g.error().message();
  ASSERT_TRUE(svc.setOffline(false));
  EXPECT_TRUE(api->games(ctx));
}

TEST_F(DevServiceTest, TimedOfflineKnobComesBackOnItsOwn) {
  signIn();
  auto r = raw("POST", "/dev/offline", R"({"ms":1500})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  bool wentOffline = false, cameBack = false;
  // Success counts as coming back only after an offline error was seen, because the first calls
  // may still be answered before the service goes away. Polling every 50 ms gives many chances to
  // catch the 1500 ms gap.
  while (std::chrono::steady_clock::now() < deadline && !cameBack) {
    auto g = api->games(ctx);
    if (!g && is(g.error(), ErrorKind::offline)) wentOffline = true;
    if (g && wentOffline) cameBack = true;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(wentOffline);
  EXPECT_TRUE(cameBack);
  // Zero is refused rather than taken as offline without end or as no time at all.
  EXPECT_EQ(raw("POST", "/dev/offline", R"({"ms":0})")->status, 400);
}

// --- tickets

TEST_F(DevServiceTest, TicketsAreCheckedOnceForTheirAccount) {
  signIn(devservice::kSecondEmail, devservice::kSecondPassword);
  auto t = api->ticket(ctx);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->size(), 64u);
  auto other = api->ticket(ctx);
  ASSERT_TRUE(other);
  EXPECT_NE(*t, *other);

  // Checking uses the ticket up: the first check names the account and the second fails. The other
  // ticket goes through the HTTP knob below, which must follow the same rule with 200 and then
  // 404.
  auto account = svc.checkTicket(*t);
  ASSERT_TRUE(account);
  EXPECT_EQ(account->Email, devservice::kSecondEmail);
  EXPECT_FALSE(svc.checkTicket(*t));
  EXPECT_FALSE(svc.checkTicket("inventado"));

  auto first = raw("POST", "/dev/tickets/check", "{\"ticket\":\"" + *other + "\"}");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_NE(first->body.find(devservice::kSecondEmail), std::string::npos);
  auto again = raw("POST", "/dev/tickets/check", "{\"ticket\":\"" + *other + "\"}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 404);
}

// --- art

TEST_F(DevServiceTest, ArtIsServedForKnownNamesOnly) {
  auto cover = api->fetch(ctx, svc.baseUrl() + "/shared/games/tessaly/cover.webp");
  ASSERT_TRUE(cover) << cover.error().message();
  // A WebP file is a RIFF container: "RIFF" in bytes 0 to 3, a length in the next four, and "WEBP"
  // from byte 8. Checking both shows that real image data is served and not an error page.
  EXPECT_EQ(cover->substr(0, 4), "RIFF");
  EXPECT_EQ(cover->substr(8, 4), "WEBP");
  auto icon = api->fetch(ctx, svc.baseUrl() + "/shared/games/ceniza/icon.webp");
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->substr(8, 4), "WEBP");
  auto logo = api->fetch(ctx, svc.baseUrl() + "/shared/games/vigia/logo.svg");
  ASSERT_TRUE(logo);
  EXPECT_NE(logo->find("Vigía"), std::string::npos);
  EXPECT_TRUE(api->fetch(ctx, svc.baseUrl() + "/shared/games/bruma/mark.svg"));

  auto type = raw("GET", "/shared/games/bruma/logo.svg");
  ASSERT_TRUE(type);
  EXPECT_EQ(type->get_header_value("Content-Type"), "image/svg+xml");
  for (const char* path :
       {"/shared/games/tessaly/cover.png", "/shared/games/Tessaly/cover.webp", "/shared/games/nada/cover.webp",
        "/shared/games/..%2F..%2Faccounts.json/cover.webp", "/shared/games/tessaly/../../accounts.json"}) {
    // The paths cover a wrong extension, a capital letter, an unknown game and two ways of
    // climbing out of the art folder. All must answer 404, so none reaches a file in the data
    // folder.
    auto r = raw("GET", path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 404) << path;
  }
}

// --- publishing

TEST_F(DevServiceTest, APublishedVariantChangesSomeFilesAndDropsOthers) {
  signIn();
  Manifest before = manifestOf("bruma");
  // With no folder given, the service makes the new release itself as a variant of the sample: one
  // file dropped, one added, one changed and others kept. This gives update tests every kind of
  // change without preparing files.
  auto published = svc.publishGame("bruma", {.version = "1.1.0", .notes = "Arreglos."});
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_EQ(gameIn("bruma")->Rel->Version, "1.1.0");
  EXPECT_EQ(gameIn("bruma")->Rel->Notes, "Arreglos.");

  Manifest after = manifestOf("bruma");
  EXPECT_TRUE(checkSigned(after, "bruma"));
  EXPECT_EQ(after.Version, "1.1.0");
  EXPECT_FALSE(listed(after, "datos/antiguo.dat"));
  EXPECT_TRUE(listed(after, "datos/nuevo.dat"));
  EXPECT_NE(fileAt(after, "datos/texturas/piedra.bin").SHA256, fileAt(before, "datos/texturas/piedra.bin").SHA256);
  EXPECT_EQ(fileAt(after, "datos/mapa.dat").SHA256, fileAt(before, "datos/mapa.dat").SHA256);
  Body b = readAll(api->download(ctx, fileAt(after, "datos/nuevo.dat").URL, 0));
  EXPECT_EQ(sha256Hex(b.bytes), fileAt(after, "datos/nuevo.dat").SHA256);
  // The old release's contents stay downloadable for installs that are still running.
  Body old = readAll(api->download(ctx, fileAt(before, "datos/antiguo.dat").URL, 0));
  // Contents are kept after a newer release replaces theirs; otherwise an install that began with
  // the earlier manifest would fail midway.
  EXPECT_EQ(old.status, 200);
}

TEST_F(DevServiceTest, PublishingFromAFolder) {
  fs::path folder = tmp / "release";
  writeFile(folder / "juego.sh", "#!/bin/sh\necho hola\n");
  // The owner's execute bit marks the script as a program before it is named as the one to launch.
  fs::permissions(folder / "juego.sh", fs::perms::owner_all);
  writeFile(folder / "sub" / "datos.txt", "datos");
  // The target is relative to the link's own folder, and the manifest must carry it unchanged as a
  // link instead of a copy of the file behind it.
  fs::create_symlink("sub/datos.txt", folder / "enlace");
  auto m = svc.publishGame("orilla",
                           {.version = "2.0", .notes = "Desde una carpeta.", .folder = folder, .launch = "juego.sh"});
  ASSERT_TRUE(m) << m.error().message();

  signIn();
  Manifest got = manifestOf("orilla");
  EXPECT_TRUE(checkSigned(got, "orilla"));
  EXPECT_EQ(got.Launch, "juego.sh");
  EXPECT_EQ(fileAt(got, "enlace").Link, "sub/datos.txt");
  EXPECT_EQ(readAll(api->download(ctx, fileAt(got, "sub/datos.txt").URL, 0)).bytes, "datos");

  // A later publication without a program keeps the previous one.
  writeFile(folder / "sub" / "datos.txt", "otros datos");
  ASSERT_TRUE(svc.publishGame("orilla", {.version = "2.1", .folder = folder}));
  EXPECT_EQ(manifestOf("orilla").Launch, "juego.sh");
}

TEST_F(DevServiceTest, BadPublicationsAreRefusedAndChangeNothing) {
  fs::path folder = tmp / "release";
  writeFile(folder / "a.txt", "a");
  struct Case {
    std::string game;
    DevService::Publication p;
    const char* code;
  };
  // Each case has one fault: an empty version, a version with characters that are not allowed, a
  // folder that does not exist, a program that is not in the folder, an unknown game and a
  // malformed id. After all of them bruma must still be at its first version, so a refusal leaves
  // nothing half published.
  const Case cases[] = {
      {"bruma", {.version = ""}, "bad_request"},
      {"bruma", {.version = "1.0'; rm -rf /"}, "bad_request"},
      {"bruma", {.version = "3.0", .folder = tmp / "no-existe"}, "bad_request"},
      {"bruma", {.version = "3.0", .folder = folder, .launch = "falta.exe"}, "bad_request"},
      {"nada", {.version = "3.0"}, "not_found"},
      {"Bruma", {.version = "3.0"}, "bad_id"},
  };
  for (const Case& c : cases) {
    auto r = svc.publishGame(c.game, c.p);
    EXPECT_EQ(codeOf(r), c.code) << c.game << " " << c.p.version;
  }
  signIn();
  EXPECT_EQ(manifestOf("bruma").Version, devservice::kFirstVersion);
}

TEST_F(DevServiceTest, TheLaunchersReleaseCarriesItsFloor) {
  // Required is the lowest launcher version still accepted and travels with the catalogue, apart
  // from the newest version. Publishing again with an empty value removes the floor, as the last
  // check shows.
  auto m = svc.publishLauncher({.version = "1.4.0", .notes = "Nuevo.", .required = "1.3.5"});
  ASSERT_TRUE(m) << m.error().message();
  signIn();
  auto c = api->games(ctx);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->launcher);
  EXPECT_EQ(c->launcher->Version, "1.4.0");
  EXPECT_EQ(c->launcher->Required, "1.3.5");
  EXPECT_EQ(c->launcher->Notes, "Nuevo.");
  auto manifest = api->manifest(ctx, devservice::kLauncherId);
  ASSERT_TRUE(manifest);
  EXPECT_TRUE(checkSigned(*manifest, devservice::kLauncherId));
  EXPECT_EQ(manifest->Version, "1.4.0");

  // The same over HTTP.
  auto r = raw("POST", "/dev/launcher/publish", R"({"version":"1.5.0","required":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(api->games(ctx)->launcher->Required, "");
}

// --- the knobs' own rules

TEST_F(DevServiceTest, KnobsOverHttpAnswerClearErrors) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* code;
  };
  // Covers text that is not JSON, JSON of the wrong shape, a field of the wrong type, unknown
  // names, a relative folder and an unknown path. No case sends a token, so the knobs are reached
  // without signing in.
  const Case cases[] = {
      {"POST", "/dev/ownership", "{nada", 400, "bad_request"},
      {"POST", "/dev/ownership", "[1]", 400, "bad_request"},
      {"POST", "/dev/ownership", R"({"email":"demo@quorvane.test","game":"nada"})", 404, "not_found"},
      {"POST", "/dev/ownership", R"({"email":"demo@quorvane.test","game":"vigia","owned":"si"})", 400, "bad_request"},
      {"POST", "/dev/servers/Orilla", R"({"state":"online"})", 400, "bad_id"},
      {"POST", "/dev/games/nada/publish", R"({"version":"2.0"})", 404, "not_found"},
      {"POST", "/dev/games/bruma/publish", R"({"version":"2.0","folder":"relativa"})", 400, "bad_request"},
      {"POST", "/dev/ban", R"({"email":"nadie@quorvane.test"})", 404, "not_found"},
      {"POST", "/api/auth/login", "no es json", 400, "bad_request"},
      {"GET", "/api/no-existe", "", 404, "not_found"},
  };
  for (const Case& c : cases) {
    auto r = raw(c.method, c.path, c.body);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << " " << c.body;
    // Even a failed request must answer a JSON object with an "error" code, because clients choose
    // what to do by that code and not by the text.
    auto parsed = parseJson(r->body);
    ASSERT_TRUE(parsed) << r->body;
    EXPECT_EQ((*parsed)["error"], c.code) << c.path << " " << c.body;
  }
  auto ok = raw("POST", "/dev/servers/orilla", R"({"state":"online"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  ASSERT_TRUE(raw("POST", "/dev/ownership", R"({"email":"Demo@quorvane.test","game":"vigia","owned":true})"));
  ASSERT_TRUE(raw("POST", "/dev/ban", R"({"email":"segunda@quorvane.test","banned":true})"));
  signIn();
  EXPECT_EQ(api->servers(ctx)->at("orilla"), "online");
  EXPECT_TRUE(gameIn("vigia")->Owned);
  EXPECT_EQ(codeOf(api->login(ctx, devservice::kSecondEmail, devservice::kSecondPassword)), "banned");
}

TEST_F(DevServiceTest, KnobsRefuseAnotherHostName) {
  // Names a page elsewhere could point at 127.0.0.1 (DNS rebinding) are refused.
  for (const char* host : {"ataque.example:80", "127.ataque.example", "localhost.ataque.example", "10.0.0.1"}) {
    auto r = raw("GET", "/dev/requests", "", {{"Host", host}});
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 403) << host;
  }
  const std::string port = std::to_string(svc.port());
  for (std::string host :
       {"files.localhost:" + port, "127.0.0.1:" + port, "localhost:" + port, std::string("127.1.2.3")}) {
    auto fine = raw("GET", "/dev/requests", "", {{"Host", host}});
    ASSERT_TRUE(fine) << host;
    EXPECT_EQ(fine->status, 200) << host;
  }
  // The API itself answers under any name.
  auto api2 = raw("GET", "/api/me", "", {{"Host", "ataque.example"}});
  ASSERT_TRUE(api2);
  // 401 and not 403: the request got past the host check and was refused only for lack of a token.
  EXPECT_EQ(api2->status, 401);
}

TEST_F(DevServiceTest, TheRequestLogNeverHoldsTheToken) {
  signIn();
  ASSERT_TRUE(api->games(ctx));
  auto r = raw("GET", "/dev/requests");
  ASSERT_TRUE(r);
  // The log records that a request carried a token, as a plain true or false, and never the
  // token's text.
  EXPECT_EQ(r->body.find(api->token()), std::string::npos);
  EXPECT_NE(r->body.find(R"("path":"/api/launcher/games")"), std::string::npos);
  EXPECT_NE(r->body.find(R"("authorization":true)"), std::string::npos);
  ASSERT_TRUE(raw("DELETE", "/dev/requests"));
  // Nothing may be left, so the DELETE that clears the log does not leave a record of itself
  // either.
  EXPECT_TRUE(svc.requests().empty());
}

// --- the data folder

TEST(DevServiceData, AFolderWithOtherThingsIsRefusedUntouched) {
  TempDir tmp;
  writeFile(tmp / "otra" / "notas.txt", "mías");
  DevService svc;
  auto st = svc.start({.listen = "127.0.0.1:0", .dataDir = tmp / "otra"});
  ASSERT_FALSE(st);
  // The one entry is the file put there by the test. The start must fail before it writes
  // anything, since a wrong folder name could point at someone's own files.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "otra"), fs::directory_iterator()), 1);
}

TEST(DevServiceData, AnInterruptedFirstStartIsCompletedNextTime) {
  TempDir tmp;
  // What a first start leaves when it dies before it ends: no service.json yet.
  writeFile(tmp / "datos" / "accounts.json", "[");
  fs::create_directories(tmp / "datos" / "games");
  DevService svc;
  ASSERT_TRUE(svc.start({.listen = "127.0.0.1:0", .dataDir = tmp / "datos"}));
  Server api(svc.baseUrl());
  EXPECT_TRUE(api.login(Context::background(), devservice::kDemoEmail, devservice::kDemoPassword));
}

// Temporary files left in `dir` or below.
std::vector<std::string> leftovers(const fs::path& dir) {
  // Searches by the ".tmp-" prefix that marks a file still being written; an empty result means
  // each write was either moved into place or removed.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().starts_with(".tmp-")) found.push_back(entry.path().string());
  return found;
}

TEST(DevServiceData, ContentsAreStoredOnlyUnderTheirOwnDigest) {
  TempDir tmp;
  // Uses the store directly, without a running service, to reach importContent with digests that
  // publishing would not normally pass.
  devservice::Store store(tmp / "datos", defaultDevKey());
  ASSERT_TRUE(store.open());
  writeFile(tmp / "fuente", "contenido");
  const std::string own = sha256Hex("contenido"), other = sha256Hex("otro");
  struct Case {
    const char* name;
    std::string digest;
    bool stored;
  };
  const Case cases[] = {
      {"another content's digest", other, false},  // as when the file changed while publishing
      {"a malformed digest", "../service.json", false},
      {"its own digest", own, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes must match the digest they are filed under, because downloads are addressed by it.
    // The refused cases come first, so the later checks also show that they left no file and no
    // temporary one behind.
    EXPECT_EQ(store.importContent(tmp / "fuente", c.digest).has_value(), c.stored);
  }
  EXPECT_EQ(readFile(tmp / "datos" / "files" / own), "contenido");
  EXPECT_FALSE(fs::exists(tmp / "datos" / "files" / other));
  EXPECT_EQ(leftovers(tmp / "datos"), std::vector<std::string>{});
}

TEST(DevServiceData, AFileReplacedOrNotLeavesNoTemporaryFile) {
  TempDir tmp;
  ASSERT_TRUE(devservice::writeAtomic(tmp / "a" / "b.json", "uno"));  // the folder is made on the way
  ASSERT_TRUE(devservice::writeAtomic(tmp / "a" / "b.json", "dos"));
  EXPECT_EQ(readFile(tmp / "a" / "b.json"), "dos");
  writeFile(tmp / "a" / "carpeta" / "dentro", "x");
  // The folder holds a file, and the write must fail and still remove its temporary file.
  EXPECT_FALSE(devservice::writeAtomic(tmp / "a" / "carpeta", "tres"));  // a folder is never replaced
  EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
}

// The service and gen-release may replace the same file at the same moment.
TEST(DevServiceData, TwoWritersOfOneFileBothSucceedAndOneWholeContentStays) {
  TempDir tmp;
  const fs::path target = tmp / "games" / "bench.json";
  // Two contents of equal length but different letters: a file that mixes parts of both equals
  // neither one, so the comparison at the end would show it.
  const std::string contents[] = {std::string(100'000, 'a'), std::string(100'000, 'b')};
  std::atomic<int> failures{0};
  {
    // The threads join when the vector leaves this block, so the counter and the file are read
    // only after both writers have finished.
    std::vector<std::jthread> writers;
    for (const std::string& content : contents) {
      writers.emplace_back([&] {
        for (int i = 0; i < 50; ++i)
          if (!devservice::writeAtomic(target, content)) failures++;
      });
    }
  }
  EXPECT_EQ(failures, 0);
  const std::string last = readFile(target);
  EXPECT_TRUE(last == contents[0] || last == contents[1]) << last.size() << " bytes";
  EXPECT_EQ(leftovers(tmp.path()), std::vector<std::string>{});
}

// Password hashes and session digests stay private under a strict umask.
TEST(DevServiceData, ReplacedFilesFollowTheUmask) {
  TempDir tmp;
  // A new file starts from 0666 and loses the bits of the mask: 022 leaves 0644 and 077 leaves
  // 0600. The second round replaces the 0644 file of the first, so it also shows that the mode
  // comes from the current umask and not from the file replaced.
  for (auto [mask, mode] : {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back right after the write and before
    // any assertion can leave the test early.
    const mode_t before = ::umask(mask);
    const bool written = devservice::writeAtomic(tmp / "accounts.json", "[]").has_value();
    ::umask(before);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "accounts.json").c_str(), &st), 0);
    // Keeps the permission bits and drops the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(DevServiceData, ListenAddressesAreChecked) {
  TempDir tmp;
  // In order: no port, an empty port, one above 65535, an empty host, and a port with a letter in
  // it.
  for (const char* listen : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:99999", ":80", "127.0.0.1:8a"}) {
    DevService svc;
    EXPECT_FALSE(svc.start({.listen = listen, .dataDir = tmp / "datos"})) << listen;
  }
}

TEST(DevServiceData, KnobsAreRefusedToPeersOffTheLoopback) {
  // A peer off the loopback: this machine's own address on another interface.
  std::string address;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr && address.empty(); i = i->ifa_next) {
      // An interface may have no address at all, so the null check must come before the family is
      // read.
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      if (!std::string(text).starts_with("127.")) address = text;
    }
    freeifaddrs(list);
  }
  // A machine with only the loopback cannot play a peer from outside, so the test is skipped and
  // not failed.
  if (address.empty()) GTEST_SKIP() << "no address besides the loopback";
  TempDir tmp;
  DevService svc;
  ASSERT_TRUE(svc.start({.listen = "0.0.0.0:0", .dataDir = tmp / "datos"}));
  httplib::Client outside(address, svc.port());
  // Carries a Host name that the knobs accept, so the 403 below can come only from the address of
  // the peer.
  httplib::Headers host{{"Host", "127.0.0.1:" + std::to_string(svc.port())}};
  auto knob = outside.Post("/dev/ban", host, R"({"email":"demo@quorvane.test","banned":true})", "application/json");
  ASSERT_TRUE(knob);
  EXPECT_EQ(knob->status, 403);
  auto api = outside.Get("/api/me", host);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 401);  // the API itself answers everyone
  // The refused ban must have had no effect, so the demo account can still sign in.
  Server local(svc.baseUrl());
  EXPECT_TRUE(local.login(Context::background(), devservice::kDemoEmail, devservice::kDemoPassword));
}

// --- the program

const std::string kDevService = testing::binDir() + "/quorvane-devservice";

// Runs the real program with its output on a pipe, reads the first line as the service's address,
// signs in there, then sends SIGTERM and expects a normal exit. A caller that starts it with port
// 0 depends on that line to learn the port.
TEST(DevServiceProgram, PrintsItsAddressFirstAndEndsOnSigterm) {
  TempDir tmp;
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    std::string data = (tmp / "datos").string();
    execl(kDevService.c_str(), kDevService.c_str(), "--listen", "127.0.0.1:0", "--data", data.c_str(), nullptr);
    // Reached only when exec fails. _exit ends the child at once without running the exit handlers
    // and buffers it inherited from the test process.
    _exit(127);
  }
  // The parent must give up its copy of the writing end, or the pipe would never report its end if
  // the child died early.
  close(out[1]);
  std::string first;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (first.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time so that the deadline is looked at again even when the program
    // prints nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  bool printed = first.find('\n') != std::string::npos;
  EXPECT_TRUE(printed) << "no address within 60 s: " << first;
  if (printed) {
    std::string base = first.substr(0, first.find('\n'));
    EXPECT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
    // The printed port must be the one the system chose, not the 0 that was asked for.
    EXPECT_NE(base, "http://127.0.0.1:0");
    Server api(base);
    EXPECT_TRUE(api.login(Context::background(), devservice::kDemoEmail, devservice::kDemoPassword));
  }
  kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  // 300 rounds of 100 ms give the program 30 s to end. If it does not, it is killed and waited
  // for, so no process outlives the test.
  for (int i = 0; i < 300 && !ended; ++i) {
    ended = waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(100ms);
  }
  if (!ended) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  ASSERT_TRUE(ended) << "still running 30 s after SIGTERM";
  // Exit code 0 by its own return; a program that simply died of the signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(DevServiceProgram, GenReleaseFromTheCommandLine) {
  TempDir tmp;
  const std::string data = (tmp / "datos").string();
  auto run = testing::runProcess({kDevService, "gen-release", "--data", data, "--game", "carga", "--size", "100000",
                                  "--files", "30", "--seed", "7"},
                                 "", 60s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  devservice::ReleaseRecord r;
  ASSERT_TRUE(decodeJson(readFile(tmp / "datos" / "releases" / "carga.json"), r));
  EXPECT_TRUE(checkSigned(r.Man, "carga"));
  // The 30 files asked for and the program that each generated release adds.
  EXPECT_EQ(r.Man.Files.size(), 31u);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{kDevService, "gen-release", "--data", data, "--size", "diez"},
        std::vector<std::string>{kDevService, "gen-release", "--data"},
        std::vector<std::string>{kDevService, "--puerto", "1"}}) {
    auto usage = testing::runProcess(bad, "", 30s);
    // Wrong usage answers 2 with the usage text, whether a number is malformed, a value is missing
    // or an option is unknown. A well-formed command whose options are then refused, like the
    // capital letter in the game id below, answers 1.
    EXPECT_EQ(usage.exitCode, 2) << bad.back();
    EXPECT_NE(usage.err.find("uso:"), std::string::npos);
  }
  auto refused =
      testing::runProcess({kDevService, "gen-release", "--data", data, "--game", "Mal", "--size", "1"}, "", 30s);
  EXPECT_EQ(refused.exitCode, 1);
}

// --- gen-release

TEST(DevServiceGenerate, ADeterministicReleaseThatTheRunningServiceServes) {
  // The service is started before the release is generated in its data folder, so the test also
  // shows that a running service picks up what another writer puts there.
  TempDir tmp;
  DevService svc;
  ASSERT_TRUE(svc.start({.listen = "127.0.0.1:0", .dataDir = tmp / "datos"}));
  Ctx ctx = Context::background();
  Server api(svc.baseUrl());
  auto s = api.login(ctx, devservice::kDemoEmail, devservice::kDemoPassword);
  ASSERT_TRUE(s);
  api.setToken(s->token);

  // The size does not divide evenly: 250 files of 12000 bytes make 3000000, and 17 bytes remain.
  // The sum below, which leaves out the program, must still match exactly.
  devservice::GenerateOptions o{.dataDir = tmp / "datos", .game = "bench", .size = 3'000'017, .files = 250};
  auto first = devservice::generateRelease(o);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->reused);
  int64_t total = 0;
  for (const File& f : first->manifest.Files)
    if (f.Path != devservice::sampleLaunch("bench")) total += f.Size;
  EXPECT_EQ(total, o.size);
  EXPECT_EQ(first->manifest.Files.size(), 251u);
  // The last of the 250, numbered from 0. File 249 lies in folder 0002 and file 123 in 0001, as
  // with a hundred files to a folder.
  EXPECT_TRUE(listed(first->manifest, "datos/0002/archivo-000249.bin"));

  // The running service lists it for every account and serves its files.
  auto c = api.games(ctx);
  ASSERT_TRUE(c);
  auto bench = std::find_if(c->games.begin(), c->games.end(), [](const Game& g) { return g.ID == "bench"; });
  ASSERT_NE(bench, c->games.end());
  EXPECT_TRUE(bench->Owned);
  auto m = api.manifest(ctx, "bench");
  ASSERT_TRUE(m);
  EXPECT_TRUE(checkSigned(*m, "bench"));
  const File& one = fileAt(*m, "datos/0001/archivo-000123.bin");
  Body b = readAll(api.download(ctx, one.URL, 0));
  EXPECT_EQ(sha256Hex(b.bytes), one.SHA256);

  // The same options again keep it; the contents depend on the seed alone.
  auto again = devservice::generateRelease(o);
  ASSERT_TRUE(again);
  // Reuse spares writing a large release again when nothing in the options changed. A new seed
  // counts as a change, so the later call in the same folder with seed 2 must write other
  // contents.
  EXPECT_TRUE(again->reused);
  TempDir other;
  auto elsewhere =
      devservice::generateRelease({.dataDir = other / "datos", .game = "bench", .size = 3'000'017, .files = 250});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(fileAt(elsewhere->manifest, one.Path).SHA256, one.SHA256);
  o.seed = 2;
  auto reseeded = devservice::generateRelease(o);
  ASSERT_TRUE(reseeded);
  EXPECT_NE(fileAt(reseeded->manifest, one.Path).SHA256, one.SHA256);
}

TEST(DevServiceGenerate, BadOptionsAreRefused) {
  TempDir tmp;
  using O = devservice::GenerateOptions;
  // Each set of options has one fault: a capital letter in the id, the launcher's own id, a
  // negative size, no files, and a space in the version.
  for (const O& o : {O{.dataDir = tmp / "d", .game = "Bench", .size = 10, .files = 1},
                     O{.dataDir = tmp / "d", .game = "quorvane-launcher", .size = 10, .files = 1},
                     O{.dataDir = tmp / "d", .game = "bench", .size = -1, .files = 1},
                     O{.dataDir = tmp / "d", .game = "bench", .size = 10, .files = 0},
                     O{.dataDir = tmp / "d", .game = "bench", .size = 10, .files = 1, .version = "1 0"}})
    EXPECT_FALSE(devservice::generateRelease(o)) << o.game << " " << o.size << " " << o.files;
}

// --- the sample game program

TEST_F(DevServiceTest, TheSampleGameRecordsItsArgumentsAndRunsUntilToldToStop) {
  signIn();
  Manifest m = manifestOf("tessaly");
  fs::path game = tmp / "juego";
  for (const File& f : m.Files) {
    if (!f.Link.empty()) continue;
    Body b = readAll(api->download(ctx, f.URL, 0));
    ASSERT_EQ(sha256Hex(b.bytes), f.SHA256);
    writeFile(game / f.Path, b.bytes);
    // writeFile does not know the entry's mode, so without this the program could not be executed.
    fs::permissions(game / f.Path, static_cast<fs::perms>(f.Mode));
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child moves into the game folder first, because the record is expected there and must
    // name it as the working folder. Exit code 126 tells a failed chdir from a failed exec, which
    // gives 127.
    if (chdir(game.c_str()) != 0) _exit(126);
    std::string program = (game / m.Launch).string();
    execl(program.c_str(), program.c_str(), "--", "--desde-launcher", "--quorvane-ticket=abc", nullptr);
    _exit(127);
  }
  auto waitFor = [](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Asked once more after the loop, so a condition that comes true in the last wait still
    // counts. Any condition passed in must therefore stand being called again after it was true.
    return done();
  };
  ASSERT_TRUE(waitFor([&] { return fs::exists(game / "ejecucion.txt"); })) << "the game wrote no record";
  std::string record = readFile(game / "ejecucion.txt");
  EXPECT_NE(record.find("game=tessaly\n"), std::string::npos) << record;
  // The canonical path is compared because the temporary folder may be reached through a symbolic
  // link, while the program reports the resolved one.
  EXPECT_NE(record.find("cwd=" + fs::canonical(game).string() + "\n"), std::string::npos) << record;
  EXPECT_NE(record.find("arg=--\narg=--desde-launcher\narg=--quorvane-ticket=abc\n"), std::string::npos) << record;
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not ended.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the game ended on its own";
  writeFile(game / "detener", "");
  bool reaped = false;
  // Remembers a successful waitpid in `reaped`, since waitFor asks again after its loop and a
  // second waitpid for the same child would fail, turning a normal end into an apparent hang.
  bool ended = waitFor([&] { return reaped = reaped || waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) kill(pid, SIGKILL), waitpid(pid, &status, 0);
  EXPECT_TRUE(ended) << "the game kept running after detener";
}

// --- chunk indexes and the bytes of each answer

TEST_F(DevServiceTest, LargeContentsCarryAChunkIndexThatIsServedBesideThem) {
  // The comma operator signs in before the manifest is requested, which lets the manifest be
  // const.
  const Manifest m = (signIn(), manifestOf("bruma"));
  EXPECT_TRUE(checkSigned(m, "bruma"));  // the addresses are not signed
  for (const File& f : m.Files) {
    SCOPED_TRACE(f.Path);
    // An index is present from exactly 1 MiB upwards and absent below. piedra.bin, with 1048576
    // bytes, sits right on that limit.
    EXPECT_EQ(f.Chunks.has_value(), f.Size >= (1 << 20));
  }
  const File& big = fileAt(m, "datos/texturas/piedra.bin");
  ASSERT_TRUE(big.Chunks);
  EXPECT_EQ(*big.Chunks, svc.chunkIndexUrl(big.SHA256));
  EXPECT_EQ(big.Chunks->rfind(svc.filesBaseUrl() + "/files/" + big.SHA256 + ".chunks?k=", 0), 0u);
  Body index = readAll(api->download(ctx, *big.Chunks, 0));
  ASSERT_EQ(index.status, 200);
  auto decoded = chunks::decode(index.bytes, big.Size);
  ASSERT_TRUE(decoded) << decoded.error().message();
  auto expected = chunks::chunkFile(svc.dataDir() / "files" / big.SHA256, chunks::kReleaseRule);
  ASSERT_TRUE(expected);
  // Compares the served index with one computed here from the stored content under the same rule,
  // so an index that decodes well but describes other bytes fails.
  EXPECT_EQ(*decoded, *expected);
  // Ranges as for contents; an old address is refused as theirs are.
  Body tail = readAll(api->download(ctx, *big.Chunks, 10));
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.bytes, index.bytes.substr(10));
  svc.expireLinks();
  EXPECT_EQ(readAll(api->download(ctx, *big.Chunks, 0)).status, 403);

  // Turned off, manifests are as from a service without indexes, byte for byte.
  svc.serveChunkIndexes(false);
  auto text = raw("GET", "/api/launcher/games/bruma/windows", "", {{"Authorization", "Bearer " + api->token()}});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->body.find("chunks"), std::string::npos);
  Manifest plain;
  ASSERT_TRUE(decodeJson(text->body, plain));
  Manifest fresh = manifestOf("bruma");
  for (File& f : fresh.Files) f.Chunks.reset();
  EXPECT_EQ(plain, fresh);
  // Encoding the decoded manifest again must give the very text that was sent, so no field, not
  // even an empty one, is lost on the way through the record.
  EXPECT_EQ(encodeJson(plain), text->body);
  auto on = raw("POST", "/dev/chunks", R"({"serve":true})");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200);
  EXPECT_TRUE(fileAt(manifestOf("bruma"), big.Path).Chunks.has_value());
}

TEST_F(DevServiceTest, ChunkIndexFaultsAreCountedApartFromFileFaults) {
  File f = bigFile();
  ASSERT_TRUE(f.Chunks);
  const std::string index = readAll(api->download(ctx, *f.Chunks, 0)).bytes;
  svc.failFiles(1, FileFault::status500);
  // Both faults are armed before any request. The index request must use up only its own; the
  // file's 500 is still waiting when the content is asked for at the end.
  svc.failChunkIndexes(1, FileFault::wrongBytes);
  Body spoilt = readAll(api->download(ctx, *f.Chunks, 0));
  EXPECT_EQ(spoilt.bytes.size(), index.size());
  EXPECT_FALSE(chunks::decode(spoilt.bytes, f.Size));
  EXPECT_EQ(readAll(api->download(ctx, *f.Chunks, 0)).bytes, index);
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 500);

  auto missing = raw("POST", "/dev/faults", R"({"kind":"404","target":"chunks"})");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 200);
  // With the 404 aimed at indexes, the content comes whole and the fault stays armed for the index
  // request that follows.
  EXPECT_EQ(readAll(api->download(ctx, f.URL, 0)).status, 200);
  EXPECT_EQ(readAll(api->download(ctx, *f.Chunks, 0)).status, 404);
  auto bad = raw("POST", "/dev/faults", R"({"kind":"404","target":"everything"})");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(DevServiceTest, TheRequestLogCountsTheBodyBytesOfEachAnswer) {
  File f = bigFile();
  svc.clearRequests();
  ASSERT_EQ(readAll(api->download(ctx, f.URL, 0)).bytes.size(), static_cast<size_t>(f.Size));
  ASSERT_EQ(readAll(api->download(ctx, f.URL, 1000)).bytes.size(), static_cast<size_t>(f.Size - 1000));
  svc.failFiles(1, FileFault::drop);
  // The log must count what actually went out, so the expected figure for the broken answer is the
  // number of bytes that the client received and not the file's size.
  const size_t dropped = readAll(api->download(ctx, f.URL, 0)).bytes.size();
  auto notFound = raw("GET", "/files/" + std::string(64, 'a') + "?k=x");
  ASSERT_TRUE(notFound);
  auto log = svc.requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].bytes, f.Size);
  EXPECT_EQ(log[1].bytes, f.Size - 1000);
  EXPECT_EQ(log[2].bytes, static_cast<int64_t>(dropped));
  EXPECT_EQ(log[3].bytes, static_cast<int64_t>(notFound->body.size()));
  EXPECT_GT(log[3].bytes, 0);
  auto r = raw("GET", "/dev/requests");
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("bytes":)" + std::to_string(f.Size) + "}"), std::string::npos) << r->body;
}

// zsync asks for many ranges at once; a service started to answer them sends each part.
TEST(DevServiceRanges, SeveralRangesAreOneMultipartAnswerWhenAsked) {
  TempDir tmp;
  (void)testing::copySample(tmp / "datos");
  DevService svc;
  ASSERT_TRUE(svc.start({.listen = "127.0.0.1:0", .dataDir = tmp / "datos", .multipartRanges = true}));
  Ctx ctx = Context::background();
  Server api(svc.baseUrl());
  auto s = api.login(ctx, devservice::kDemoEmail, devservice::kDemoPassword);
  ASSERT_TRUE(s);
  api.setToken(s->token);
  auto m = api.manifest(ctx, "bruma");
  ASSERT_TRUE(m);
  const File& f = fileAt(*m, "datos/texturas/piedra.bin");
  const std::string content = readAll(api.download(ctx, f.URL, 0)).bytes;
  const std::string path = f.URL.substr(f.URL.find("/files/"));
  httplib::Client c("127.0.0.1", svc.port());

  // Mixes a space after a comma, a suffix range and one that lies past the end. The last has
  // nothing to send and is left out, so three parts are expected and the answer is still 206.
  auto r = c.Get(path, {{"Range", "bytes=0-9, 1000-1099,-5,2000000-2000010"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  const std::string type = r->get_header_value("Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  std::string want;
  // Builds the expected body by hand: for a size of 1048576, the suffix "-5" becomes start 1048571
  // and end 1048575. Each part opens with its own boundary and headers, and the whole is compared
  // byte for byte, so the line breaks matter too.
  for (auto [start, length] : {std::pair<int64_t, int64_t>{0, 10}, {1000, 100}, {f.Size - 5, 5}}) {
    want += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes " +
            std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(f.Size) +
            "\r\n\r\n" + content.substr(start, length);
  }
  want += "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(r->body, want);
  EXPECT_EQ(svc.requests().back().bytes, static_cast<int64_t>(want.size()));

  // When none of the ranges touches the file the answer is 416, as for a single range past the
  // end. One range alone gives an ordinary 206 without parts, even with multipart answers turned
  // on.
  auto none = c.Get(path, {{"Range", "bytes=2000000-2000010,3000000-"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->get_header_value("Content-Range"), "bytes */" + std::to_string(f.Size));
  auto one = c.Get(path, {{"Range", "bytes=5-9"}});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 206);
  EXPECT_EQ(one->body, content.substr(5, 5));
}

// A later version as an update brings it: edited files keep most of their bytes, a renamed one
// all of them, the rest are the same contents.
TEST(DevServiceGenerate, AnEditedVersionChangesOnlyWhatItSays) {
  TempDir tmp;
  devservice::GenerateOptions o{.dataDir = tmp / "datos", .game = "bench", .size = 8 << 20, .files = 4};
  auto first = devservice::generateRelease(o);
  ASSERT_TRUE(first) << first.error().message();
  o.version = "1.1.0";
  o.edited = 2;
  o.removeBlock = true;
  o.renamed = 1;
  auto second = devservice::generateRelease(o);
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->manifest.Files.size(), first->manifest.Files.size());
  std::map<std::string, File> before;
  for (const File& f : first->manifest.Files) before[f.Path] = f;
  auto content = [&](const File& f) { return readFile(tmp / "datos" / "files" / f.SHA256); };
  int edited = 0, renamed = 0, same = 0;
  for (const File& after : second->manifest.Files) {
    SCOPED_TRACE(after.Path);
    if (after.Path == devservice::sampleLaunch("bench")) continue;
    std::string oldPath = after.Path;
    // Undoes the new name to find the old entry: the ten letters of "renombrado" are replaced by
    // "archivo". The new path must not have been in the first release.
    if (auto at = oldPath.find("renombrado"); at != std::string::npos) {
      oldPath.replace(at, 10, "archivo");
      ++renamed;
      EXPECT_FALSE(listed(first->manifest, after.Path));
    }
    ASSERT_TRUE(before.contains(oldPath));
    const File& old = before[oldPath];
    if (after.SHA256 == old.SHA256) {
      // Adds 1 only when the path is unchanged too; a renamed file has the same digest but was
      // counted above.
      same += oldPath == after.Path;
      continue;
    }
    ASSERT_EQ(oldPath, after.Path) << "a renamed file keeps its content";
    ++edited;
    const std::string was = content(old), now = content(after);
    // The three places where an edited file differs. For a file of 2 MiB they are 524288, 1048576
    // and 1572864.
    const size_t size = was.size(), quarter = size / 4, middle = size / 2, late = size / 4 * 3;
    ASSERT_EQ(now.size(), size);  // 4 KiB in, 4 KiB out
    EXPECT_EQ(now.substr(0, quarter), was.substr(0, quarter));
    // The first edit overwrites within 64 KiB from the quarter, and the stretch after it up to the
    // middle must match at the same offsets.
    EXPECT_NE(now.substr(quarter, 65536), was.substr(quarter, 65536));
    EXPECT_EQ(now.substr(quarter + 65536, middle - quarter - 65536),
              was.substr(quarter + 65536, middle - quarter - 65536));
    // The second edit inserts 4 KiB at the middle, so the old bytes from there to three quarters
    // are found 4096 further on.
    EXPECT_EQ(now.substr(middle + 4096, late - middle), was.substr(middle, late - middle));
    // The third edit removes 4 KiB of the old bytes at three quarters, which cancels the shift:
    // from 4096 past that place both versions agree again at equal offsets.
    EXPECT_EQ(now.substr(late + 4096), was.substr(late + 4096));
    EXPECT_TRUE(fs::exists(tmp / "datos" / "files" / (after.SHA256 + ".chunks")));
  }
  EXPECT_EQ(edited, 2);
  EXPECT_EQ(renamed, 1);
  EXPECT_EQ(same, 1);
  // Two edited files and one renamed would need three files, but there are only two, so the
  // options are refused.
  EXPECT_FALSE(devservice::generateRelease(
      {.dataDir = tmp / "datos", .game = "bench", .size = 10, .files = 2, .edited = 2, .renamed = 1}));
}

}  // namespace
}  // namespace quorvane
