// The application object against a small service on loopback: the session, the library view, the
// game-server watch, folders and web links.
#include <gtest/gtest.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "platform/platform.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using testing::RecordingShell;
using testing::TempDir;

// A service with one account (ana@example.com / "secreto") whose answers the test can change.
class FakeService {
 public:
  FakeService() {
    http_.Post("/api/auth/login", [this](const httplib::Request& req, httplib::Response& res) {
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
    http_.Get("/api/me", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++meCalls;
      if (req.get_header_value("Authorization") == "Bearer " + validToken) {
        res.set_content(R"({"account":{"id":7,"name":"Ana","email":"ana@example.com","role":1}})", "application/json");
      } else {
        res.status = 401;
        res.set_content(R"({"error":"login"})", "application/json");
      }
    });
    http_.Post("/api/auth/logout", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mu_);
      logoutAuth = req.get_header_value("Authorization");
    });
    http_.Get("/api/launcher/games", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = gamesStatus;
      res.set_content(gamesBody, "application/json");
    });
    http_.Get("/api/launcher/servers", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++serversCalls;
      res.set_content(serversBody, "application/json");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_.listen_after_bind(); });
    for (int i = 0; i < 500 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~FakeService() {
    http_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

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
  int serversCalls = 0;
  int gamesStatus = 200;
  std::string gamesBody = R"({"games":[],"launcher":null})";
  std::string serversBody = R"({"servers":{}})";

 private:
  httplib::Server http_;
  int port_ = 0;
  std::thread thread_;
};

// An address where nothing listens: every call there is refused at once, so "offline".
std::string deadAddress() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);  // bound but never listening: the port is free again and refuses connections
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    setenv("APPDATA", (home_ / "roaming").c_str(), 1);
    setenv("LOCALAPPDATA", (home_ / "local").c_str(), 1);
  }

  App& makeApp(const std::string& base, AppTimings timings = {}) {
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
    EXPECT_EQ(app.account().has_value(), withAccount);
    EXPECT_EQ(storedToken(), "tok-1");
    EXPECT_EQ(server_->token(), "tok-1");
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
  EXPECT_FALSE(app.account());
  EXPECT_FALSE(std::filesystem::exists(configDir() / kSettingsFile));
}

TEST_F(AppTest, LoginHoldsForThisRunWhenTheCredentialStoreRefuses) {
  credentials_.setUnavailable(true);
  App& app = makeApp(service_.base());
  ASSERT_TRUE(app.Login("ana@example.com", "secreto"));
  EXPECT_TRUE(app.account());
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
  EXPECT_FALSE(app.account());
  Settings saved = loadSettings();
  EXPECT_FALSE(saved.Acct);
  EXPECT_EQ(saved.Email, "ana@example.com");
  EXPECT_EQ(shell_.count("session"), 0u);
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
  };
  for (const Case& c : cases) EXPECT_EQ(App::errorCode(c.err), c.code) << c.err.message();
}

// ---- Library view

Game catalogueGame(const std::string& id, bool owned, std::optional<std::string> version, std::string server = "") {
  Game g;
  g.ID = id;
  g.Name = "Juego " + id;
  g.Owned = owned;
  g.Server = std::move(server);
  if (version) g.Rel = Release{*version, 1000, "notas " + *version, 0};
  else g.Notes = "pronto";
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
  void install(App& app, const Game& g, const std::string& version) {
    Installed rec;
    rec.GameID = g.ID;
    rec.Version = version;
    ASSERT_TRUE(saveInstalled(rec, app.dirFor(g.ID, g.Name)));
  }
  std::map<std::string, GameView> viewsById(App& app) {
    auto views = app.Library();
    EXPECT_TRUE(views) << views.error().message();
    std::map<std::string, GameView> out;
    if (views) for (auto& v : *views) out[v.ID] = v;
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
      catalogueGame("buy", false, "1.0"),
      catalogueGame("soon", true, std::nullopt),
      catalogueGame("fresh", true, "1.0"),
      catalogueGame("old", true, "2.0"),
      catalogueGame("norel", true, std::nullopt),
      catalogueGame("notowned", false, "1.0"),
      catalogueGame("up", true, "1.0", "online"),
      catalogueGame("down", true, "1.0", "Online"),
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
  EXPECT_FALSE(app.account());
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
  ASSERT_TRUE(app.CheckServers());
  EXPECT_EQ(shell_.count("library"), 1u);
  EXPECT_EQ(app.view(games[0]).Closed, "server");

  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"maintenance","other":"online"}})"; });
  ASSERT_TRUE(app.CheckServers());
  EXPECT_EQ(shell_.count("library"), 2u);
}

TEST_F(LibraryTest, ServerUpAsksOnlyForGamesWithAServer) {
  std::vector<Game> games = {catalogueGame("solo", true, "1.0"), catalogueGame("srv", true, "1.0", "online")};
  serve(games);
  App& app = signedIn();
  EXPECT_TRUE(app.serverUp(games[0]));
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 0);
  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"offline"}})"; });
  auto down = app.serverUp(games[1]);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "server_down");
  service_.locked([&] { service_.serversBody = R"({"servers":{"srv":"online"}})"; });
  EXPECT_TRUE(app.serverUp(games[1]));
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 2);
}

TEST_F(LibraryTest, WatchReloadsTheLibraryEveryFortiethTickWhileSignedIn) {
  AppTimings fast;
  fast.serverWatch = std::chrono::milliseconds(5);
  fast.libraryEvery = 4;
  storeToken("tok-1");
  App& app = makeApp(service_.base(), fast);
  ASSERT_TRUE(app.Start().Acct);
  Ctx stop = Context::background();
  std::jthread watch([&] { app.watchServers(stop); });
  // States never change ({} each time, after none), so only the first tick and the periodic reloads tell.
  ASSERT_TRUE(shell_.waitFor("library", 3));
  stop->cancel();
  watch.join();
  int calls = service_.locked([&] { return service_.serversCalls; });
  size_t reloads = shell_.count("library");
  EXPECT_EQ(reloads, 1u + static_cast<size_t>(calls) / 4);
}

TEST_F(LibraryTest, WatchSignedOutSendsNothing) {
  AppTimings fast;
  fast.serverWatch = std::chrono::milliseconds(2);
  fast.libraryEvery = 1;
  App& app = makeApp(service_.base(), fast);
  Ctx stop = Context::background()->withTimeout(std::chrono::milliseconds(100));
  app.watchServers(stop);
  EXPECT_EQ(shell_.count("library"), 0u);
  EXPECT_EQ(service_.locked([&] { return service_.serversCalls; }), 0);
}

// ---- Folders and web links

TEST_F(LibraryTest, ChooseFolderGivesEachGameAFolderOfItsOwn) {
  std::vector<Game> games = {catalogueGame("a", true, "1.0")};
  serve(games);
  App& app = signedIn();
  ASSERT_TRUE(app.Library());
  std::string defaultFolder = app.dirFor("a", games[0].Name).string();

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

TEST_F(LibraryTest, OpenWebOpensOnlyTheServicesOwnSites) {
  struct Case {
    std::string base;
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"https://quorvane.com", "https://quorvane.com/es/account/", true},
      {"https://quorvane.com", "https://wiki.quorvane.com/x", true},
      {"https://quorvane.com", "https://a.b.quorvane.com/", true},
      {"https://www.quorvane.com", "https://quorvane.com/", true},
      {"https://quorvane.com", "http://quorvane.com/", true},
      {"https://quorvane.com", "HTTPS://quorvane.com/", true},
      {"https://quorvane.com:8443", "https://quorvane.com/", true},
      {"https://quorvane.com", "https://quorvane.com:9000/", true},
      {"https://quorvane.com", "/es/account/", false},
      {"https://quorvane.com", "https://evilquorvane.com/", false},
      {"https://quorvane.com", "https://quorvane.com.evil.net/", false},
      {"https://quorvane.com", "https://QUORVANE.com/", false},
      {"https://quorvane.com", "ftp://quorvane.com/", false},
      {"https://quorvane.com", "javascript:alert(1)", false},
      {"https://quorvane.com", "file:///etc/passwd", false},
      {"https://quorvane.com", "not a url", false},
  };
  for (const Case& c : cases) {
    RecordingShell shell;
    Server server(c.base);
    App app(std::shared_ptr<Server>(&server, [](Server*) {}), Settings{}, credentials_);
    app.attach(Context::background(), &shell);
    app.OpenWeb(c.url);
    EXPECT_EQ(shell.opened().size(), c.opens ? 1u : 0u) << c.base << " " << c.url;
  }
}

}  // namespace
}  // namespace quorvane
