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
#include "base/utf8_path.h"
#include "cli/cli_shell.h"
#include "cli/download_config.h"
#include "cli/interrupt.h"
#include "cli/json_lines.h"
#include "cli/library_table.h"
#include "cli/line_input.h"
#include "cli/progress.h"
#include "cli/safe_text.h"
#include "cli/session_store.h"
#include "cli/status_report.h"
#include "engine/file_steps.h"
#include "engine/install.h"
#include "net/server.h"
#include "platform/platform.h"
#include "records/ids.h"
#include "store/game_lock.h"
#include "store/progress_record.h"
#include "store/running_lock.h"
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
  SessionStore& sessions;
  const Interrupt& interrupt;
  Language language;
  bool jsonLines = false;  // --json on a task: progress and outcome as JSON lines on stdout
  std::string game;        // the game the outcome line names
  std::string label;       // update --all: the name in front of each message, to tell the games apart
};

// Every line either output gets passes through safeText: the texts spliced into them (names,
// versions, folders) come from the service or the disk.
void printLine(const std::string& text) {
  std::fputs((safeText(text) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void printMessage(const Cli& cli, const std::string& message) {
  const std::string label = cli.label.empty() ? "" : cli.label + ": ";
  std::fputs(("quorvane: " + safeText(label + message) + "\n").c_str(), stderr);
  std::fflush(stderr);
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

// A failure in the command line's own words, with the page code a script reads in --json.
Exit failSaying(const Cli& cli, Exit status, PageCode code, const std::string& message) {
  printMessage(cli, message);
  printOutcome(cli, {.status = status, .code = std::string(textOf(code)), .message = message});
  return status;
}

std::string notSignedIn(Language language) {
  return say("No has iniciado sesión. Inicia sesión con «quorvane login».",
             "You are not signed in. Sign in with «quorvane login».", language);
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
  if (!cli.sessions.lastWrite()) {
    // A session nobody keeps would be "signed in" for this command alone: end it at the service
    // too, rather than leave a live token that no program holds.
    cli.app.Logout();
    printMessage(cli, say("No se ha podido guardar la sesión: ni el servicio de secretos ni el llavero del núcleo la "
                          "aceptan, así que no queda iniciada. «quorvane login --store-token-in-file» la guarda en un "
                          "archivo que solo tu usuario puede leer («quorvane login --help» explica lo que supone); "
                          "--verbose muestra por qué falló cada uno.",
                          "The session could not be kept: neither the Secret Service nor the kernel keyring takes it, "
                          "so you are not signed in. «quorvane login --store-token-in-file» keeps it in a file only "
                          "your user can read («quorvane login --help» says what that means); --verbose shows why "
                          "each one failed.",
                          cli.language));
    return Exit::unstored;
  }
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
  // Asked before Start, which forgets a token the service refuses: no token at all is "not
  // signed in", a refused one "the session expired".
  if (loadToken(cli.sessions).empty()) {
    return std::unexpected(failSaying(cli, Exit::signedOut, PageCode::login, notSignedIn(cli.language)));
  }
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
    std::fprintf(stderr, "quorvane: %s\n", notSignedIn(language).c_str());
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
  // The table's cells are made safe one by one; JSON escapes control characters itself, and the
  // ones it leaves as they are get \u escapes.
  std::fputs((json ? terminalSafeJson(libraryJson(*views)) : libraryTable(*views, cli.language)).c_str(), stdout);
  return Exit::ok;
}

// Not in the catalogue at all: a mistyped id, not a game "not available for your system".
Exit noSuchGame(const Cli& cli, const std::string& id) {
  const std::string message =
      say("Ningún juego tiene el id «", "No game has the id «", cli.language) + id +
      say("»; «quorvane list» muestra los ids.", "»; «quorvane list» shows the ids.", cli.language);
  return failSaying(cli, Exit::notFound, PageCode::not_found, message);
}

std::expected<GameView, Exit> findGame(const Cli& cli, const std::string& id) {
  auto views = library(cli);
  if (!views) return std::unexpected(views.error());
  for (GameView& v : *views) {
    if (v.ID == id) return std::move(v);
  }
  return std::unexpected(noSuchGame(cli, id));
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

// What an uninstall frees: the files the install record lists, as they are on the disk now.
int64_t installedBytes(const fs::path& dir) {
  int64_t total = 0;
  for (const auto& [path, state] : loadInstalled(dir).Files) {
    // The same paths the uninstall itself takes: none that leaves the folder.
    auto relative = files::cleanRelative(path);
    if (!relative) continue;
    std::error_code ec;
    const fs::path file = dir / pathFromUtf8(*relative);
    if (fs::symlink_status(file, ec).type() != fs::file_type::regular) continue;
    const auto size = fs::file_size(file, ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

// The window's question before an uninstall, with the space it frees (`freed` bytes); true for a
// yes. A paused download is discarded after the same question, as the window's "Desinstalar".
std::expected<bool, Exit> confirmUninstall(const Cli& cli, const GameView& view, int64_t freed) {
  const Language l = cli.language;
  std::string question = say("¿Desinstalar ", l) + view.Name + "? " + say("Se borran los archivos del juego de ", l) +
                         view.Dir + say(". Tu cuenta y tu progreso en el juego no se tocan.", l) +
                         say(" Se liberan ", " It frees ", l) + pageSize(freed) + ". " + say("[s/N] ", "[y/N] ", l);
  std::fputs(safeText(question).c_str(), stderr);
  std::fflush(stderr);
  Line answer = readLine(STDIN_FILENO, kMaxLineBytes, [&] { return cli.interrupt.signal() != 0; });
  if (answer.end == LineEnd::stopped) {
    std::fputc('\n', stderr);
    return std::unexpected(interrupted(cli));
  }
  const std::string_view text = answer.text;
  return !text.empty() && std::string_view("sSyY").find(text.front()) != std::string_view::npos;
}

Exit uninstallGame(const Cli& cli, const GameView& view, bool confirmed) {
  if (!confirmed) {
    auto yes = confirmUninstall(cli, view, installedBytes(view.Dir));
    if (!yes) return yes.error();
    if (!*yes) {
      printLine(say("No se ha desinstalado nada.", "Nothing was uninstalled.", cli.language));
      return Exit::declined;
    }
  }
  if (auto removed = cli.app.Uninstall(view.ID); !removed) return failWith(cli, removed.error());
  printLine(view.Name + say(" desinstalado.", " uninstalled.", cli.language));
  return Exit::ok;
}

// Before anything else: a question that nobody can answer is a wrong command line.
bool canConfirm(const Arguments& args) {
  return args.verb != Verb::uninstall || args.yes || ::isatty(STDIN_FILENO) != 0;
}

Exit gameCommand(const Cli& cli, const Arguments& args) {
  if (!canConfirm(args)) {
    printMessage(cli, say("uninstall pregunta antes de borrar, en una terminal; sin ella, añade --yes",
                          "uninstall asks before it deletes, on a terminal; without one, add --yes", cli.language));
    return Exit::usage;
  }
  if (args.all) return updateAll(cli);
  auto view = findGame(cli, args.game);
  if (!view) return view.error();
  if (args.dir) {
    if (Exit moved = pointAt(cli, *view, *args.dir); moved != Exit::ok) return moved;
  }
  const bool installed = !view->Have.empty();
  // Repair mends what is there, as "Reparar" in the window, which a game not installed lacks.
  const bool needsInstalled = args.verb == Verb::update || args.verb == Verb::uninstall || args.verb == Verb::repair;
  if (!installed && needsInstalled) {
    // Another program installing it right now makes it busy, not absent.
    if (auto probe = GameLock::take(view->ID); !probe) return failWith(cli, probe.error());
    return failWith(cli, textOf(PageCode::not_installed));
  }
  if (args.verb == Verb::uninstall) return uninstallGame(cli, *view, args.yes);
  return runTask(cli, args.verb, *view);
}

// ---- Moving

// "Mover" in the window, with the folder given: the move runs as a task, its progress drawn as an
// install's; Ctrl-C stops it and leaves the game where it was.
Exit moveGame(const Cli& cli, const std::string& id, const std::string& folder) {
  auto view = findGame(cli, id);
  if (!view) return view.error();
  if (view->Have.empty()) {
    if (auto probe = GameLock::take(view->ID); !probe) return failWith(cli, probe.error());
    return failWith(cli, textOf(PageCode::not_installed));
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(folder, ec);
  cli.shell.answerFolder((ec ? fs::path(folder) : absolute).string());
  int width = 80;
  const Display mode = cli.jsonLines ? Display::json : displayMode(width);
  ProgressDisplay display(stdout, mode, cli.language, width);
  cli.shell.watch(view->ID, &display);
  auto moved = cli.app.Move(view->ID);
  if (moved && *moved != view->Dir) (void)waitForTask(cli, view->ID);
  cli.shell.stopDisplay();
  display.finish();
  if (!moved) return failWith(cli, moved.error());
  if (cli.interrupt.signal() != 0) {
    if (!cli.jsonLines) {
      printLine(say("Mudanza cancelada: ", "Move cancelled: ", cli.language) + view->Name +
                say(" sigue en ", " stays in ", cli.language) + view->Dir);
    }
    printOutcome(cli, {.status = Exit::interrupted});
    return Exit::interrupted;
  }
  CliShell::TaskEnd end = cli.shell.taskEnd();
  if (!end.failure.empty()) return failWith(cli, end.failure);
  if (!cli.jsonLines) printLine(view->Name + say(" está en ", " is in ", cli.language) + *moved);
  printOutcome(cli, {.version = view->Have, .dir = *moved});
  return Exit::ok;
}

Exit play(const Cli& cli, const std::string& id) {
  auto view = findGame(cli, id);
  if (!view) return view.error();
  // Play itself answers "busy" while another program (a launcher installing it) holds its lock.
  if (auto played = cli.app.Play(id); !played) return failWith(cli, played.error());
  printLine(view->Name + say(" está abierto.", " is running.", cli.language));
  return Exit::ok;
}

// ---- What other programs do

GameReport reportOf(GameView view) {
  GameReport r;
  r.running = runningGame(view.ID);
  if (GameLock::taken(view.ID)) r.task = publishedProgress(view.ID);
  if (!view.Have.empty()) {
    for (const auto& [path, file] : loadInstalled(pathFromUtf8(view.Dir)).Files) r.installedSize += file.Size;
  }
  r.view = std::move(view);
  return r;
}

Exit status(const Cli& cli, const std::string& id, bool json) {
  auto views = library(cli);
  if (!views) return views.error();
  std::vector<GameReport> reports;
  for (GameView& v : *views) {
    if (!id.empty() && v.ID != id) continue;
    GameReport r = reportOf(std::move(v));
    if (id.empty() && !happening(r)) continue;
    reports.push_back(std::move(r));
  }
  if (!id.empty() && reports.empty()) return failWith(cli, textOf(PageCode::not_found));
  if (json) {
    std::fputs(terminalSafeJson(statusJsonText(reports, !id.empty())).c_str(), stdout);
  } else if (!id.empty()) {
    std::fputs(statusText(reports.front(), cli.language).c_str(), stdout);
  } else if (reports.empty()) {
    printLine(say("No hay nada en marcha.", "Nothing is happening.", cli.language));
  } else {
    for (const GameReport& r : reports) std::fputs(statusLine(r, cli.language).c_str(), stdout);
  }
  return Exit::ok;
}

// Waits a little for the game to be gone, so that what a script does next (an uninstall) finds it
// ended; a game that takes longer to close is still told to.
bool waitUntilEnded(const Cli& cli, const std::string& id) {
  constexpr int kLooks = 50;
  for (int look = 0; look < kLooks; ++look) {
    if (!runningGame(id)) return true;
    cli.shell.waitForEvent(kTaskPoll);
    if (cli.interrupt.signal() != 0) break;
  }
  return !runningGame(id);
}

Exit stop(const Cli& cli, const std::string& id) {
  auto view = findGame(cli, id);
  if (!view) return view.error();
  auto stopped = cli.app.Stop(id);
  if (!stopped) return failWith(cli, stopped.error());
  if (!*stopped) {
    printMessage(cli, view->Name + say(" no está abierto.", " is not running.", cli.language));
    return Exit::notFound;
  }
  if (!waitUntilEnded(cli, id)) {
    printLine(view->Name + say(" sigue cerrándose.", " is still closing.", cli.language));
    return Exit::ok;
  }
  printLine(view->Name + say(" cerrado.", " stopped.", cli.language));
  return Exit::ok;
}

Exit cancel(const Cli& cli, const std::string& id, bool confirmed) {
  // Before anything else, as for an uninstall: a question that nobody can answer.
  if (!confirmed && ::isatty(STDIN_FILENO) == 0) {
    printMessage(cli, say("cancel pregunta antes de borrar, en una terminal; sin ella, añade --yes",
                          "cancel asks before it deletes, on a terminal; without one, add --yes", cli.language));
    return Exit::usage;
  }
  auto view = findGame(cli, id);
  if (!view) return view.error();
  if (view->Status != textOf(GameStatus::paused)) {
    if (view->Status == textOf(GameStatus::busy)) return failWith(cli, textOf(PageCode::busy));
    printMessage(cli, view->Name + say(" no tiene una descarga en pausa.", " has no paused download.", cli.language));
    return Exit::notFound;
  }
  if (!confirmed) {
    auto yes = confirmUninstall(cli, *view, view->Prog ? view->Prog->Done : 0);
    if (!yes) return yes.error();
    if (!*yes) {
      printLine(say("No se ha descartado nada.", "Nothing was discarded.", cli.language));
      return Exit::declined;
    }
  }
  auto freed = cli.app.Discard(id);
  if (!freed) return failWith(cli, freed.error());
  printLine(say("Descarga de ", "Discarded the download of ", cli.language) + view->Name +
            say(" descartada: ", ": ", cli.language) + pageSize(*freed) + say(" liberados.", " freed.", cli.language));
  return Exit::ok;
}

// ---- Settings

// The menu entries of one game or all turned on or off: what was written goes, or is written, here
// and now, for the games installed in the folders the settings name.
Exit menuConfig(const Cli& cli, const ConfigChange& change) {
  auto set = cli.app.SetMenuEntry(change.game, change.on);
  // The library last loaded names the games: a game the launcher has never listed has no entry.
  if (!set && is(set.error(), PageCode::not_found)) return noSuchGame(cli, change.game);
  if (!set) return failWith(cli, set.error());
  return Exit::ok;
}

// Asks for no session: the settings are the player's on this machine.
Exit config(const Cli& cli, const Arguments& args) {
  if (args.change && args.change->setting == ConfigChange::Setting::menuEntries) {
    if (Exit done = menuConfig(cli, *args.change); done != Exit::ok) return done;
  }
  DownloadSettings settings = cli.app.GetDownloadSettings();
  if (args.change && args.change->setting != ConfigChange::Setting::menuEntries) {
    auto stored = cli.app.SetDownloadSettings(changed(settings, *args.change));
    if (!stored && is(stored.error(), ErrorKind::disk)) {
      const std::string file = utf8FromPath(configDir() / kSettingsFile);
      return failSaying(cli, Exit::disk, PageCode::disk,
                        say("No se pueden guardar los ajustes en ", "The settings cannot be saved in ", cli.language) +
                            file + say(" (--verbose dice por qué).", " (--verbose says why).", cli.language));
    }
    if (!stored) return failWith(cli, stored.error());
    settings = *stored;
  }
  const MenuSettings menu = cli.app.MenuEntries();
  if (args.json) {
    std::fputs(terminalSafeJson(configJson(settings, menu)).c_str(), stdout);
    return Exit::ok;
  }
  const std::string text = configText(settings) + menuConfigText(menu);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    printLine(text.substr(at, end - at));
  }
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
    case Verb::status:
      return status(cli, args.game, args.json);
    case Verb::stop:
      return stop(cli, args.game);
    case Verb::cancel:
      return cancel(cli, args.game, args.yes);
    case Verb::config:
      return config(cli, args);
    case Verb::move:
      return moveGame(cli, args.game, args.folder);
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
  std::unique_ptr<SessionStore> credentials =
      commandLineSessionStore(configDir(), args.tokenInFile ? FileWrites::allowed : FileWrites::refused);
  CliShell shell;
  Ctx root = Context::background();
  // Declared after what it uses and before the interrupt watch, so that it is destroyed first:
  // its tasks are cancelled and joined while the watch still takes Ctrl-C.
  Interrupt interrupt(signals, root);
  App app(server, loadSettings(), *credentials, "", cliOptions());
  app.startup(root, &shell);
  Cli cli{app, shell, *credentials, interrupt, language};
  cli.jsonLines = args.json && args.verb != Verb::list;
  cli.game = args.game;
  return dispatch(cli, args, signIn);
}

}  // namespace quorvane::cli
