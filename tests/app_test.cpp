// The application object against a small service on loopback: the session, the library view, the
// game-server watch, folders and web links.
#include "app/app.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <limits>
#include <thread>

#include "app/speed_limit.h"
#include "app/ticker.h"
#include "base/fd.h"
#include "platform/platform.h"
#include "support/captured_stderr.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"

namespace quorvane {

// Reaches the check of one game's server, which nothing in the launcher calls yet.
struct ServerCheckProbe {
  static Status serverUp(App& app, const Game& game) { return app.serverUp(game); }
};

namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::holdsAccount;
using testing::RecordingShell;
using testing::TempDir;
namespace fs = std::filesystem;

// A service with one account (ana@example.com / "secreto") whose answers the test can change.
class FakeService {
 public:
  [[nodiscard]] std::string base() const { return http_.url(); }

  template <class F>
  auto locked(F f) {
    std::lock_guard lock(mu_);
    return f();
  }

  std::mutex mu_;
  std::string validToken = "tok-1";
  std::string lastLoginEmail;
  std::string logoutAuth = "(none)";
  int meCalls = 0;
  // When not 0, every account request is answered with this status and body.
  int meStatus = 0;
  std::string meBody;
  int serversCalls = 0;
  // Requests for the game-server states answered; the next one is held until the service ends.
  int serversAnswered = std::numeric_limits<int>::max();
  int gamesStatus = 200;
  std::string gamesBody = R"({"games":[],"launcher":null})";
  std::string serversBody = R"({"servers":{}})";

 private:
  void routes(httplib::Server& s) {
    s.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
      Json body = Json::parse(req.body);
      std::lock_guard lock(mu_);
      lastLoginEmail = body.value("email", "");
      if (lastLoginEmail == "ana@example.com" && body.value("password", "") == "secreto") {
        res.set_content(R"({"account":{"id":7,"name":"Ana","email":"ana@example.com","role":1},"token":"tok-1"})",
                        "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"error":"credentials"})", "application/json");
      }
    });
    s.Get("/api/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++meCalls;
      if (meStatus != 0) {
        res.status = meStatus;
        res.set_content(meBody, meBody.starts_with("<") ? "text/html" : "application/json");
      } else if (req.get_header_value("Authorization") == "Bearer " + validToken) {
        res.set_content(R"({"account":{"id":7,"name":"Ana","email":"ana@example.com","role":1}})", "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"error":"login"})", "application/json");
      }
    });
    s.Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      logoutAuth = req.get_header_value("Authorization");
    });
    s.Get("/api/launcher/games", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = gamesStatus;
      res.set_content(gamesBody, "application/json");
    });
    s.Get("/api/launcher/servers", [this](const httplib::Request&, httplib::Response& res) {
      bool hold = false;
      {
        std::lock_guard lock(mu_);
        hold = ++serversCalls > serversAnswered;
        res.set_content(serversBody, "application/json");
      }
      if (hold) http_.stall(30s);
    });
  }

  // Last, so that the answers above exist before the first request and outlive the last one.
  testing::HttpServer http_{[this](httplib::Server& s) { routes(s); }};
};

// An address where nothing listens: every call there is refused at once, so "offline".
std::string deadAddress() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Bound but never listening: once closed, the port is free again and refuses connections.
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    env_.set("APPDATA", (home_ / "roaming").string());
    env_.set("LOCALAPPDATA", (home_ / "local").string());
    env_.set("XDG_DATA_HOME", (home_ / "data").string());
  }

  App& makeApp(const std::string& base, AppOptions timings = {}) {
    server_ = std::make_shared<Server>(base);
    app_ = std::make_unique<App>(server_, loadSettings(), credentials_, "", timings);
    app_->attach(Context::background(), &shell_);
    return *app_;
  }

  std::string storedToken() { return loadToken(credentials_); }
  void storeToken(const std::string& token) {
    ASSERT_TRUE(credentials_.write(kCredentialService, kCredentialAccount, token));
  }

  TempDir home_;
  testing::ScopedEnv env_;
  FakeService service_;
  MemoryCredentialStore credentials_;
  RecordingShell shell_;
  std::shared_ptr<Server> server_;
  std::unique_ptr<App> app_;
};

TEST_F(AppTest, StartWithoutTokenAnswersTheStoredEmailAndNoAccount) {
  Settings s;
  s.Email = "ana@example.com";
  ASSERT_TRUE(saveSettings(s));
  Session session = makeApp(service_.base() + "//").Start();
  EXPECT_FALSE(session.Acct);
  EXPECT_FALSE(session.Offline);
  EXPECT_EQ(session.Email, "ana@example.com");
  EXPECT_EQ(session.Platform, "windows");
  EXPECT_EQ(session.Server, service_.base());
  EXPECT_EQ(service_.locked([&] { return service_.meCalls; }), 0);
}

TEST_F(AppTest, StartWithARejectedTokenDeletesIt) {
  storeToken("stale");
  App& app = makeApp(service_.base());
  EXPECT_FALSE(app.Start().Acct);
  EXPECT_EQ(storedToken(), "");
  EXPECT_EQ(server_->token(), "");
  // The next start has no token and asks the service nothing.
  EXPECT_FALSE(app.Start().Acct);
  EXPECT_EQ(service_.locked([&] { return service_.meCalls; }), 1);
}

TEST_F(AppTest, StartWithAValidTokenSignsInAndRemembersTheAccount) {
  storeToken("tok-1");
  Session session = makeApp(service_.base()).Start();
  ASSERT_TRUE(session.Acct);
  EXPECT_EQ(session.Acct->Name, "Ana");
  EXPECT_FALSE(session.Offline);
  Settings saved = loadSettings();
  EXPECT_EQ(saved.Email, "ana@example.com");
  ASSERT_TRUE(saved.Acct);
  EXPECT_EQ(saved.Acct->ID, 7);
}

TEST_F(AppTest, StartOfflineUsesTheStoredAccountAndKeepsTheToken) {
  for (bool withAccount : {true, false}) {
    SCOPED_TRACE(withAccount);
    Settings s;
    s.Email = "ana@example.com";
    if (withAccount) s.Acct = Account{7, "Ana", "ana@example.com", 1};
    ASSERT_TRUE(saveSettings(s));
    storeToken("tok-1");
    App& app = makeApp(deadAddress());
    Session session = app.Start();
    EXPECT_TRUE(session.Offline);
    EXPECT_EQ(session.Acct.has_value(), withAccount);
    EXPECT_EQ(holdsAccount(app), withAccount);
    EXPECT_EQ(storedToken(), "tok-1");
    EXPECT_EQ(server_->token(), "tok-1");
  }
}

// Only the service's word that the token is no longer valid ends the stored session; a failing
// service or a captive portal's page starts offline on the stored account, as no connection does.
TEST_F(AppTest, StartEndsTheStoredSessionOnlyWhenTheServiceRefusesTheToken) {
  struct Case {
    int status;
    std::string body;
    bool ends;
  };
  const Case cases[] = {
      {401, R"({"error":"login"})", true},         {401, "", true},
      {200, R"({"account":null})", true},          {200, "{}", true},
      {500, R"({"error":"server"})", false},       {503, "<html>mantenimiento</html>", false},
      {200, "<html>portal cautivo</html>", false}, {302, "", false},
      {403, R"({"error":"forbidden"})", false},    {429, R"({"error":"too_many"})", false},
  };
  Settings s;
  s.Email = "ana@example.com";
  s.Acct = Account{7, "Ana", "ana@example.com", 1};
  ASSERT_TRUE(saveSettings(s));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    service_.locked([&] {
      service_.meStatus = c.status;
      service_.meBody = c.body;
    });
    storeToken("tok-1");
    App& app = makeApp(service_.base());
    Session session = app.Start();
    EXPECT_EQ(session.Offline, !c.ends);
    EXPECT_EQ(session.Acct.has_value(), !c.ends);
    EXPECT_EQ(holdsAccount(app), !c.ends);
    EXPECT_EQ(storedToken(), c.ends ? "" : "tok-1");
    EXPECT_EQ(server_->token(), c.ends ? "" : "tok-1");
    // The stored account stays for the next start either way.
    EXPECT_TRUE(loadSettings().Acct);
  }
}

TEST_F(AppTest, LoginTrimsTheEmailAndStoresTheToken) {
  App& app = makeApp(service_.base());
  auto account = app.Login("  ana@example.com \t", "secreto");
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(service_.locked([&] { return service_.lastLoginEmail; }), "ana@example.com");
  EXPECT_EQ(storedToken(), "tok-1");
  EXPECT_EQ(server_->token(), "tok-1");
  EXPECT_EQ(loadSettings().Email, "ana@example.com");
}

TEST_F(AppTest, LoginWithAWrongPasswordFailsWithTheServiceCodeAndChangesNothing) {
  App& app = makeApp(service_.base());
  auto account = app.Login("ana@example.com", "otra");
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(), "credentials");
  EXPECT_EQ(App::errorCode(account.error()), "credentials");
  EXPECT_EQ(storedToken(), "");
  EXPECT_FALSE(holdsAccount(app));
  EXPECT_FALSE(std::filesystem::exists(configDir() / kSettingsFile));
}

TEST_F(AppTest, LoginHoldsForThisRunWhenTheCredentialStoreRefuses) {
  credentials_.setUnavailable(true);
  App& app = makeApp(service_.base());
  ASSERT_TRUE(app.Login("ana@example.com", "secreto"));
  EXPECT_TRUE(holdsAccount(app));
  EXPECT_EQ(server_->token(), "tok-1");
  // After a restart nothing is stored, so the player is signed out.
  credentials_.setUnavailable(false);
  EXPECT_FALSE(makeApp(service_.base()).Start().Acct);
}

TEST_F(AppTest, LogoutTellsTheServiceAndKeepsTheEmail) {
  App& app = makeApp(service_.base());
  ASSERT_TRUE(app.Login("ana@example.com", "secreto"));
  app.Logout();
  EXPECT_EQ(service_.locked([&] { return service_.logoutAuth; }), "Bearer tok-1");
  EXPECT_EQ(server_->token(), "");
  EXPECT_EQ(storedToken(), "");
  EXPECT_FALSE(holdsAccount(app));
  Settings saved = loadSettings();
  EXPECT_FALSE(saved.Acct);
  EXPECT_EQ(saved.Email, "ana@example.com");
  EXPECT_EQ(shell_.count("session"), 0u);
}

TEST_F(AppTest, AFailedSaveOfTheSettingsIsLoggedOnceAndTheSignInStillHolds) {
  // A file where the configuration folder belongs: no save can succeed.
  testing::writeFile(home_ / "roaming" / kConfigFolderName, "");
  App& app = makeApp(service_.base());
  testing::CapturedStderr err;
  ASSERT_TRUE(app.Login("ana@example.com", "secreto"));
  std::string log = err.text();
  size_t lines = 0;
  for (size_t at = log.find("guardar ajustes: "); at != std::string::npos; at = log.find("guardar ajustes: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_TRUE(holdsAccount(app));
}

TEST(ErrorCode, MapsEveryKindToThePageCode) {
  struct Case {
    Error err;
    std::string code;
  };
  const Case cases[] = {
      {Error::serverAnswer(403, "not_owned"), "not_owned"},
      {Error::wrapPrefix("juego", Error::serverAnswer(401, "login")), "login"},
      {Error::space(4096), "space:4096"},
      {Error::wrapPrefix("instalar", Error::space(12)), "space:12"},
      {corruptError(), "corrupt"},
      {Error::wrapPrefix("mover", diskError()), "disk"},
      {offlineError(), "offline"},
      {badPathError(), "bad_path"},
      {unsignedError(), "unsigned"},
      {linkExpiredError(), "server"},
      {Error::wrapPrefix("respuesta del servidor", Error(ErrorKind::other, "syntax error")), "server"},
      {Error(ErrorKind::other, "whatever"), "server"},
      // The launcher's own codes, as Play raises them for a hand-off request.
      {Error::coded(PageCode::launch), "launch"},
      {Error::coded(PageCode::server_down), "server_down"},
      {Error::coded(PageCode::busy), "busy"},
      {Error::coded(PageCode::login), "login"},
      {Error::wrapPrefix("jugar", Error::coded(PageCode::not_installed)), "not_installed"},
      // A code is the error's field, never its text: a message that reads like a code is none.
      {Error(ErrorKind::other, "busy"), "server"},
      {Error(ErrorKind::other, "not_ready"), "server"},
      // A disk failure with its own description is still "disk"; the service's word stays its own,
      // also where it is one of the launcher's codes.
      {Error(ErrorKind::disk, "mover a b: permiso denegado"), "disk"},
      {Error::serverAnswer(404, "not_found"), "not_found"},
      {Error::serverAnswer(409, "teapot"), "teapot"},
  };
  for (const Case& c : cases) EXPECT_EQ(App::errorCode(c.err), c.code) << c.err.message();
}

// Each code the launcher raises reaches the page as its own word, whoever raises it.
TEST(ErrorCode, EveryCodeOfTheLauncherIsItsOwnWord) {
  for (const Word<PageCode>& row : kPageCodes) {
    if (row.value == PageCode::space) continue;  // raised with its byte count (above)
    EXPECT_EQ(App::errorCode(Error::coded(row.value)), row.text);
  }
}

// ---- Library view

Game catalogueGame(const std::string& id, bool owned, std::optional<std::string> version, std::string server = "") {
  Game g;
  g.ID = id;
  g.Name = "Juego " + id;
  g.Owned = owned;
  g.Server = std::move(server);
  if (version)
    g.Rel = Release{*version, 1000, "notas " + *version, 0};
  else
    g.Notes = "pronto";
  return g;
}

class LibraryTest : public AppTest {
 protected:
  void serve(const std::vector<Game>& games) {
    Json list = Json::array();
    for (const Game& g : games) list.push_back(toJson(g));
    Json body = {{"games", list}, {"launcher", nullptr}};
    service_.locked([&] { service_.gamesBody = body.dump(); });
  }
  // Writes an install record into the folder the library view shows for the game.
  void install(App& app, const Game& g, const std::string& version) {
    Installed rec;
    rec.GameID = g.ID;
    rec.Version = version;
    ASSERT_TRUE(saveInstalled(rec, viewsById(app)[g.ID].Dir));
  }
  std::map<std::string, GameView> viewsById(App& app) {
    auto views = app.Library();
    EXPECT_TRUE(views) << views.error().message();
    std::map<std::string, GameView> out;
    if (views)
      for (auto& v : *views) out[v.ID] = v;
    return out;
  }
  App& signedIn() {
    storeToken("tok-1");
    App& app = makeApp(service_.base());
    EXPECT_TRUE(app.Start().Acct);
    return app;
  }
};

TEST_F(LibraryTest, StatusFollowsInstallOwnershipReleaseAndServer) {
  std::vector<Game> games = {
      catalogueGame("buy", false, "1.0"),         catalogueGame("soon", true, std::nullopt),
      catalogueGame("fresh", true, "1.0"),        catalogueGame("old", true, "2.0"),
      catalogueGame("norel", true, std::nullopt), catalogueGame("notowned", false, "1.0"),
      catalogueGame("up", true, "1.0", "online"), catalogueGame("down", true, "1.0", "Online"),
  };
  serve(games);
  App& app = signedIn();
  for (const char* id : {"old", "norel", "notowned", "up", "down"}) {
    auto g = std::find_if(games.begin(), games.end(), [&](const Game& x) { return x.ID == id; });
    install(app, *g, "1.0");
  }
  install(app, games[2], "");  // a record without version: not installed
  auto v = viewsById(app);
  struct Want {
    const char* id;
    const char* status;
    const char* closed;
  };
  for (const Want& w : {Want{"buy", "buy", ""}, Want{"soon", "unavailable", ""}, Want{"fresh", "install", ""},
                        Want{"old", "update", ""}, Want{"norel", "play", ""}, Want{"notowned", "play", ""},
                        Want{"up", "play", ""}, Want{"down", "closed", "server"}}) {
    EXPECT_EQ(v[w.id].Status, w.status) << w.id;
    EXPECT_EQ(v[w.id].Closed, w.closed) << w.id;
  }
  EXPECT_EQ(v["old"].Have, "1.0");
  EXPECT_EQ(v["old"].Version, "2.0");
  EXPECT_EQ(v["soon"].Notes, "pronto");
  EXPECT_EQ(v["old"].Notes, "notas 2.0");
  EXPECT_EQ(v["old"].Art, "/art/old/");
  EXPECT_EQ(v["old"].Dir, (home_ / "local" / "Programs" / "Quorvane" / "Juego old").string());
  EXPECT_EQ(loadSettings().Games.size(), games.size());
}

// The view keeps what it read of a record only while the record stays as it was: an install,
// an update and an uninstall each show at the next look.
TEST_F(LibraryTest, SeesEveryChangeOfTheInstallRecord) {
  const Game game = catalogueGame("astra", true, "2.0");
  serve({game});
  App& app = signedIn();
  EXPECT_EQ(viewsById(app)["astra"].Status, "install");
  install(app, game, "1.0");
  auto v = viewsById(app);
  EXPECT_EQ(v["astra"].Have, "1.0");
  EXPECT_EQ(v["astra"].Status, "update");
  install(app, game, "2.0");
  v = viewsById(app);
  EXPECT_EQ(v["astra"].Have, "2.0");
  EXPECT_EQ(v["astra"].Status, "play");
  std::filesystem::remove_all(std::filesystem::path(v["astra"].Dir) / ".quorvane");
  v = viewsById(app);
  EXPECT_EQ(v["astra"].Have, "");
  EXPECT_EQ(v["astra"].Status, "install");
}

TEST_F(LibraryTest, OfflineFallsBackToTheStoredCatalogue) {
  std::vector<Game> games = {catalogueGame("srv", true, "1.0", "online"), catalogueGame("solo", true, "1.0")};
  serve(games);
  {
    App& app = signedIn();
    ASSERT_TRUE(app.Library());
    install(app, games[0], "1.0");
    install(app, games[1], "1.0");
  }
  App& offline = makeApp(deadAddress());
  auto v = viewsById(offline);
  EXPECT_EQ(v["srv"].Status, "closed");
  EXPECT_EQ(v["srv"].Closed, "quorvane");
  EXPECT_EQ(v["solo"].Status, "play");
}

TEST_F(LibraryTest, OfflineWithoutAStoredCatalogueFails) {
  auto views = makeApp(deadAddress()).Library();
  ASSERT_FALSE(views);
  EXPECT_EQ(App::errorCode(views.error()), "offline");
}

TEST_F(LibraryTest, LoginAnswerEndsTheSession) {
  serve({catalogueGame("a", true, "1.0")});
  App& app = signedIn();
  service_.locked([&] {
    service_.gamesStatus = 401;
    service_.gamesBody = R"({"error":"login"})";
  });
  auto views = app.Library();
  ASSERT_FALSE(views);
  EXPECT_EQ(App::errorCode(views.error()), "login");
  EXPECT_FALSE(holdsAccount(app));
  EXPECT_EQ(storedToken(), "");
  EXPECT_EQ(shell_.count("session"), 1u);
}

// ---- Game-server watch

TEST_F(LibraryTest, CheckServersSignedOutMakesNoRequest) {
  App& app = makeApp(service_.base());
  auto states = app.CheckServers();
  ASSERT_FALSE(states);
  EXPECT_EQ(App::errorCode(states.error()), "login");
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 0);
}

TEST_F(LibraryTest, CheckServersTellsThePageOncePerChange) {
  std::vector<Game> games = {catalogueGame("srv", true, "1.0", "online")};
  serve(games);
  App& app = signedIn();
  install(app, games[0], "1.0");
  ASSERT_TRUE(app.Library());  // seeds {"srv": "online"}
  shell_.clear();

  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"online"}})"; });
  ASSERT_TRUE(app.CheckServers());
  EXPECT_EQ(shell_.count("library"), 0u);

  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"maintenance"}})"; });
  ASSERT_TRUE(app.CheckServers());
  auto again = app.CheckServers();
  ASSERT_TRUE(again);
  EXPECT_EQ(shell_.count("library"), 1u);
  EXPECT_EQ(*again, (std::map<std::string, std::string>{{"srv", "maintenance"}}));

  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"maintenance","other":"online"}})"; });
  ASSERT_TRUE(app.CheckServers());
  EXPECT_EQ(shell_.count("library"), 2u);
}

TEST_F(LibraryTest, ServerUpAsksOnlyForGamesWithAServer) {
  std::vector<Game> games = {catalogueGame("solo", true, "1.0"), catalogueGame("srv", true, "1.0", "online")};
  serve(games);
  App& app = signedIn();
  EXPECT_TRUE(ServerCheckProbe::serverUp(app, games[0]));
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 0);
  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"offline"}})"; });
  auto down = ServerCheckProbe::serverUp(app, games[1]);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "server_down");
  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"online"}})"; });
  EXPECT_TRUE(ServerCheckProbe::serverUp(app, games[1]));
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 2);
}

TEST_F(LibraryTest, WatchReloadsTheLibraryEveryFortiethTickWhileSignedIn) {
  AppOptions fast;
  fast.serverWatch = 5ms;
  fast.libraryEvery = 4;
  // Eight ticks are answered and the ninth is held, so that the count below is of whole ticks.
  service_.locked([&] { service_.serversAnswered = 8; });
  storeToken("tok-1");
  App& app = makeApp(service_.base(), fast);
  // Signed in before the loops start, so that every tick asks the service.
  ASSERT_TRUE(app.Start().Acct);
  app.startup(Context::background(), &shell_);
  ASSERT_TRUE(eventually([&] { return service_.locked([&] { return service_.serversCalls; }) == 9; }));
  // The first tick finds the states ({} from then on) after none; ticks 4 and 8 reload.
  EXPECT_EQ(shell_.count("library"), 3u);
}

TEST_F(LibraryTest, WatchSignedOutSendsNothingUntilTheSignIn) {
  AppOptions fast;
  fast.serverWatch = 2ms;
  fast.libraryEvery = 1;
  App& app = makeApp(service_.base(), fast);
  app.startup(Context::background(), &shell_);
  EXPECT_FALSE(shell_.waitFor("library", 1, 100ms));
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 0);
  // The same loop asks once there is an account.
  ASSERT_TRUE(app.Login("ana@example.com", "secreto"));
  EXPECT_TRUE(eventually([&] { return service_.locked([&] { return service_.serversCalls; }) > 0; }));
  EXPECT_TRUE(shell_.waitFor("library"));
}

// The watch's schedule over the time its checks take, in seconds from start-up with a period of
// 15: ticks fall due on the period's grid; a check longer than a period leaves one tick waiting,
// which runs at once, and the next is back on the grid.
TEST(WatchSchedule, TicksOnTheFixedPeriodWhateverTheChecksTake) {
  struct Case {
    const char* name;
    std::vector<int> checkSeconds;  // how long each tick's check takes
    std::vector<int> ticksAt;       // when each tick runs
  };
  const Case cases[] = {
      {"instant answers", {0, 0, 0}, {15, 30, 45}},
      {"slow answers", {5, 9, 14}, {15, 30, 45}},
      {"an answer as long as the period", {15, 0, 0}, {15, 30, 45}},
      {"an answer longer than the period", {40, 0, 0}, {15, 55, 60}},
      {"an answer covering many periods", {100, 2, 0}, {15, 115, 120}},
  };
  // A zero period ticks right after each check, never dividing by it.
  Ticker busy(Ticker::Clock::time_point{}, 0s);
  EXPECT_EQ(busy.next(Ticker::Clock::time_point{} + 7s), Ticker::Clock::time_point{} + 7s);
  using Clock = Ticker::Clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    Ticker ticker(start, 15s);
    auto handled = start;
    std::vector<int> ranAt;
    for (int took : c.checkSeconds) {
      auto runs = std::max(ticker.next(handled), handled);
      ranAt.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(runs - start).count()));
      handled = runs + std::chrono::seconds(took);
    }
    EXPECT_EQ(ranAt, c.ticksAt);
  }
}

// ---- Folders and web links

TEST_F(LibraryTest, ChooseFolderGivesEachGameAFolderOfItsOwn) {
  std::vector<Game> games = {catalogueGame("a", true, "1.0")};
  serve(games);
  App& app = signedIn();
  std::string defaultFolder = viewsById(app)["a"].Dir;

  shell_.answerFolder(std::nullopt);  // cancelled: nothing changes
  EXPECT_EQ(app.ChooseFolder("a").value(), defaultFolder);

  shell_.answerFolder((home_ / "Juegos").string());
  EXPECT_EQ(app.ChooseFolder("a").value(), (home_ / "Juegos" / "Juego a").string());
  shell_.answerFolder((home_ / "otra" / "Juego a").string());
  EXPECT_EQ(app.ChooseFolder("a").value(), (home_ / "otra" / "Juego a").string());
  EXPECT_EQ(loadSettings().Dirs["a"], (home_ / "otra" / "Juego a").string());
  EXPECT_EQ(shell_.count("library"), 2u);

  install(app, games[0], "1.0");
  size_t dialogs = shell_.dialogTitles().size();
  auto refused = app.ChooseFolder("a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "installed");
  EXPECT_EQ(shell_.dialogTitles().size(), dialogs);
  EXPECT_EQ(app.ChooseFolder("nope").error().message(), "not_found");
}

// Another program (the command line) may choose a game's folder while the window runs: the
// window shows the game there and keeps the choice when it next writes its own settings.
TEST_F(LibraryTest, AFolderChosenByAnotherProgramIsSeenAndKept) {
  std::vector<Game> games = {catalogueGame("a", true, "1.0"), catalogueGame("b", true, "1.0")};
  serve(games);
  App& app = signedIn();
  ASSERT_EQ(viewsById(app).size(), 2u);

  const std::string elsewhere = (home_ / "otra" / "Juego a").string();
  Settings other = loadSettings();
  other.Dirs["a"] = elsewhere;
  ASSERT_TRUE(saveSettings(other));

  EXPECT_EQ(viewsById(app)["a"].Dir, elsewhere);  // the library's load also writes the settings
  EXPECT_EQ(loadSettings().Dirs["a"], elsewhere);
  shell_.answerFolder((home_ / "Juegos").string());
  ASSERT_TRUE(app.ChooseFolder("b"));
  Settings after = loadSettings();
  EXPECT_EQ(after.Dirs["a"], elsewhere);
  EXPECT_EQ(after.Dirs["b"], (home_ / "Juegos" / "Juego b").string());
}

// A name from the service becomes one folder name inside the chosen folder, by the same rule as
// the default folder: never the root, the chosen folder's parent or the chosen folder itself.
TEST_F(LibraryTest, ChooseFolderKeepsAHostileNameInsideTheChosenFolder) {
  struct Case {
    std::string name;
    std::string folder;  // inside the chosen folder
  };
  const Case cases[] = {
      {"/etc", "_etc"}, {"..", "_"}, {"", "_"}, {".", "_"}, {"a/../..", "a_.._.."}, {"x\\y", "x_y"},
  };
  std::vector<Game> games;
  for (size_t i = 0; i < std::size(cases); ++i) {
    games.push_back(catalogueGame("g" + std::to_string(i), true, "1.0"));
    games.back().Name = cases[i].name;
  }
  serve(games);
  App& app = signedIn();
  ASSERT_TRUE(app.Library());
  fs::path chosen = home_ / "Juegos";
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    shell_.answerFolder(chosen.string());
    auto folder = app.ChooseFolder(games[i].ID);
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, (chosen / cases[i].folder).string());
    EXPECT_EQ(viewsById(app)[games[i].ID].Dir, *folder);
  }
  // A chosen folder already named as the game's folder is the game folder.
  shell_.answerFolder((chosen / "_etc").string());
  EXPECT_EQ(app.ChooseFolder(games[0].ID).value(), (chosen / "_etc").string());
}

// A folder typed with a separator at its end (the web shell's prompt takes any text) is the same
// folder as without it.
TEST_F(LibraryTest, ChooseFolderReadsAFolderEndingInASeparatorAsThatFolder) {
  std::vector<Game> games = {catalogueGame("a", true, "1.0")};
  serve(games);
  App& app = signedIn();
  ASSERT_TRUE(app.Library());
  const fs::path own = home_ / "Juegos" / "Juego a";
  struct Case {
    std::string answer;
    fs::path folder;
  };
  const Case cases[] = {
      {own.string() + "/", own},
      {own.string() + "//", own},
      {(home_ / "Juegos").string() + "/", own},
      {(home_ / "otra").string() + "/./", home_ / "otra" / "Juego a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    shell_.answerFolder(c.answer);
    EXPECT_EQ(app.ChooseFolder("a").value(), c.folder.string());
    EXPECT_EQ(loadSettings().Dirs["a"], c.folder.string());
  }
}

// Every choice reaches the settings file, however the saves of choices made at once interleave:
// an older copy of the settings written last would lose the choices after it.
TEST_F(LibraryTest, ChoicesMadeAtOnceAllReachTheSettingsFile) {
  constexpr int kGames = 8;
  std::vector<Game> games;
  for (int i = 0; i < kGames; ++i) games.push_back(catalogueGame("g" + std::to_string(i), true, "1.0"));
  serve(games);
  App& app = signedIn();
  ASSERT_TRUE(app.Library());
  for (int i = 0; i < kGames; ++i) shell_.answerFolder((home_ / ("sitio" + std::to_string(i))).string());

  std::vector<std::string> chosen(kGames);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kGames; ++i) {
      threads.emplace_back([&, i] {
        auto folder = app.ChooseFolder(games[i].ID);
        chosen[i] = folder ? *folder : "(" + folder.error().message() + ")";
      });
    }
  }
  std::map<std::string, std::string> want;
  for (int i = 0; i < kGames; ++i) want[games[i].ID] = chosen[i];
  EXPECT_EQ(loadSettings().Dirs, want);
}

// Each address is judged as the browser that opens it reads it, and the browser gets it written
// back from that reading; what that reading could take elsewhere is refused.
TEST_F(LibraryTest, OpenWebOpensOnlyTheServicesOwnSites) {
  struct Case {
    std::string base;
    std::string url;
    std::string opened;  // what the browser gets; empty when nothing opens
  };
  const std::string q = "https://quorvane.com";
  const Case cases[] = {
      {q, "https://quorvane.com/es/account/", "https://quorvane.com/es/account/"},
      {q, "https://wiki.quorvane.com/x", "https://wiki.quorvane.com/x"},
      {q, "https://a.b.quorvane.com/", "https://a.b.quorvane.com/"},
      {"https://www.quorvane.com", "https://quorvane.com/", "https://quorvane.com/"},
      {q, "http://quorvane.com/", "http://quorvane.com/"},
      {q, "HTTPS://quorvane.com/es/account/", "https://quorvane.com/es/account/"},
      {"https://quorvane.com:8443", "https://quorvane.com/", "https://quorvane.com/"},
      {q, "https://quorvane.com:9000/", "https://quorvane.com:9000/"},
      {q, "https://quorvane.com:443/x", "https://quorvane.com/x"},
      {q, "/es/account/", ""},
      {q, "quorvane.com/es/", ""},
      {q, "https://evilquorvane.com/", ""},
      {q, "https://quorvane.com.evil.net/", ""},
      {q, "http://quorvane.test.evil.com", ""},
      {q, "ftp://quorvane.com/", ""},
      {q, "javascript:alert(1)", ""},
      {q, "file:///etc/passwd", ""},
      {q, "not a url", ""},
      // The browser lower-cases the host: these are the service's own pages.
      {q, "https://QUORVANE.com/", "https://quorvane.com/"},
      {q, "https://Wiki.QuorVane.COM/A", "https://wiki.quorvane.com/A"},
      // Percent-encoded host characters are decoded before the host is read.
      {q, "https://wiki%2Equorvane.com/", "https://wiki.quorvane.com/"},
      {q, "https://quorvane%2ecom.evil.net/", ""},
      {q, "https://evil.net%2F.quorvane.com/", ""},
      {q, "https://evil.net%40quorvane.com/", ""},
      // A backslash is a "/" to the browser, and user information is no host: refused.
      {q, "http://evil.com\\@quorvane.com/", ""},
      {q, "http://evil.com\\.quorvane.com/", ""},
      {q, "https:\\\\quorvane.com/", ""},
      {q, "https://quorvane.com\\@evil.com/", ""},
      {q, "https://user@quorvane.com/", ""},
      {q, "https://quorvane.com@evil.com/", ""},
      {q, "https://evil.com@quorvane.com/", ""},
      {q, "https://:pw@quorvane.com/", ""},
      // The browser drops tabs and newlines and trims spaces and controls: refused.
      {q, "https://quor\tvane.com/", ""},
      {q, "https://evil.com\n.quorvane.com/", ""},
      {q, "https://quorvane.com/\r\n", ""},
      {q, " https://quorvane.com/", ""},
      {q, "https://quorvane.com/ x", ""},
      {q, "https://evil.com /.quorvane.com/", ""},
      {q, std::string("https://quorvane.com/\0x", 22), ""},
      // A trailing dot names the same site to the browser, but not the same host: refused.
      {q, "https://quorvane.com./", ""},
      {q, "https://wiki.quorvane.com./", ""},
      // Slashes after the scheme are the browser's business, not the host's.
      {q, "https:quorvane.com/x", "https://quorvane.com/x"},
      {q, "https:////wiki.quorvane.com", "https://wiki.quorvane.com/"},
      // Dot segments resolved as the browser does.
      {q, "https://quorvane.com/a/../../b/./c", "https://quorvane.com/b/c"},
      {q, "https://quorvane.com/a/%2e%2E/b", "https://quorvane.com/b"},
      // Ports: out of range or not a number is no address.
      {q, "https://quorvane.com:65536/", ""},
      {q, "https://quorvane.com:44x/", ""},
      {q, "https://quorvane.com:0443/", "https://quorvane.com/"},
      // Hosts the browser would run through IDNA are not judged here.
      {q, "https://wiki.quorvan\u00e9.com/", ""},
      {q, "https://xn--quorvane-9za.quorvane.com/", ""},
      {q, "https://[::1]/", ""},
  };
  for (const Case& c : cases) {
    RecordingShell shell;
    Server server(c.base);
    App app(std::shared_ptr<Server>(&server, [](Server*) {}), Settings{}, credentials_);
    app.attach(Context::background(), &shell);
    app.OpenWeb(c.url);
    std::vector<std::string> want;
    if (!c.opened.empty()) want.push_back(c.opened);
    EXPECT_EQ(shell.opened(), want) << c.base << " " << c.url;
  }
}

// A loopback base (the development service) is an IPv4 address, which the browser also reads in
// other spellings.
TEST_F(LibraryTest, OpenWebReadsIPv4HostsAsTheBrowserDoes) {
  struct Case {
    std::string url;
    std::string opened;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/x", "http://127.0.0.1:9000/x"},
      {"http://0x7f.1/x", "http://127.0.0.1/x"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.0.2/", ""},
      {"http://a.127.0.0.1/", ""},
      {"http://127.0.0.1.evil.net/", ""},
  };
  for (const Case& c : cases) {
    RecordingShell shell;
    Server server("http://127.0.0.1:8080");
    App app(std::shared_ptr<Server>(&server, [](Server*) {}), Settings{}, credentials_);
    app.attach(Context::background(), &shell);
    app.OpenWeb(c.url);
    std::vector<std::string> want;
    if (!c.opened.empty()) want.push_back(c.opened);
    EXPECT_EQ(shell.opened(), want) << c.url;
  }
}

TEST(SpeedLimit, ParsesMegabytesPerSecondAndIgnoresNonsense) {
  struct Case {
    const char* text;
    double want;
  };
  const Case cases[] = {
      {"0.5", 500'000}, {"2", 2'000'000}, {"1e1", 10'000'000}, {nullptr, 0}, {"", 0},    {"0", 0},
      {"-3", 0},        {"abc", 0},       {"2mb", 0},          {"nan", 0},   {"inf", 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(parseSpeedLimit(c.text), c.want) << (c.text ? c.text : "(none)");
}

// scripts/run and the tests slow the programs' downloads through this variable.
TEST(SpeedLimit, IsTheDevelopmentVariableOfTheProcess) {
  testing::ScopedEnv env;
  env.set("QUORVANE_DEV_LIMIT_MB", "0.3");
  EXPECT_DOUBLE_EQ(speedLimitFromEnv(), 300'000);
  env.set("QUORVANE_DEV_LIMIT_MB", std::nullopt);
  EXPECT_DOUBLE_EQ(speedLimitFromEnv(), 0);
}

}  // namespace
}  // namespace quorvane
