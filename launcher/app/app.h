// The application object: the one backend object bound to the page.
//
// Everything the page can ask for is a bound method registered on the bridge by `bind`; every
// event the backend sends goes through the shell stored by the start-up hook. `mu_` is the one
// lock of the application object: it guards the fields declared after it. It is held for short
// steps only: what a step needs is copied under it, and service calls, dialogs, events, a task's
// callbacks and writes to disk come after it is released. No operation calls another that takes
// it while holding it.
//
// The settings are written outside `mu_`: a change is numbered under `mu_` with the copy that
// holds it, and the settings file drops any copy older than the one it last wrote.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/activity.h"
#include "app/bridge.h"
#include "app/download_settings.h"
#include "app/shell.h"
#include "app/task_notice.h"
#include "base/build_config.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/workers.h"
#include "engine/install.h"
#include "net/server.h"
#include "store/game_lock.h"
#include "store/state.h"

namespace quorvane {

class CredentialStore;

// The answer of `Start`: who is signed in.
struct Session {
  std::optional<Account> Acct;  // "account"
  std::string Email;
  bool Offline = false;
  std::string Platform;
  std::string Version;
  std::string Server;
};
template <class V>
void describe(V& v, Session& s) {
  v("account", s.Acct);
  v("email", s.Email);
  v("offline", s.Offline);
  v("platform", s.Platform);
  v("version", s.Version);
  v("server", s.Server);
}

// One game as the page shows it.
struct GameView {
  std::string ID;
  std::string Name;
  std::string Tagline;
  std::string Site;
  std::string Art;
  std::string Status;
  std::string Closed;
  std::string Dir;
  std::string Version;
  int64_t Size = 0;
  std::string Notes;
  std::string Have;
  std::string Price;
  std::string Store;
  bool Wanted = false;
  std::optional<Progress> Prog;  // "progress"
};
template <class V>
void describe(V& v, GameView& g) {
  v("id", g.ID);
  v("name", g.Name);
  v("tagline", g.Tagline);
  v("site", g.Site);
  v("art", g.Art);
  v("status", g.Status);
  v("closed", g.Closed);
  v("dir", g.Dir);
  v("version", g.Version);
  v("size", g.Size);
  v("notes", g.Notes);
  v("have", g.Have);
  v("price", g.Price);
  v("store", g.Store);
  v("wanted", g.Wanted);
  v("progress", g.Prog);
}

// The launcher's own update state.
struct SelfUpdate {
  std::string State;
  std::string Version;
  std::string Notes;
  bool Required = false;
  std::string Page;
};
template <class V>
void describe(V& v, SelfUpdate& s) {
  v("state", s.State);
  v("version", s.Version);
  v("notes", s.Notes);
  v("required", s.Required);
  v("page", s.Page);
}

// Where the player wants the games in the system's applications menu: `all` false when turned off
// for every game, `off` the games turned off one by one.
struct MenuSettings {
  bool All = true;
  std::vector<std::string> Off;
};
template <class V>
void describe(V& v, MenuSettings& m) {
  v("all", m.All);
  v("off", m.Off);
}

// Game-server states by game id; none while they are not known.
using ServerStates = std::optional<std::map<std::string, std::string>>;

// What tests change about an application object; defaults are the product's values.
struct AppOptions {
  std::string version{kVersion};                  // the running launcher's version ("dev": development)
  std::chrono::milliseconds serverWatch{15'000};  // game-server watch period
  int libraryEvery = 40;                          // watch ticks between full library reloads
  std::chrono::milliseconds progress{500};        // progress report period
  // How often the window looks at what other programs do to the games (a game the command line
  // started, its download, its pause): a few small files and folders per game.
  std::chrono::milliseconds activityWatch{1'000};
  InstallOptions install;  // retry waits, stall limit, free space
  // The running program's file, which a self-update replaces; empty: the one the system names.
  std::filesystem::path program;
};

class App {
 public:
  App(std::shared_ptr<Server> server, Settings settings, CredentialStore& credentials, std::string want = {},
      AppOptions timings = {});
  // Stops the background loops, cancels every task and waits for them.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up hook's first step: keeps the shell's context and the shell itself. Called before
  // any bound method runs, while no other thread uses the object; alone it starts no loop.
  void attach(Ctx ctx, Shell* shell);

  // The start-up hook: `attach`, then the background loops (progress reports and the game-server
  // watch), which run until that context ends or the application object does. It may follow an
  // `attach` with the same context and shell.
  void startup(Ctx ctx, Shell* shell);
  // The before-close hook: true keeps the window open (the player chose to keep downloading).
  [[nodiscard]] bool beforeClose();
  // Whether closing now would ask first: a task runs. A shell whose page can only ask as it goes
  // (a browser's leave question) keeps it told.
  [[nodiscard]] bool closeAsks() const;
  // A second start of the launcher: its arguments and working folder.
  void secondInstance(const std::vector<std::string>& args, const std::string& cwd);

  // Registers every bound method (app/bound_methods.def) on the bridge.
  void bind(Bridge& bridge);

  // Sends an event to the page (a null payload for none). Never called with `mu_` held.
  void emit(const std::string& event, const Json& payload = nullptr);

  // The page's error code for a failure: the service's own code for its answer, else the page code
  // the error or its cause carries ("space:" with the missing bytes), else "server".
  [[nodiscard]] static std::string errorCode(const Error& err);

  // ---- Bound methods of the session
  [[nodiscard]] Session Start();
  [[nodiscard]] Result<Account> Login(const std::string& email, const std::string& password);
  void Logout();

  // ---- Library view
  [[nodiscard]] Result<std::vector<GameView>> Library();

  // ---- Game-server watch
  [[nodiscard]] Result<std::map<std::string, std::string>> CheckServers();

  // ---- Folders and web links
  [[nodiscard]] Result<std::string> ChooseFolder(const std::string& id);
  // Nothing for a game that is not in the catalogue; "folder" when the system could not show it.
  [[nodiscard]] Status ShowFolder(const std::string& id);
  void OpenWeb(const std::string& url);

  // ---- Install tasks (tasks.cpp)
  [[nodiscard]] Status Install(const std::string& id);
  [[nodiscard]] Status Repair(const std::string& id);
  void Pause(const std::string& id);
  [[nodiscard]] Status Uninstall(const std::string& id);
  // Whether this application object has a task or a removal of the game under way (not a bound
  // method: the command line waits on it).
  [[nodiscard]] bool Working(const std::string& id) const;
  // Removes the staged files of a paused download (not a bound method: the page discards one by
  // uninstalling it): the bytes freed; "not_found", "busy" or "running", "disk".
  [[nodiscard]] Result<int64_t> Discard(const std::string& id);

  // ---- Moving (moving.cpp)
  // Asks for a folder as ChooseFolder does and moves the installed game into its own folder there,
  // on a background thread, with the progress of a task: "not_found", "not_installed",
  // "not_empty", "running", "busy"; the move's own failures ("space", "disk") come as "failed".
  // Answers the game's folder from now on, or its folder as it is when the player chose none.
  [[nodiscard]] Result<std::string> Move(const std::string& id);

  // ---- Playing (play.cpp)
  // Starts an installed game with a one-time ticket: "not_found", "not_installed", the server
  // check's errors, "busy", "launcher_old" or "launch".
  [[nodiscard]] Status Play(const std::string& id);
  // Ends the game whichever program of the player started it (not a bound method): false when it
  // does not run; "not_found", "busy" while it is still starting, "launch" when the system refuses.
  [[nodiscard]] Result<bool> Stop(const std::string& id);

  // ---- Download settings (download_settings.cpp)
  // As the settings file holds them now, whichever program wrote it last.
  [[nodiscard]] DownloadSettings GetDownloadSettings();
  // Stores them and applies them to the downloads under way; answers them as stored:
  // "bad_setting", or "disk" when the settings file cannot be written.
  [[nodiscard]] Result<DownloadSettings> SetDownloadSettings(const DownloadSettings& wanted);

  // ---- The applications menu (menu.cpp)
  [[nodiscard]] MenuSettings MenuEntries();
  // Turns the menu entry of one game (`id`), or with an empty id of every game, on or off, and
  // writes or removes what that changes for the installed games: "not_found" for an id that is
  // not in the catalogue.
  [[nodiscard]] Status SetMenuEntry(const std::string& id, bool on);

  // ---- Self-update (update.cpp)
  [[nodiscard]] SelfUpdate SelfUpdateState() const;
  // Swaps in the downloaded launcher, starts it once this process has ended and closes the
  // window: "not_ready", "busy" or "disk".
  [[nodiscard]] Status RestartToUpdate();

 private:
  // The check of one game's server before the game starts; its test reaches it through this.
  friend struct ServerCheckProbe;

  // ---- Background work
  // Runs `work` on a thread the application object owns: joined by the destructor after the
  // root context is cancelled, or earlier once it has ended. Once the destructor has begun, `work`
  // is dropped unrun. Never called with mu_ held.
  void startBackground(Workers::Job work);

  // ---- Session
  // Restores the window if minimised and shows it.
  void focus();
  // Records the signed-in account (none when signed out) and saves the settings.
  void setAccount(const std::optional<Account>& account);
  void signOutLocally();
  // Signs out after the service rejected the sign-in and tells the page ("session").
  void sessionEnded();
  [[nodiscard]] bool signedIn() const;

  // ---- Settings
  // A copy of the settings with the number of the change it holds.
  struct SettingsCopy {
    Settings settings;
    uint64_t change = 0;
  };
  [[nodiscard]] SettingsCopy settingsChanged();  // with mu_ held, after changing settings_
  // With mu_ held, before settings_ is read for a folder or changed: takes up what another program
  // (the command line) wrote to the settings file since this one last read or wrote it.
  void takeNewerSettings();
  void save(const SettingsCopy& copy);  // without mu_; logs a failure

  // ---- Download settings
  // Brings the downloads under way to the download settings as settings_ now holds them; called
  // without mu_ after each change of them (while_playing.cpp).
  void applyDownloadSettings();

  // ---- Library view (library.cpp)
  [[nodiscard]] GameView view(const Game& game);
  [[nodiscard]] std::filesystem::path dirFor(const std::string& id, const std::string& name);
  // A copy of the stored catalogue's entry for the id; none when the id is not there.
  [[nodiscard]] std::optional<Game> game(const std::string& id) const;
  // The service's catalogue, stored for the next start, or the stored one when the service
  // cannot be reached.
  struct Catalogue {
    std::vector<Game> games;
    std::optional<SelfRelease> launcher;  // the launcher's own release, as announced
    bool answered = false;                // false: the stored list, the service unreachable
  };
  [[nodiscard]] Result<Catalogue> catalogue();

  // ---- Game-server watch (server_watch.cpp)
  // Asks for the states afresh when the game has a server: fails with their error, or with
  // "server_down" when its server is not online.
  [[nodiscard]] Status serverUp(const Game& game);
  // Ticks until `stop` ends; run on a thread of its own by the start-up hook.
  void watchServers(const Ctx& stop);

  // ---- Install tasks (tasks.cpp)
  // Starts an install, update or repair of a game of the stored catalogue: "not_found",
  // "running" (the game runs), "busy" (it is being uninstalled); a request for a game that
  // already has a task is absorbed by it.
  [[nodiscard]] Status startTask(const std::string& id, Verify verify);
  // Takes back the claim of a task that does not run.
  void dropClaim(const std::shared_ptr<Task>& task);
  // Runs the install and lets go of the game's lock (`held`) before the page hears of the end.
  void runTask(const Ctx& ctx, const std::shared_ptr<Task>& task, const std::filesystem::path& dir, Verify verify,
               GameLock& held);
  void reportFailure(const std::string& id, const Error& err);
  // Tells the player outside the window that a task of the game finished or failed (the shell
  // decides whether the window is in front).
  void tellEnd(const std::string& id, TaskKind kind, const Status& result);
  // Cancels every task; each ends as paused.
  void stopAll();
  [[nodiscard]] std::vector<std::shared_ptr<Task>> tasksNow() const;
  // Sends "progress" for every task each period until `stop` ends, and publishes it for other
  // programs about once a second; run on a thread of its own.
  void reportProgress(const Ctx& stop);
  // Sends "library" when what other programs do to a game changed, and "progress" for their
  // tasks, each period until `stop` ends; run on a thread of its own (activity_watch.cpp).
  void watchOthers(const Ctx& stop);
  // Drops this program's pause mark of a game.
  void forgetPause(const std::string& id);
  // The stored catalogue's games as (id, name), and this program's record of one.
  [[nodiscard]] std::vector<std::pair<std::string, std::string>> gameNames() const;
  [[nodiscard]] GameActivity activityOf(const std::string& id) const;
  // The Play calls under way and those ever begun: a start holds the game's lock a moment before
  // this program's record says the game runs, and the watch must not take that moment for another
  // program's work.
  std::atomic<int> playing_{0};
  std::atomic<uint64_t> plays_{0};
  [[nodiscard]] size_t runningTasks() const;

  // ---- Moving (moving.cpp)
  // Runs the move and lets go of the game's lock before the page hears of the end.
  void runMove(const Ctx& ctx, const std::shared_ptr<Task>& task, const std::filesystem::path& from,
               const std::filesystem::path& to, GameLock& held);
  // Records the game's folder and writes the settings now: a failure is the caller's to handle.
  [[nodiscard]] Status keepFolder(const std::string& id, const std::filesystem::path& folder);
  // Settles the moves that a kill or a power cut cut short (the start-up hook).
  void settleMoves();

  // ---- While a game runs (while_playing.cpp)
  // Brings the downloads to what the settings call for now that a game runs or none does: their
  // budget, the install work's priority, and for the player's "pause" this program's tasks paused
  // while a game runs and taken up again once none does. Called by the activity watch each period.
  void followGames(bool gameRuns);
  // Takes up a task that followGames paused: false once nothing is left to do for it, true while
  // it is still ending and the next look must try again.
  [[nodiscard]] bool resumeHeld(const std::string& id, Verify verify);
  // With mu_ held: lists this program's install, update and repair tasks in heldBack_, for the
  // caller to cancel and the next look to take up again.
  [[nodiscard]] std::vector<std::shared_ptr<Task>> holdBackTasks();
  // Whether a game ran at the activity watch's last look.
  std::atomic<bool> gameRuns_{false};

  // ---- The applications menu (menu.cpp)
  // Writes the game's entry when it is installed and the settings want it, else removes it, and
  // tells the desktop's caches. A failure is logged: the menu never fails an install.
  void syncMenuEntry(const std::string& id);
  void syncMenuEntry(const Game& game);
  // The native launcher that the entries start.
  [[nodiscard]] std::filesystem::path menuLauncher() const;

  // ---- Playing (play.cpp)
  // Tests pose as a launcher the service no longer accepts through this.
  friend struct PlayProbe;
  // The launcher's arguments for a game: "--desde-launcher", and a one-time ticket when the
  // service gives one.
  [[nodiscard]] std::vector<std::string> launcherArgs();
  // The exit waiter's last step: the game is no longer running.
  void gameExited(const std::string& id);

  // ---- Hand-off (handoff.cpp)
  // Writes launcher.json, which games started by hand read to find this launcher.
  void writeLauncherFile() const;
  // Acts on a standing hand-off request with the views that Library is about to answer.
  void openWanted(const std::vector<GameView>& views);
  // Clears the standing request when it is still `id`; false when another call cleared or replaced it.
  [[nodiscard]] bool dropWanted(const std::string& id);
  // Plays the requested game; run by startBackground. A failure is logged and sent as "failed".
  void playWanted(const std::string& id);
  // Starts the update of the requested game on a background thread, unless one started for the
  // request has not ended yet or they failed too often for this request.
  void updateWanted(const std::string& id);
  // Called at the end of every task of a game, before "library" is sent: ends the request's
  // update in flight and counts it when it failed (a pause is no failure).
  void wantedTaskEnded(const std::string& id, const Status& result);

  // ---- Self-update (update.cpp)
  // Its test drives checkSelf with announcements the service would make.
  friend struct SelfUpdateProbe;
  // One run of the download: its context and the end of its work (defined in update.cpp).
  struct SelfRun;
  // Records the launcher release that the catalogue announced (none when it announced none) and
  // starts its download when this launcher can replace itself.
  void checkSelf(const std::optional<SelfRelease>& announced);
  // The update stage folder beside the program, made when missing; none when the program cannot
  // be replaced or the folder cannot be made.
  [[nodiscard]] std::optional<std::filesystem::path> stageFolder() const;
  // Cancels the run that `run` replaces and starts `run` on a background thread once that one has
  // ended. Never called with mu_ held.
  void startSelfDownload(const std::shared_ptr<SelfRun>& previous, const std::shared_ptr<SelfRun>& run,
                         const std::filesystem::path& stage, const std::string& version);
  // Installs the announced launcher into the update stage folder and records the outcome.
  void downloadSelf(const Ctx& ctx, const std::filesystem::path& stage, const std::string& version);
  // Removes what an applied self-update left beside the program.
  void cleanSelf() const;
  // The latest download run, replaced under mu_ when a new version is announced.
  std::shared_ptr<SelfRun> selfRun_;

  Ctx ctx_ = Context::background();
  Shell* shell_ = nullptr;
  std::shared_ptr<Server> server_;
  CredentialStore& credentials_;

  const AppOptions options_;
  // The file name of this program, which the records of its games and tasks name.
  const std::string program_;
  const std::unique_ptr<Installer> installer_ = std::make_unique<Installer>(*server_, options_.install);
  SettingsFile settingsFile_;

  mutable std::mutex mu_;
  Settings settings_;
  uint64_t settingsChange_ = 0;  // the number of the last change of settings_
  std::optional<Account> account_;
  Activity activity_;  // what each game is doing in this program
  ServerStates servers_;
  SelfUpdate self_;
  // The last announced launcher version refused for not being newer than this one, so that an
  // announcement repeated at every library load is logged once.
  std::string refusedSelf_;
  std::string want_;
  // The game whose update openWanted started and whose task has not ended (empty: none), and how
  // many updates failed in a row for the standing request; a new request counts from 0 again.
  std::string wantUpdate_;
  int wantUpdateFailures_ = 0;
  // The install, update (by record) and repair (by digest) tasks under way, by game: the ones a
  // game's start may pause (a move is no download), each taken up again as what it was.
  std::map<std::string, Verify> installing_;
  // This program's tasks paused because a game runs, to take up when none does.
  std::map<std::string, Verify> heldBack_;

  // The background loops, the background work and the tasks' threads; declared last, so that
  // whatever their jobs use outlives them. The destructor joins them before anything else goes.
  Workers threads_;
};

}  // namespace quorvane
