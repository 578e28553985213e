#include "cli/commands.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <vector>

#include "app/app.h"
#include "app/speed_limit.h"
#include "app/vocabulary.h"
#include "cli/cli_shell.h"
#include "cli/interrupt.h"
#include "cli/json_lines.h"
#include "cli/library_table.h"
#include "cli/progress.h"
#include "engine/install.h"
#include "net/server.h"
#include "platform/platform.h"
#include "records/ids.h"
#include "store/game_lock.h"
#include "store/state.h"

namespace quorvane::cli {

namespace fs = std::filesystem;

namespace {

// How long the wait for a task sleeps when no event comes: a bound, not the way it learns the end.
constexpr std::chrono::milliseconds kTaskPoll{200};

// Everything a command works with.
struct Cli {
  App& app;
  CliShell& shell;
  const Interrupt& interrupt;
  Language language;
  bool jsonLines = false;  // --json on a task: progress and outcome as JSON lines on stdout
  std::string game;        // the game the outcome line names
  std::string label;       // update --all: the name in front of each message, to tell the games apart
};

void printLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void printMessage(const Cli& cli, const std::string& message) {
  const std::string label = cli.label.empty() ? "" : cli.label + ": ";
  std::fprintf(stderr, "quorvane: %s%s\n", label.c_str(), message.c_str());
}

void printOutcome(const Cli& cli, Outcome outcome) {
  if (!cli.jsonLines) return;
  outcome.game = cli.game;
  std::fputs(outcomeLine(outcome).c_str(), stdout);
  std::fflush(stdout);
}

Exit failWith(const Cli& cli, std::string_view code) {
  const std::string message = errorMessage(code, cli.language);
  printMessage(cli, message);
  const Exit status = exitFor(code);
  printOutcome(cli, {.status = status, .code = std::string(code), .message = message});
  return status;
}

Exit interrupted(const Cli& cli) {
  printMessage(cli, say("interrumpido", "interrupted", cli.language));
  printOutcome(cli, {.status = Exit::interrupted});
  return Exit::interrupted;
}

Exit failWith(const Cli& cli, const Error& err) {
  // A call that failed because Ctrl-C cancelled it is no failure of the service.
  if (cli.interrupt.signal() != 0) return interrupted(cli);
  return failWith(cli, App::errorCode(err));
}

// ---- Session

Exit login(const Cli& cli, const SignIn& in) {
  auto account = cli.app.Login(in.email, in.password);
  if (!account) return failWith(cli, account.error());
  printLine(say("Sesión iniciada: ", "Signed in: ", cli.language) + account->Name + " <" + account->Email + ">");
  return Exit::ok;
}

Exit logout(const Cli& cli) {
  // Start puts the stored token in place, so that the service ends that session too.
  (void)cli.app.Start();
  cli.app.Logout();
  printLine(say("Sesión cerrada.", "Signed out.", cli.language));
  return Exit::ok;
}

// The signed-in session, or the exit of a command that needs one.
std::expected<Session, Exit> session(const Cli& cli) {
  Session s = cli.app.Start();
  if (cli.interrupt.signal() != 0) return std::unexpected(interrupted(cli));
  if (!s.Acct) return std::unexpected(failWith(cli, textOf(PageCode::login)));
  return s;
}

Exit whoami(const Cli& cli) {
  auto s = session(cli);
  if (!s) return s.error();
  std::string text = s->Acct->Name + " <" + s->Acct->Email + ">";
  if (s->Offline) text += " · " + say("Sin conexión", cli.language);
  printLine(text);
  return Exit::ok;
}

// ---- Library

std::expected<std::vector<GameView>, Exit> library(const Cli& cli) {
  if (auto s = session(cli); !s) return std::unexpected(s.error());
  auto views = cli.app.Library();
  if (!views) return std::unexpected(failWith(cli, views.error()));
  return std::move(*views);
}

// The ids of the library as it was last loaded, from the settings alone: no service, no keyring,
// so that the shell's completion answers at once and never asks for anything.
Exit listIds(Language language) {
  const Settings settings = loadSettings();
  if (!settings.Acct) {
    std::fprintf(stderr, "quorvane: %s\n", errorMessage(textOf(PageCode::login), language).c_str());
    return Exit::signedOut;
  }
  std::string ids;
  // The catalogue came from the service: only a well-formed id reaches the shell's command line.
  for (const Game& g : settings.Games) {
    if (validID(g.ID)) ids += g.ID + "\n";
  }
  std::fputs(ids.c_str(), stdout);
  return Exit::ok;
}

Exit list(const Cli& cli, bool json) {
  auto views = library(cli);
  if (!views) return views.error();
  std::fputs((json ? libraryJson(*views) : libraryTable(*views, cli.language)).c_str(), stdout);
  return Exit::ok;
}

std::expected<GameView, Exit> findGame(const Cli& cli, const std::string& id) {
  auto views = library(cli);
  if (!views) return std::unexpected(views.error());
  for (GameView& v : *views) {
    if (v.ID == id) return std::move(v);
  }
  return std::unexpected(failWith(cli, textOf(PageCode::not_found)));
}

// --dir: the launcher's "Change install folder", by its rule (the game's own folder inside the one
// given, refused while the game is installed where it is).
Exit pointAt(const Cli& cli, GameView& view, const std::string& dir) {
  std::error_code ec;
  fs::path absolute = fs::absolute(dir, ec);
  cli.shell.answerFolder((ec ? fs::path(dir) : absolute).string());
  auto chosen = cli.app.ChooseFolder(view.ID);
  if (!chosen) return failWith(cli, chosen.error());
  view.Dir = *chosen;
  view.Have = installedVersion(*chosen);
  return Exit::ok;
}

// ---- Tasks

Display displayMode(int& width) {
  if (::isatty(STDOUT_FILENO) == 0) return Display::lines;
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
  return Display::bar;
}

// Waits for the task of `id` to end. Its entry leaves the task table before the task's thread
// reports a failure; the game's lock goes only once the thread is done, so taking it (another open
// of the lock file, which conflicts even inside one process) marks the true end. Should another
// program take the lock first, the few moments the report needs are waited for and no more.
GameLock waitForTask(const Cli& cli, const std::string& id) {
  constexpr int kEndLooks = 10;
  for (int looks = 0; looks < kEndLooks;) {
    if (!cli.app.Working(id)) {
      if (auto lock = GameLock::take(id)) return std::move(*lock);
      ++looks;
    }
    cli.shell.waitForEvent(kTaskPoll);
  }
  return GameLock();
}

Status startTask(const Cli& cli, Verb verb, const std::string& id) {
  return verb == Verb::repair ? cli.app.Repair(id) : cli.app.Install(id);
}

Exit runTask(const Cli& cli, Verb verb, const GameView& view) {
  int width = 80;
  Display mode = cli.jsonLines ? Display::json : displayMode(width);
  ProgressDisplay display(stdout, mode, cli.language, width);
  cli.shell.watch(view.ID, &display);
  Status started = startTask(cli, verb, view.ID);
  GameLock ended;
  if (started) ended = waitForTask(cli, view.ID);
  cli.shell.stopDisplay();
  display.finish();
  if (!started) return failWith(cli, started.error());
  if (cli.interrupt.signal() != 0) {
    if (!cli.jsonLines) printLine(say("Descarga en pausa. Seguirá donde se quedó.", cli.language));
    printOutcome(cli, {.status = Exit::interrupted});
    return Exit::interrupted;
  }
  CliShell::TaskEnd end = cli.shell.taskEnd();
  if (end.sessionEnded) return failWith(cli, textOf(PageCode::login));
  if (!end.failure.empty()) return failWith(cli, end.failure);
  if (!cli.jsonLines) {
    printLine(view.Name + " " + view.Version + say(" está listo en ", " is ready in ", cli.language) + view.Dir);
  }
  printOutcome(cli, {.version = view.Version, .dir = view.Dir});
  return Exit::ok;
}

// An installed game with another version published, or whose update waits paused.
bool updateDue(const GameView& view) {
  if (view.Have.empty()) return false;
  return (!view.Version.empty() && view.Version != view.Have) || view.Status == textOf(GameStatus::paused);
}

// update --all: one game after another, each with its own outcome; a failure does not stop the
// others, but Ctrl-C and an ended session do, since every later game would end the same way.
Exit updateAll(const Cli& cli) {
  auto views = library(cli);
  if (!views) return views.error();
  std::vector<GameView> due;
  std::ranges::copy_if(*views, std::back_inserter(due), updateDue);
  if (due.empty() && !cli.jsonLines) {
    printLine(say("Todos los juegos instalados están al día.", "Every installed game is up to date.", cli.language));
  }
  Exit first = Exit::ok;
  for (const GameView& view : due) {
    Cli one = cli;
    one.game = view.ID;
    one.label = view.Name;
    const Exit ended = runTask(one, Verb::update, view);
    if (ended == Exit::interrupted || ended == Exit::signedOut) return ended;
    if (first == Exit::ok) first = ended;
  }
  return first;
}

Exit uninstallGame(const Cli& cli, const GameView& view) {
  if (auto removed = cli.app.Uninstall(view.ID); !removed) return failWith(cli, removed.error());
  printLine(view.Name + say(" desinstalado.", " uninstalled.", cli.language));
  return Exit::ok;
}

Exit gameCommand(const Cli& cli, const Arguments& args) {
  if (args.all) return updateAll(cli);
  auto view = findGame(cli, args.game);
  if (!view) return view.error();
  if (args.dir) {
    if (Exit moved = pointAt(cli, *view, *args.dir); moved != Exit::ok) return moved;
  }
  const bool installed = !view->Have.empty();
  if (!installed && (args.verb == Verb::update || args.verb == Verb::uninstall)) return failWith(cli, "not_installed");
  if (args.verb == Verb::uninstall) return uninstallGame(cli, *view);
  return runTask(cli, args.verb, *view);
}

Exit play(const Cli& cli, const std::string& id) {
  auto view = findGame(cli, id);
  if (!view) return view.error();
  // Play itself answers "busy" while another program (a launcher installing it) holds its lock.
  if (auto played = cli.app.Play(id); !played) return failWith(cli, played.error());
  printLine(view->Name + say(" está abierto.", " is running.", cli.language));
  return Exit::ok;
}

Exit dispatch(const Cli& cli, const Arguments& args, const std::optional<SignIn>& signIn) {
  switch (args.verb) {
    case Verb::login:
      return login(cli, *signIn);
    case Verb::logout:
      return logout(cli);
    case Verb::whoami:
      return whoami(cli);
    case Verb::list:
      return list(cli, args.json);
    case Verb::play:
      return play(cli, args.game);
    case Verb::install:
    case Verb::update:
    case Verb::repair:
    case Verb::uninstall:
      return gameCommand(cli, args);
    case Verb::none:
      break;
  }
  return Exit::usage;
}

AppOptions cliOptions() {
  AppOptions options;
  // A folder never qualifies as a program to replace: the command line neither downloads nor
  // applies launcher updates, nor writes launcher.json (games started by hand find the window).
  auto self = selfPath();
  options.program = self ? self->parent_path() : fs::path("/");
  options.install.speedLimit = speedLimitFromEnv();
  return options;
}

}  // namespace

Exit runCommand(const Arguments& args, const std::optional<SignIn>& signIn, const sigset_t& signals,
                Language language) {
  if (args.verb == Verb::list && args.ids) return listIds(language);
  auto server = std::make_shared<Server>(serverBaseFromEnv());
  std::unique_ptr<CredentialStore> credentials = systemCredentialStore();
  CliShell shell;
  Ctx root = Context::background();
  // Declared after what it uses and before the interrupt watch, so that it is destroyed first:
  // its tasks are cancelled and joined while the watch still takes Ctrl-C.
  Interrupt interrupt(signals, root);
  App app(server, loadSettings(), *credentials, "", cliOptions());
  app.startup(root, &shell);
  Cli cli{app, shell, interrupt, language};
  cli.jsonLines = args.json && args.verb != Verb::list;
  cli.game = args.game;
  return dispatch(cli, args, signIn);
}

}  // namespace quorvane::cli
