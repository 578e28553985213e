// The hand-off from a game started by hand: the request on the command line, launcher.json, the
// sample game that reads it, and what the launcher does with a standing request at each library
// load, against the stand-in service and the sample games.
#include "app/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <stop_token>
#include <thread>

#include "app/app.h"
#include "generate.h"
#include "platform/platform.h"
#include "store/handoff.h"
#include "store/state.h"
#include "support/captured_stderr.h"
#include "support/eventually.h"
#include "support/file_stat.h"
#include "support/game_folder.h"
#include "support/process.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedStderr;
using testing::eventually;
using testing::modeOf;
using testing::readFile;
using testing::RecordingShell;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// ---- The request on the command line

TEST(WantedIn, TakesTheFirstRequestWithAValidId) {
  const std::string forty(40, 'a');
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"no arguments", {}, ""},
      {"an empty id", {"--jugar="}, ""},
      {"an upper-case letter", {"--jugar=Bruma"}, ""},
      {"41 characters", {"--jugar=" + forty + "a"}, ""},
      {"40 characters", {"--jugar=" + forty}, forty},
      {"a space", {"--jugar=bru ma"}, ""},
      {"other arguments only", {"bruma", "--jugar", "-jugar=bruma", "--JUGAR=bruma", "--jugar-bruma"}, ""},
      {"a request among others", {"--desde-launcher", "--jugar=bruma", "otro"}, "bruma"},
      {"invalid ones skipped", {"--jugar=", "--jugar=Bruma", "--jugar=" + forty + "a", "--jugar=tessaly"}, "tessaly"},
      {"the first valid taken", {"--jugar=orilla-2", "--jugar=bruma"}, "orilla-2"},
  };
  for (const Case& c : cases) EXPECT_EQ(wantedIn(c.args), c.want) << c.what;
}

// ---- launcher.json

TEST(LauncherFileText, OneMemberALineWithJsonEscapesAndNoFinalLineBreak) {
  struct Case {
    std::string program;
    std::string text;
  };
  const Case cases[] = {
      {R"(C:\Users\Ana\AppData\Local\Programs\Quorvane\quorvane-launcher.exe)",
       "{\n  \"app\": \"C:\\\\Users\\\\Ana\\\\AppData\\\\Local\\\\Programs\\\\Quorvane\\\\quorvane-launcher.exe\",\n"
       "  \"version\": \"1.3.0\"\n}"},
      {"/home/ana/Juegos \"viejos\"/año/quorvane-launcher",
       "{\n  \"app\": \"/home/ana/Juegos \\\"viejos\\\"/año/quorvane-launcher\",\n  \"version\": \"1.3.0\"\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(launcherFileText(c.program, "1.3.0"), c.text);
}

// An application object started the way the shell starts it, for the file it writes at start.
// No service is reached: nobody is signed in.
class LauncherFileTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("APPDATA", (tmp_ / "roaming").string()); }

  // `program`: the program the application takes for its own; empty: the running one.
  void startApp(const std::string& version, const fs::path& program = {}) {
    App app(std::make_shared<Server>("http://127.0.0.1:9"), Settings{}, creds_, "",
            AppOptions{.version = version, .program = program});
    app.startup(Context::background()->child(), &shell_);
  }
  static fs::path file() { return launcherFile(); }

  TempDir tmp_;
  ScopedEnv env_;
  MemoryCredentialStore creds_;
  RecordingShell shell_;
};

TEST_F(LauncherFileTest, AReleaseNamesItsOwnProgramInAFileReadableByAll) {
  // An older launcher's file, with other permission bits: replaced as a whole.
  writeFile(file(), "{\"app\": \"/viejo/quorvane-launcher\", \"version\": \"1.2.0\"}\n");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  startApp("1.3.0");
  ASSERT_EQ(file(), tmp_ / "roaming" / "Quorvane Launcher" / "launcher.json");
  EXPECT_EQ(readFile(file()), launcherFileText(fs::canonical("/proc/self/exe").string(), "1.3.0"));
  EXPECT_EQ(modeOf(file()), 0644u);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));
}

TEST_F(LauncherFileTest, AProgramInAFolderWithBackslashesIsNamedWithThemDoubled) {
  const fs::path program = tmp_ / "C:\\Juegos\\Quorvane" / "quorvane-launcher";
  writeFile(program, "#!/bin/sh\n");
  startApp("1.3.0", program);
  EXPECT_EQ(readFile(file()), "{\n  \"app\": \"" + tmp_.path().string() +
                                  "/C:\\\\Juegos\\\\Quorvane/quorvane-launcher\",\n  \"version\": \"1.3.0\"\n}");
}

TEST_F(LauncherFileTest, AProgramThatCannotBeLocatedWritesNone) {
  fs::create_directories(tmp_ / "carpeta");
  startApp("1.3.0", tmp_ / "carpeta");  // not a program file: a self-update could not replace it
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LauncherFileTest, TheFoldersAreMadeAsNeeded) {
  env_.set("APPDATA", (tmp_ / "no" / "existe").string());
  startApp("1.3.0");
  EXPECT_EQ(readFile(file()), launcherFileText(fs::canonical("/proc/self/exe").string(), "1.3.0"));
}

TEST_F(LauncherFileTest, ADevelopmentBuildWritesNone) {
  startApp("dev");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LauncherFileTest, AFailedWriteIsLoggedAndLeavesWhatWasThere) {
  // The file's place is taken by a folder that is not empty: the new file cannot be renamed over
  // it. (The temporary file has a fresh name every time, so nothing can take its place.)
  writeFile(file() / "ocupado", "del jugador");
  CapturedStderr log;
  startApp("1.3.0");
  EXPECT_EQ(readFile(file() / "ocupado"), "del jugador");
  EXPECT_EQ(occurrences(log.text(), " launcher.json: "), 1u) << log.text();  // one line, whose text names the path
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(file().parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"launcher.json"}) << "no temporary file stays behind";
}

TEST_F(LauncherFileTest, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  // A file of the player's elsewhere, which a link beside launcher.json points to.
  const fs::path outside = tmp_ / "fuera" / "secreto.txt";
  writeFile(outside, "secreto");
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(file().parent_path());
  fs::create_symlink(outside, file().string() + ".tmp");
  ASSERT_TRUE(saveLauncherFile("/juegos/quorvane-launcher", "1.3.0"));
  EXPECT_EQ(readFile(outside), "secreto");
  EXPECT_EQ(modeOf(outside), 0600u);
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(readFile(file()), launcherFileText("/juegos/quorvane-launcher", "1.3.0"));
  EXPECT_EQ(modeOf(file()), 0644u);
}

// ---- The sample game started by hand

// The sample game's program started by hand finds launcher.json where the launcher writes it,
// however the configuration folder is chosen, and hands the player over to the program it names:
// here the sample launcher, in a folder whose name needs every JSON escape a path can need.
TEST(SampleGameByHand, StartsTheLauncherThatLauncherJsonNamesAndEnds) {
  TempDir tmp;
  const fs::path launcherDir = tmp / "Mis \"juegos\" \\ raros";
  ASSERT_TRUE(devservice::writeSampleLauncher(launcherDir, "1.3.0"));
  const fs::path program = tmp / "juego" / "bin" / "bruma";
  writeFile(program, devservice::sampleProgram("bruma", "1.0.0"));
  fs::permissions(program, fs::perms::owner_all);
  const fs::path launched = launcherDir / "lanzado.txt";

  struct Case {
    const char* what;
    std::optional<std::string> appData, xdg, home;
  };
  const std::string root = tmp.path().string();
  const Case cases[] = {
      {"APPDATA", root + "/roaming", root + "/xdg", root + "/home"},
      {"XDG_CONFIG_HOME", std::nullopt, root + "/xdg", root + "/home"},
      {"an empty APPDATA", "", root + "/xdg", root + "/home"},
      {"a relative XDG_CONFIG_HOME", std::nullopt, "xdg", root + "/home"},
      {"HOME", std::nullopt, std::nullopt, root + "/home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv env;
    env.set("APPDATA", c.appData);
    env.set("XDG_CONFIG_HOME", c.xdg);
    env.set("HOME", c.home);
    env.set("QUORVANE_SAMPLE_RECORD", std::nullopt);
    fs::remove(launched);
    ASSERT_TRUE(saveLauncherFile((launcherDir / "quorvane-launcher").string(), "1.3.0"));

    auto run = testing::runProcess(
        {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", (tmp / "juego").string(), program.string()}, "", 30s);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(eventually([&] { return readFile(launched).find("arg=--jugar=bruma\n") != std::string::npos; }))
        << "the launcher was not started; launcher.json at " << launcherFile();
    EXPECT_FALSE(fs::exists(tmp / "juego" / "ejecucion.txt")) << "the game ran instead of handing over";
    fs::remove(launcherFile());
  }
}

TEST(SampleGameByHand, WithoutLauncherJsonItRunsAsAlways) {
  TempDir tmp;
  ScopedEnv env;
  env.set("APPDATA", (tmp / "roaming").string());
  env.set("QUORVANE_SAMPLE_RECORD", std::nullopt);
  const fs::path game = tmp / "juego";
  writeFile(game / "bin" / "bruma", devservice::sampleProgram("bruma", "1.0.0"));
  fs::permissions(game / "bin" / "bruma", fs::perms::owner_all);
  writeFile(game / "detener", "");  // the game writes its record and ends at once

  auto run = testing::runProcess(
      {"/bin/sh", "-c", "cd \"$1\" && exec \"$2\"", "sh", game.string(), (game / "bin" / "bruma").string()}, "", 30s);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(readFile(game / "ejecucion.txt").find("game=bruma\n"), std::string::npos);
}

// ---- Acting on a request

// Reloads the library whenever the backend sends "library", as the page does, one reload at a
// time and never more than one behind.
class Page {
 public:
  Page(App& app, const RecordingShell& shell)
      : thread_([&app, &shell](const std::stop_token& stop) {
          size_t seen = shell.count("library");
          while (!stop.stop_requested()) {
            seen = std::min(seen, shell.count("library"));
            if (!shell.waitFor("library", seen + 1, 20ms)) continue;
            seen = shell.count("library");
            (void)app.Library();
          }
        }) {}

 private:
  std::jthread thread_;
};

// Who reloads the library after "library": the page, or the test itself (so that it sees the views
// that decided, before a reload of the page's takes the request).
enum class Reloads { byPage, byTest };

// An application signed in as the demo account against the stand-in service, its games' folders
// in the test's temporary folder, and a page that reloads the library when told to.
class HandOffTest : public testing::SignedInAppTest {
 protected:
  void SetUp() override {
    env_.set("QUORVANE_SAMPLE_RECORD", std::nullopt);
    env_.set("QUORVANE_SAMPLE_MAX_SECONDS", "120");  // a game that a failed test leaves behind ends
  }
  void TearDown() override {
    for (const char* id : kGames) writeFile(dir(id) / "detener", "");
    page_.reset();
    SignedInAppTest::TearDown();
  }

  void start(Reloads reloads = Reloads::byPage) {
    options.install.freeSpace = [this](const fs::path&) -> Result<int64_t> {
      return noSpace ? int64_t{1000} : int64_t{1} << 40;
    };
    startApp(kGames);
    if (reloads == Reloads::byPage) page_.emplace(*app, shell);
  }
  // Installs the game's current release and waits for the task's end.
  void install(const std::string& id) {
    ASSERT_TRUE(app->Install(id));
    ASSERT_TRUE(eventually([&] { return view(id).Status != "busy"; }, 60s)) << id << " is still installing";
    ASSERT_FALSE(loadInstalled(dir(id)).Version.empty()) << id << " was not installed";
  }
  void secondStart(const std::string& id) { app->secondInstance({"--jugar=" + id}, "/"); }

  GameView view(const std::string& id) {
    auto views = app->Library();
    if (views) {
      for (const GameView& v : *views) {
        if (v.ID == id) return v;
      }
    }
    return GameView{.Status = "(not in the library)"};
  }
  // What the game's last run wrote: its version, pid and arguments.
  std::string record(const std::string& id) const { return readFile(dir(id) / "ejecucion.txt"); }
  // Waits for a run of the game started by the launcher whose record differs from `before`.
  [[nodiscard]] bool startedAgain(const std::string& id, const std::string& before = "") const {
    return eventually(
        [&] {
          std::string now = record(id);
          return now != before && now.find("arg=--desde-launcher\n") != std::string::npos;
        },
        60s);
  }
  size_t ticketRequests() const {
    size_t n = 0;
    for (const RequestRecord& r : env.svc.requests()) n += r.path == "/api/launcher/ticket";
    return n;
  }

  static constexpr const char* kGames[] = {"tessaly", "bruma", "orilla", "vigia", "ceniza", "nueva"};
  std::atomic<bool> noSpace{false};

 private:
  std::optional<Page> page_;
};

TEST_F(HandOffTest, ASecondStartWithoutARequestOnlyBringsTheWindowForward) {
  start();
  shell.clear();
  app->secondInstance({"--otro", "--jugar=", "--jugar=Bruma"}, "/");
  EXPECT_EQ(shell.windowShown(), 1);
  EXPECT_EQ(shell.count("library"), 0u);
  EXPECT_FALSE(view("bruma").Wanted);
}

TEST_F(HandOffTest, ARequestForAPlayableGameStartsItOnceAndEnds) {
  start();
  install("bruma");
  env.svc.clearRequests();
  secondStart("bruma");
  EXPECT_EQ(shell.windowShown(), 1);
  // Reloads that overlap the page's: the request is taken by one of them.
  {
    std::vector<std::jthread> reloads;
    for (int i = 0; i < 4; ++i) reloads.emplace_back([&] { (void)app->Library(); });
  }
  ASSERT_TRUE(startedAgain("bruma"));
  EXPECT_NE(record("bruma").find("arg=--quorvane-ticket="), std::string::npos) << record("bruma");
  GameView v = view("bruma");
  EXPECT_FALSE(v.Wanted);
  EXPECT_EQ(v.Status, "running");
  EXPECT_EQ(ticketRequests(), 1u);
  EXPECT_EQ(shell.count("failed"), 0u);
}

TEST_F(HandOffTest, ARequestForAGameWithAnUpdateUpdatesItAndThenStartsIt) {
  start();
  install("bruma");
  ASSERT_TRUE(env.svc.publishGame("bruma", {.version = "1.1.0", .notes = "Arreglos."}));
  ASSERT_EQ(view("bruma").Status, "update");
  secondStart("bruma");
  ASSERT_TRUE(startedAgain("bruma"));
  EXPECT_NE(record("bruma").find("version=1.1.0\n"), std::string::npos) << record("bruma");
  EXPECT_EQ(loadInstalled(dir("bruma")).Version, "1.1.0");
  EXPECT_EQ(shell.count("failed"), 0u);
  EXPECT_FALSE(view("bruma").Wanted);
}

TEST_F(HandOffTest, ARequestForAClosedGameStartsItOnceItsServerIsOnline) {
  start();
  install("orilla");
  secondStart("orilla");
  GameView closed = view("orilla");
  ASSERT_EQ(closed.Status, "closed");
  EXPECT_TRUE(closed.Wanted);
  ASSERT_TRUE(env.svc.setServerState("orilla", "online"));
  EXPECT_FALSE(fs::exists(dir("orilla") / "ejecucion.txt")) << "started while its server was down";
  // The watch's tick: the change of state sends "library", and the page reloads.
  (void)app->CheckServers();
  ASSERT_TRUE(startedAgain("orilla"));
  EXPECT_FALSE(view("orilla").Wanted);
}

TEST_F(HandOffTest, ARequestForAGameOutsideTheCatalogueStandsUntilTheGameAppears) {
  start(Reloads::byTest);
  secondStart("nueva");
  ASSERT_TRUE(app->Library());
  ASSERT_TRUE(app->Library());
  ASSERT_TRUE(devservice::generateRelease({.dataDir = env.svc.dataDir(), .game = "nueva", .size = 1000}));
  GameView v = view("nueva");
  ASSERT_EQ(v.Status, "install");
  EXPECT_TRUE(v.Wanted) << "the request was dropped while the game was unknown";
  // Not installed: the request goes, nothing is started, and the player decides.
  EXPECT_FALSE(view("nueva").Wanted);
  EXPECT_EQ(view("nueva").Status, "install");
}

TEST_F(HandOffTest, ARequestForAGameThePlayerCannotStartIsDropped) {
  start(Reloads::byTest);
  struct Case {
    const char* id;
    const char* status;
  };
  for (const Case& c : {Case{"vigia", "buy"}, Case{"ceniza", "unavailable"}, Case{"tessaly", "install"}}) {
    secondStart(c.id);
    GameView v = view(c.id);
    EXPECT_EQ(v.Status, c.status) << c.id;
    EXPECT_TRUE(v.Wanted) << c.id;
    v = view(c.id);
    EXPECT_FALSE(v.Wanted) << c.id;
    EXPECT_EQ(v.Status, c.status) << c.id << ": something was started";
  }
}

TEST_F(HandOffTest, ARequestForARunningGameWaitsForItsExitAndStartsItAgain) {
  start();
  install("bruma");
  ASSERT_TRUE(app->Play("bruma"));
  ASSERT_TRUE(startedAgain("bruma"));
  const std::string first = record("bruma");
  secondStart("bruma");
  GameView v = view("bruma");
  ASSERT_EQ(v.Status, "running");
  EXPECT_TRUE(v.Wanted);
  // The game's exit sends "library"; the page's reload starts it again. The new run finds
  // "detener" too, writes its record and ends.
  writeFile(dir("bruma") / "detener", "");
  ASSERT_TRUE(startedAgain("bruma", first));
  EXPECT_EQ(shell.count("failed"), 0u);
}

TEST_F(HandOffTest, AnAutomaticStartThatFailsIsLoggedAndSentToThePage) {
  start();
  install("bruma");
  fs::remove(dir("bruma") / "bin" / "bruma");  // still "play" by its record, but it cannot start
  CapturedStderr log;
  secondStart("bruma");
  ASSERT_TRUE(shell.waitFor("failed", 1, 15s));
  auto events = shell.events();
  auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.name == "failed"; });
  // The event carries the code the page words, as for a click on "Jugar"; the log line the error.
  EXPECT_EQ(failed->payload, (Json{{"game", "bruma"}, {"code", "launch"}}));
  EXPECT_EQ(occurrences(log.text(), "abrir bruma pedido por el juego: launch"), 1u) << log.text();
  EXPECT_FALSE(view("bruma").Wanted);
}

TEST_F(HandOffTest, AnUpdateThatFailsThreeTimesIsNotStartedAgainUntilANewRequest) {
  start();
  install("bruma");
  ASSERT_TRUE(env.svc.publishGame("bruma", {.version = "1.1.0", .notes = "Arreglos."}));
  noSpace = true;
  CapturedStderr log;
  const std::string givenUp = "abrir bruma pedido por el juego: la actualización falló 3 veces; no se reintenta";
  secondStart("bruma");
  ASSERT_TRUE(eventually([&] { return log.text().find(givenUp) != std::string::npos; }, 60s)) << log.text();
  ASSERT_TRUE(shell.waitFor("failed", 3, 15s));
  // Reloads from here on start nothing: the game stays in "update" and the request stands.
  for (int i = 0; i < 3; ++i) {
    GameView v = view("bruma");
    EXPECT_EQ(v.Status, "update");
    EXPECT_TRUE(v.Wanted);
  }
  EXPECT_EQ(shell.count("failed"), 3u);
  EXPECT_EQ(occurrences(log.text(), givenUp), 1u);

  // A new request counts afresh: with room on the disk the update goes through and the game starts.
  noSpace = false;
  secondStart("bruma");
  ASSERT_TRUE(startedAgain("bruma"));
  EXPECT_EQ(loadInstalled(dir("bruma")).Version, "1.1.0");
  EXPECT_EQ(shell.count("failed"), 3u);
}

}  // namespace
}  // namespace quorvane
