/*
 * Turns the words after the program's name into one Arguments record, and writes the help from the
 * same tables that the parser reads. Words are taken left to right and judged by the command read
 * so far, so an option that belongs to a command must follow its name. Rules that involve several
 * words wait until the line has ended. Inside the reader a step answers an empty string when it
 * went well, or else the reason in the user's language, and the first reason ends the parse. The
 * completion's word lists come from the tables too.
 */
#include "cli/arguments.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cli/exit_codes.h"

namespace quorvane::cli {

namespace {

// One row per command. The two long texts serve twice: helpText prints them whole, and programHelp
// cuts them at the first full stop or line break for its list, so a text needs at least one of the
// two.
struct VerbInfo {
  Verb verb;
  std::string_view name;
  std::string_view synopsis;
  std::string_view spanish;
  std::string_view english;
};

// Every Verb except none must have a row here, because infoOf looks rows up without a check. The
// order of the rows is the order of the program's help and of commandNames, and it settles ties in
// nearestCommand. The options named in a synopsis are text for the reader; what the parser accepts
// is decided in kOptions.
constexpr VerbInfo kVerbs[] = {
    {Verb::login, "login", "login [EMAIL] [--password-stdin] [--store-token-in-file]",
     "Inicia sesión. La contraseña se pide sin eco en la terminal, o se lee de la primera línea de la\n"
     "entrada estándar con --password-stdin (4 KiB como mucho). La sesión es la misma que la del\n"
     "launcher y se guarda en el servicio de secretos del escritorio; sin él (por SSH, en un servidor),\n"
     "en el llavero persistente del núcleo, que la olvida tras unos días sin uso.\n"
     "--store-token-in-file: si ninguno de los dos la acepta, guarda la sesión en un archivo sin cifrar\n"
     "de la carpeta de configuración (sesion.json, que solo tu usuario puede leer). Quien pueda leer\n"
     "tus archivos podrá usar tu cuenta hasta que cierres la sesión con «quorvane logout».",
     "Signs in. The password is asked for without echo on the terminal, or read from the first line of\n"
     "standard input with --password-stdin (4 KiB at most). The session is the launcher's own and is\n"
     "kept in the desktop's Secret Service; without one (over SSH, on a server), in the kernel's\n"
     "persistent keyring, which forgets it after a few days without use.\n"
     "--store-token-in-file: when neither takes it, keeps the session in an unencrypted file in the\n"
     "configuration folder (sesion.json, readable by your user only). Whoever can read your files can\n"
     "use your account until you sign out with «quorvane logout»."},
    {Verb::logout, "logout", "logout", "Cierra la sesión, aquí y en el launcher.",
     "Signs out, here and in the launcher."},
    {Verb::whoami, "whoami", "whoami", "Muestra la cuenta con la sesión iniciada.", "Shows the signed-in account."},
    {Verb::list, "list", "list [--json|--ids]",
     "Muestra la biblioteca: cada juego con su estado y sus versiones. Con --json, la lista que recibe\n"
     "la ventana del launcher, para programas. Con --ids, solo el id de cada juego, uno por línea, de la\n"
     "biblioteca que se cargó la última vez, sin preguntar al servicio (lo usa el completado del shell).",
     "Shows the library: each game with its status and versions. With --json, the list the launcher's\n"
     "window gets, for scripts. With --ids, only each game's id, one per line, from the library as it\n"
     "was last loaded, without asking the service (the shell completion uses it)."},
    {Verb::install, "install", "install GAME [--dir FOLDER] [--json]",
     "Instala el juego, o lo pone al día. Ctrl-C lo deja en pausa: la próxima vez sigue donde se quedó.\n"
     "--dir elige la carpeta, como «Cambiar carpeta de instalación» en el launcher: el juego va a\n"
     "FOLDER/<nombre del juego>, salvo que FOLDER ya se llame así.",
     "Installs the game, or brings it up to date. Ctrl-C pauses it: next time it goes on where it left off.\n"
     "--dir chooses the folder, as «Change install folder» in the launcher does: the game goes to\n"
     "FOLDER/<game name>, unless FOLDER already has that name."},
    {Verb::update, "update", "update GAME|--all [--dir FOLDER] [--json]",
     "Pone al día un juego instalado: solo se descargan los archivos que han cambiado. Con --all,\n"
     "cada juego instalado que tenga una versión nueva, uno tras otro; si uno falla se sigue con los\n"
     "demás y el estado de salida es el del primero que falló.",
     "Brings an installed game up to date: only the files that changed are downloaded. With --all,\n"
     "every installed game that has a new version, one after another; when one fails the others still\n"
     "go, and the exit status is that of the first that failed."},
    {Verb::repair, "repair", "repair GAME [--dir FOLDER] [--json]",
     "Revisa cada archivo del juego y vuelve a descargar los que no estén bien.",
     "Checks every file of the game and downloads again the ones that are not right."},
    {Verb::uninstall, "uninstall", "uninstall GAME [--dir FOLDER] [--yes]",
     "Borra los archivos del juego. Tu cuenta y tu progreso en el juego no se tocan. En una terminal\n"
     "pregunta antes, con el espacio que se libera; --yes no pregunta, y sin terminal hace falta.",
     "Deletes the game's files. Your account and your progress in the game are not touched. On a\n"
     "terminal it asks first, saying the space it frees; --yes does not ask, and without a terminal\n"
     "it is needed."},
    {Verb::move, "move", "move GAME FOLDER [--json]",
     "Mueve el juego instalado a otra carpeta, como «Mover» en el launcher: va a FOLDER/<nombre del\n"
     "juego>, salvo que FOLDER ya se llame así, y esa carpeta tiene que estar vacía o no existir. En el\n"
     "mismo disco se cambia de nombre al momento; a otro disco se copia cada archivo, comprobándolo, y\n"
     "se borra la copia vieja al final. Tus propios archivos de la carpeta del juego van también. Si se\n"
     "corta (Ctrl-C, un apagón), el juego sigue entero en una de las dos carpetas. Con --json, líneas\n"
     "de progreso y de final como las de «quorvane install --help», con phase moving.",
     "Moves the installed game to another folder, as «Move» in the launcher does: it goes to\n"
     "FOLDER/<game name>, unless FOLDER already has that name, and that folder must be empty or not\n"
     "exist. On the same disk it is renamed at once; to another disk every file is copied and checked,\n"
     "and the old copy is deleted at the end. Your own files in the game's folder go too. If it is cut\n"
     "short (Ctrl-C, a power cut), the game stays whole in one of the two folders. With --json, progress\n"
     "and outcome lines as those of «quorvane install --help», with phase moving."},
    {Verb::play, "play", "play GAME", "Abre el juego con una entrada de un solo uso, como «Jugar» en el launcher.",
     "Starts the game with a one-time ticket, as «Play» in the launcher does."},
    {Verb::status, "status", "status [GAME] [--json]",
     "Dice qué se está haciendo con el juego en cualquier programa (fase, hecho y total, velocidad y\n"
     "tiempo restante), o su versión instalada, carpeta, tamaño y si está abierto. Sin GAME, una línea\n"
     "por juego con algo en marcha. Con --json, lo mismo para programas.",
     "Tells what any program is doing to the game (phase, done and total, speed and time left), or its\n"
     "installed version, folder, size and whether it runs. Without GAME, one line per game that something\n"
     "is happening to. With --json, the same for scripts."},
    {Verb::stop, "stop", "stop GAME",
     "Cierra el juego que abrió el launcher, lo abriera la ventana o la línea de órdenes.",
     "Ends the game that the launcher started, from the window or from the command line."},
    {Verb::cancel, "cancel", "cancel GAME [--yes]",
     "Descarta una descarga en pausa: borra lo descargado y dice cuánto espacio queda libre. En una\n"
     "terminal pregunta antes, como la desinstalación; --yes no pregunta, y sin terminal hace falta.",
     "Discards a paused download: deletes what was downloaded and says how much space it frees. On a\n"
     "terminal it asks first, as an uninstall does; --yes does not ask, and without a terminal it is needed."},
    {Verb::config, "config",
     "config [download-limit RATE | while-playing continue|limit RATE|pause | menu-entries [GAME] on|off] [--json]",
     "Muestra o cambia los ajustes de descarga, los de «Descargas» en el launcher. Sin más, una línea por\n"
     "ajuste, escrita como se cambia; con --json, el objeto que recibe la ventana.\n"
     "download-limit RATE: el límite de todas las descargas juntas, las de cualquier programa del\n"
     "launcher. RATE es un número con K, M o G (mil, un millón o mil millones de bytes por segundo:\n"
     "20M, 500K, 1.5M), de 10K a 10G, u off para no poner límite.\n"
     "while-playing: qué hacen las descargas mientras hay un juego abierto: continue sigue igual,\n"
     "limit RATE baja el límite a RATE, pause las pone en pausa; al cerrarse el último juego vuelven\n"
     "a ir como antes.\n"
     "menu-entries on|off: si cada juego instalado tiene su entrada en el menú de aplicaciones del\n"
     "sistema (el menú Inicio en Windows); menu-entries GAME on|off, la de un juego. off borra lo\n"
     "escrito, on lo escribe para los juegos instalados. Sin más, config solo lo muestra cuando algo\n"
     "está en off. Se guarda en los ajustes del launcher, los mismos de la ventana.",
     "Shows or changes the download settings, those of «Downloads» in the launcher. On its own, one line\n"
     "per setting, written as it is changed; with --json, the object the window gets.\n"
     "download-limit RATE: the limit of all downloads together, those of any program of the launcher.\n"
     "RATE is a number with K, M or G (a thousand, a million or a billion bytes per second: 20M, 500K,\n"
     "1.5M), from 10K to 10G, or off for no limit.\n"
     "while-playing: what downloads do while a game is open: continue carries on as usual, limit RATE\n"
     "lowers the limit to RATE, pause pauses them; once the last game closes they go back to how they\n"
     "were.\n"
     "menu-entries on|off: whether each installed game has its entry in the system's applications menu\n"
     "(the Start menu on Windows); menu-entries GAME on|off, one game's. off removes what was written,\n"
     "on writes it for the installed games. On its own, config shows it only while something is off.\n"
     "It is kept in the launcher's settings, the window's own."},
};

// Exact match, case included; null when no row has the name. "help" has no row, so Reader::command
// deals with it before asking here. The pointer leads into the constant table and stays valid.
const VerbInfo* verbNamed(std::string_view name) {
  auto found = std::ranges::find(kVerbs, name, &VerbInfo::name);
  return found != std::end(kVerbs) ? &*found : nullptr;
}

// The result of the search is dereferenced unchecked, so `verb` must have a row. Verb::none has
// none, which is why helpText turns it aside first.
const VerbInfo& infoOf(Verb verb) {
  return *std::ranges::find(kVerbs, verb, &VerbInfo::verb);
}

// The commands that cannot do without a game (update can, with --all). status is left out because
// its game is optional, so operand() names it separately; a game after "config menu-entries"
// travels among the setting words instead.
bool takesGame(Verb v) {
  return v == Verb::install || v == Verb::update || v == Verb::repair || v == Verb::uninstall || v == Verb::move ||
         v == Verb::play || v == Verb::stop || v == Verb::cancel;
}
// move is not here: its folder is a plain word after the game, not an option.
bool takesDir(Verb v) {
  return v == Verb::install || v == Verb::update || v == Verb::repair || v == Verb::uninstall;
}
// Decides two things at once: that --json is accepted, and that helpText adds the description of
// the JSON lines. A command put here gets both.
bool followsTask(Verb v) {
  return v == Verb::install || v == Verb::update || v == Verb::repair;
}

// `on` tells for which commands the option exists, and `flag` which bool of Arguments it sets. A
// new plain switch therefore needs a row and a bool, with no change to the parser.
struct OptionInfo {
  std::string_view name;
  bool (*on)(Verb);
  bool Arguments::*flag;  // null: --dir, which takes a folder
};

// Reader::option asks `on` with the command read so far. Before any command that is Verb::none,
// for which --verbose alone answers true, so "--verbose list" is accepted and "--json list" is
// not.
constexpr OptionInfo kOptions[] = {
    {"--json",
     [](Verb v) {
       // move is named apart from followsTask because its own help text already covers its JSON
       // lines and points to install's help for their form.
       return v == Verb::list || v == Verb::status || v == Verb::config || v == Verb::move || followsTask(v);
     },
     &Arguments::json},
    {"--ids", [](Verb v) { return v == Verb::list; }, &Arguments::ids},
    {"--all", [](Verb v) { return v == Verb::update; }, &Arguments::all},
    {"--dir", takesDir, nullptr},
    {"--password-stdin", [](Verb v) { return v == Verb::login; }, &Arguments::passwordStdin},
    {"--store-token-in-file", [](Verb v) { return v == Verb::login; }, &Arguments::tokenInFile},
    {"--yes", [](Verb v) { return v == Verb::uninstall || v == Verb::cancel; }, &Arguments::yes},
    {"--verbose", [](Verb) { return true; }, &Arguments::verbose},
};

// The lines of progress that --json writes, for the help of the commands that run a task.
constexpr std::string_view kJsonSpanish =
    "\n\nCon --json, la salida estándar es una línea JSON por cada paso del progreso:\n"
    "  {\"game\":\"bruma\",\"phase\":\"downloading\",\"done\":420000,\"total\":1000000,\"speed\":512000,\"eta\":2}\n"
    "phase es checking, verifying, downloading o installing; done y total, bytes; speed, bytes por\n"
    "segundo (0 mientras no se sabe); eta, segundos que quedan (null mientras no se sabe). La última\n"
    "línea de cada juego dice cómo acabó, con el estado de salida de ese juego:\n"
    "  {\"game\":\"bruma\",\"outcome\":\"done\",\"status\":0,\"version\":\"1.1.0\",\"dir\":\"/home/ana/Bruma\"}\n"
    "  {\"game\":\"bruma\",\"outcome\":\"failed\",\"status\":7,\"code\":\"busy\",\"message\":\"Espera a que…\"}\n"
    "  {\"game\":\"bruma\",\"outcome\":\"paused\",\"status\":130}\n"
    "update --all no pone \"game\" en un fallo de antes de elegir sus juegos (una sesión caducada, sin\n"
    "conexión). Los mensajes siguen yendo a la salida de errores.";
// Like its Spanish twin it opens with two line breaks, because helpText appends it straight after
// the command's text, which ends without one.
constexpr std::string_view kJsonEnglish =
    "\n\nWith --json, standard output is one JSON line for each step of the progress:\n"
    "  {\"game\":\"bruma\",\"phase\":\"downloading\",\"done\":420000,\"total\":1000000,\"speed\":512000,\"eta\":2}\n"
    "phase is checking, verifying, downloading or installing; done and total are bytes; speed, bytes per\n"
    "second (0 while not known); eta, seconds left (null while not known). The last line of each game\n"
    "tells how it ended, with that game's exit status:\n"
    "  {\"game\":\"bruma\",\"outcome\":\"done\",\"status\":0,\"version\":\"1.1.0\",\"dir\":\"/home/ana/Bruma\"}\n"
    "  {\"game\":\"bruma\",\"outcome\":\"failed\",\"status\":7,\"code\":\"busy\",\"message\":\"Wait until…\"}\n"
    "  {\"game\":\"bruma\",\"outcome\":\"paused\",\"status\":130}\n"
    "update --all leaves \"game\" out of a failure before it picked its games (an expired session, no\n"
    "connection). Messages still go to standard error.";

// The fewest letters added, removed, changed or swapped with their neighbour to turn one word into
// the other (the optimal string alignment distance): a swap ("lgoin") is the commonest slip.
size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i letters of `a` and the first j of `b`; the extra
  // row and column stand for the empty word.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Against an empty word the distance is the length: i removals here, j additions in the next
  // line.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of three ways here: drop a letter of `a`, add one of `b`, or go on from both
      // prefixes one shorter, which is free when the letters agree.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours swapped count as one step from the prefixes before both. For "lgoin" and
      // "login" at i = 3, j = 3, "go" faces "og", so the cell becomes d[1][1] + 1 = 1 where the
      // three ways above give 2. The test for i and j above 1 comes first because the indexes are
      // unsigned and i - 2 would wrap.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The folder as the launcher will keep it: its settings are JSON text, which holds UTF-8 only,
// so a name in another encoding would be stored replaced and the game's files lost to it.
bool utf8Folder(const std::string& value) {
  // The absolute path is what gets checked, so a plain "games" typed inside a folder whose own
  // name is not UTF-8 is refused as well. If the path cannot be made absolute, the text as typed
  // is checked alone. It passes when validUtf8 gives it back unchanged.
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(value, ec);
  const std::string whole = ec ? value : absolute.string();
  return validUtf8(whole) == whole;
}

// Reads the arguments one by one; a failure is the reason in the language given.
class Reader {
 public:
  // The span does not own the strings, so they must outlive the Reader. One Reader serves one
  // read(): `at_` starts again at zero there, but `read_` keeps what was gathered.
  Reader(std::span<const std::string> args, Language language) : args_(args), language_(language) {}

  // First every word goes to its place, then the line is checked as a whole. The later checks rely
  // on this order: a game may come before or after --all, for instance, and is known for certain
  // at the end alone.
  std::expected<Arguments, std::string> read() {
    for (at_ = 0; at_ < args_.size(); ++at_) {
      // one() may move `at_` forward itself, when --dir takes the following word as its value.
      if (auto bad = one(args_[at_]); !bad.empty()) return std::unexpected(bad);
    }
    // Comes before the checks for missing words, so "install --help" is a good line without a
    // game. It comes after the loop, so an unknown option on the same line is still reported.
    if (read_.help || read_.version) return read_;
    if (read_.verb == Verb::none) return std::unexpected(say("falta la orden", "a command is missing", language_));
    if (auto bad = together(); !bad.empty()) return std::unexpected(bad);
    // --all stands in for the game. It can be set for update alone, as its row in kOptions says.
    if (takesGame(read_.verb) && read_.game.empty() && !read_.all) {
      return std::unexpected(say("falta el juego (GAME)", "the game (GAME) is missing", language_));
    }
    if (read_.verb == Verb::move && read_.folder.empty()) {
      return std::unexpected(say("falta la carpeta (FOLDER)", "the folder (FOLDER) is missing", language_));
    }
    // The setting words are read together, since what one means depends on the others: after
    // menu-entries there may be a game or directly on or off. "config --help" has already returned
    // above, so its words are not examined.
    if (read_.verb == Verb::config) {
      auto change = readConfigWords(read_.settingWords, language_);
      if (!change) return std::unexpected(change.error());
      read_.change = *change;
    }
    return read_;
  }

 private:
  // The order of the tests matters. Help is recognised anywhere except as the value of --dir;
  // --version counts before the command, and after it falls through to option(), which has no row
  // for it. Whatever else starts with a dash is an option, so a game or a folder given as a plain
  // word cannot start with one.
  std::string one(const std::string& arg) {
    // The comma sets the field and then yields the empty string that means success; the other
    // returns of this shape do the same.
    if (arg == "--help" || arg == "-h") return (read_.help = true, "");
    if (arg == "--version" && read_.verb == Verb::none) return (read_.version = true, "");
    if (arg.starts_with("-")) return option(arg);
    if (read_.verb == Verb::none) return command(arg);
    return operand(arg);
  }

  std::string command(const std::string& arg) {
    // "help install": the command read next names the help wanted.
    if (arg == "help") return (read_.help = true, "");
    // While this has not matched, the verb stays none and the next word comes here again; that is
    // how "help install" sets both help and verb. After a command the word "help" is an operand:
    // "install help" asks for a game of that name.
    if (const VerbInfo* info = verbNamed(arg)) return (read_.verb = info->verb, "");
    std::string reason = say("orden desconocida: ", "unknown command: ", language_) + arg;
    if (auto near = nearestCommand(arg)) {
      reason += say(" (¿quisiste decir «", " (did you mean «", language_) + *near + "»?)";
    }
    return reason;
  }

  // Fills the places of the command in order and refuses what is left over. "move bruma
  // /mnt/games" sets the game with its first word and the folder with the second; a third reaches
  // the last line. config takes any number of words, to be judged at the end.
  std::string operand(const std::string& arg) {
    if ((takesGame(read_.verb) || read_.verb == Verb::status) && read_.game.empty()) return (read_.game = arg, "");
    if (read_.verb == Verb::move && read_.folder.empty()) return folder(arg);
    if (read_.verb == Verb::login && read_.email.empty()) return (read_.email = arg, "");
    if (read_.verb == Verb::config) return (read_.settingWords.push_back(arg), "");
    return say("sobra un argumento: ", "unexpected argument: ", language_) + arg;
  }

  // An option must fit both the name and the command, so a real option on the wrong command is
  // reported as unknown too. Switches need the exact word: "--json=1" is refused. Giving a switch
  // twice changes nothing.
  std::string option(const std::string& arg) {
    for (const OptionInfo& known : kOptions) {
      if (!known.on(read_.verb)) continue;
      if (known.flag != nullptr && arg == known.name) return (read_.*known.flag = true, "");
      // The "=" belongs to the prefix compared, so that "--directory" is not taken for --dir.
      if (known.flag == nullptr && (arg == known.name || arg.starts_with(std::string(known.name) + "="))) {
        return dir(arg);
      }
    }
    return say("opción desconocida: ", "unknown option: ", language_) + arg;
  }

  // The options that exclude each other or the game.
  std::string together() const {
    // Only list has --ids, so this pair can arise there alone.
    if (read_.ids && read_.json)
      return say("--ids y --json no van juntas", "--ids and --json do not go together", language_);
    // Caught here for both orders, "update bruma --all" and "update --all bruma", because both
    // values are in by now.
    if (read_.all && !read_.game.empty()) {
      return say("--all va sin juego: ", "--all takes no game: ", language_) + read_.game;
    }
    if (read_.all && read_.dir) {
      return say("--all va sin --dir: cada juego sigue en su carpeta",
                 "--all takes no --dir: each game stays in its folder", language_);
    }
    return "";
  }

  // The folder of move, held to the same rule as --dir, so that a name the settings could not keep
  // is refused while the line is still being read.
  std::string folder(const std::string& arg) {
    if (!utf8Folder(arg)) {
      return say("la carpeta no es texto UTF-8 (el launcher guarda las carpetas como UTF-8): elige otra",
                 "the folder is not UTF-8 text (the launcher keeps folders as UTF-8): choose another one", language_);
    }
    read_.folder = arg;
    return "";
  }

  // Accepts "--dir FOLDER" and "--dir=FOLDER". When it is given more than once, the last folder
  // stays.
  std::string dir(const std::string& arg) {
    std::string value;
    if (arg == "--dir") {
      if (at_ + 1 >= args_.size()) return say("falta la carpeta de --dir", "--dir needs a folder", language_);
      // Moving `at_` consumes the folder, or read() would meet it again as an operand. The word is
      // taken whatever it looks like: in "--dir --json" the folder is "--json".
      value = args_[++at_];
    } else {
      // 6 is the length of "--dir=", so "--dir=/mnt/games" leaves "/mnt/games".
      value = arg.substr(6);
    }
    // Reached with nothing by "--dir=" and by an empty word after --dir.
    if (value.empty()) return say("falta la carpeta de --dir", "--dir needs a folder", language_);
    if (!utf8Folder(value)) {
      return say("la carpeta de --dir no es texto UTF-8 (el launcher guarda las carpetas como UTF-8): elige otra",
                 "the --dir folder is not UTF-8 text (the launcher keeps folders as UTF-8): choose another one",
                 language_);
    }
    read_.dir = value;
    return "";
  }

  std::span<const std::string> args_;
  Language language_;
  // Position of the word being read, shared by the loop in read() and by dir(), which steps over
  // the folder it takes.
  size_t at_ = 0;
  Arguments read_;
};

// Where the summaries start in the program's help, counted in characters from the left edge.
constexpr size_t kColumn = 36;

std::string programHelp(Language language) {
  std::string text =
      say("Uso: quorvane ORDEN [OPCIONES]\n\nÓrdenes:\n", "Usage: quorvane COMMAND [OPTIONS]\n\nCommands:\n", language);
  for (const VerbInfo& info : kVerbs) {
    std::string line = "  " + std::string(info.synopsis);
    // A synopsis too long for the column puts its summary under it, in the column.
    if (line.size() + 2 > kColumn) line += "\n";
    // A short synopsis is padded to the column: "  logout" goes from 8 characters to 36. The one
    // of login is 58 with its indent, 59 with the line break, and grows to 95, which puts 36
    // blanks on the new line. Sizes are bytes, which equal columns as long as the synopses are
    // plain ASCII.
    line.resize(line.ends_with('\n') ? line.size() + kColumn : kColumn, ' ');
    std::string summary = say(info.spanish, info.english, language);
    text += line + summary.substr(0, summary.find_first_of(".\n") + 1) + "\n";
  }
  text +=
      say("\n«quorvane ORDEN --help» explica cada orden. Usa la configuración, la sesión y las carpetas\n"
          "del launcher; el idioma sigue a LC_ALL, LC_MESSAGES o LANG (español si dice «es»). Con\n"
          "--verbose, antes de cada mensaje se ve también el registro del launcher.\n",
          "\n«quorvane COMMAND --help» explains each command. It uses the launcher's settings, session and\n"
          "folders; the language follows LC_ALL, LC_MESSAGES or LANG (Spanish when it says «es»). With\n"
          "--verbose, the launcher's log shows before each message too.\n",
          language);
  return text + say("\nEstado de salida:\n", "\nExit status:\n", language) + exitTable(language);
}

}  // namespace

std::optional<std::string> nearestCommand(std::string_view typed) {
  // A third of the word, at least one: "instal" finds "install", "lst" finds "list", but a word
  // that merely shares a few letters with a command is left alone.
  const size_t allowed = std::max<size_t>(1, typed.size() / 3);
  const VerbInfo* best = nullptr;
  // Starting one above the limit lets a single comparison do both jobs: reject what is too far and
  // keep the nearest. For "lgoin" the limit is 5 / 3 = 1, the start 2, and "login" at distance 1
  // gets in.
  size_t bestDistance = allowed + 1;
  for (const VerbInfo& info : kVerbs) {
    const size_t distance = editDistance(typed, info.name);
    // Strictly less, so of two equally near commands the one higher in kVerbs is offered.
    if (distance < bestDistance) best = &info, bestDistance = distance;
  }
  if (best == nullptr) return std::nullopt;
  return std::string(best->name);
}

std::expected<Arguments, std::string> parseArguments(std::span<const std::string> args, Language language) {
  return Reader(args, language).read();
}

// For a command: the usage line, a blank line, the whole text and, for the commands that run a
// task, the JSON description. The verb alone decides, so "help install" and "install --help" give
// the same text.
std::string helpText(Verb verb, Language language) {
  if (verb == Verb::none) return programHelp(language);
  const VerbInfo& info = infoOf(verb);
  std::string text = say(info.spanish, info.english, language);
  if (followsTask(verb)) text += say(kJsonSpanish, kJsonEnglish, language);
  return say("Uso: quorvane ", "Usage: quorvane ", language) + std::string(info.synopsis) + "\n\n" + text + "\n";
}

// The views point at the table's literals, so they stay valid after the call. "help" is not among
// them, as it has no row.
std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  for (const VerbInfo& info : kVerbs) names.push_back(info.name);
  return names;
}

std::vector<std::string_view> optionNames(Verb verb) {
  std::vector<std::string_view> names;
  for (const OptionInfo& option : kOptions) {
    if (option.on(verb)) names.push_back(option.name);
  }
  // Added by hand because Reader::one handles it ahead of the table, where it has no row.
  names.emplace_back("--help");
  return names;
}

// An unknown name answers nullopt, not Verb::none, which here would mean the whole program's help.
std::optional<Verb> verbOf(std::string_view name) {
  const VerbInfo* info = verbNamed(name);
  return info != nullptr ? std::optional(info->verb) : std::nullopt;
}

}  // namespace quorvane::cli
