#include "cli/arguments.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "cli/exit_codes.h"

namespace quorvane::cli {

namespace {

struct VerbInfo {
  Verb verb;
  std::string_view name;
  std::string_view synopsis;
  std::string_view spanish;
  std::string_view english;
};

constexpr VerbInfo kVerbs[] = {
    {Verb::login, "login", "login [EMAIL] [--password-stdin]",
     "Inicia sesión. La contraseña se pide sin eco en la terminal, o se lee de la primera línea de la\n"
     "entrada estándar con --password-stdin. La sesión es la misma que la del launcher.",
     "Signs in. The password is asked for without echo on the terminal, or read from the first line of\n"
     "standard input with --password-stdin. The session is the launcher's own."},
    {Verb::logout, "logout", "logout", "Cierra la sesión, aquí y en el launcher.",
     "Signs out, here and in the launcher."},
    {Verb::whoami, "whoami", "whoami", "Muestra la cuenta con la sesión iniciada.", "Shows the signed-in account."},
    {Verb::list, "list", "list [--json]",
     "Muestra la biblioteca: cada juego con su estado y sus versiones. Con --json, la lista que recibe\n"
     "la ventana del launcher, para programas.",
     "Shows the library: each game with its status and versions. With --json, the list the launcher's\n"
     "window gets, for scripts."},
    {Verb::install, "install", "install GAME [--dir FOLDER]",
     "Instala el juego, o lo pone al día. Ctrl-C lo deja en pausa: la próxima vez sigue donde se quedó.\n"
     "--dir elige la carpeta, como «Cambiar carpeta de instalación» en el launcher: el juego va a\n"
     "FOLDER/<nombre del juego>, salvo que FOLDER ya se llame así.",
     "Installs the game, or brings it up to date. Ctrl-C pauses it: next time it goes on where it left off.\n"
     "--dir chooses the folder, as «Change install folder» in the launcher does: the game goes to\n"
     "FOLDER/<game name>, unless FOLDER already has that name."},
    {Verb::update, "update", "update GAME [--dir FOLDER]",
     "Pone al día un juego instalado: solo se descargan los archivos que han cambiado.",
     "Brings an installed game up to date: only the files that changed are downloaded."},
    {Verb::repair, "repair", "repair GAME [--dir FOLDER]",
     "Revisa cada archivo del juego y vuelve a descargar los que no estén bien.",
     "Checks every file of the game and downloads again the ones that are not right."},
    {Verb::uninstall, "uninstall", "uninstall GAME [--dir FOLDER]",
     "Borra los archivos del juego. Tu cuenta y tu progreso en el juego no se tocan.",
     "Deletes the game's files. Your account and your progress in the game are not touched."},
    {Verb::play, "play", "play GAME", "Abre el juego con una entrada de un solo uso, como «Jugar» en el launcher.",
     "Starts the game with a one-time ticket, as «Play» in the launcher does."},
};

const VerbInfo* verbNamed(std::string_view name) {
  auto found = std::ranges::find(kVerbs, name, &VerbInfo::name);
  return found != std::end(kVerbs) ? &*found : nullptr;
}

const VerbInfo& infoOf(Verb verb) {
  return *std::ranges::find(kVerbs, verb, &VerbInfo::verb);
}

bool takesGame(Verb v) {
  return v == Verb::install || v == Verb::update || v == Verb::repair || v == Verb::uninstall || v == Verb::play;
}
bool takesDir(Verb v) {
  return takesGame(v) && v != Verb::play;
}

// Reads the arguments one by one; a failure is the reason in the language given.
class Reader {
 public:
  Reader(std::span<const std::string> args, Language language) : args_(args), language_(language) {}

  std::expected<Arguments, std::string> read() {
    for (at_ = 0; at_ < args_.size(); ++at_) {
      if (auto bad = one(args_[at_]); !bad.empty()) return std::unexpected(bad);
    }
    if (read_.help || read_.version) return read_;
    if (read_.verb == Verb::none) return std::unexpected(say("falta la orden", "a command is missing", language_));
    if (takesGame(read_.verb) && read_.game.empty()) {
      return std::unexpected(say("falta el juego (GAME)", "the game (GAME) is missing", language_));
    }
    return read_;
  }

 private:
  std::string one(const std::string& arg) {
    if (arg == "--help" || arg == "-h") return (read_.help = true, "");
    if (arg == "--version" && read_.verb == Verb::none) return (read_.version = true, "");
    if (arg.starts_with("-")) return option(arg);
    if (read_.verb == Verb::none) return command(arg);
    return operand(arg);
  }

  std::string command(const std::string& arg) {
    // "help install": the command read next names the help wanted.
    if (arg == "help") return (read_.help = true, "");
    if (const VerbInfo* info = verbNamed(arg)) return (read_.verb = info->verb, "");
    return say("orden desconocida: ", "unknown command: ", language_) + arg;
  }

  std::string operand(const std::string& arg) {
    if (takesGame(read_.verb) && read_.game.empty()) return (read_.game = arg, "");
    if (read_.verb == Verb::login && read_.email.empty()) return (read_.email = arg, "");
    return say("sobra un argumento: ", "unexpected argument: ", language_) + arg;
  }

  std::string option(const std::string& arg) {
    if (arg == "--json" && read_.verb == Verb::list) return (read_.json = true, "");
    if (arg == "--password-stdin" && read_.verb == Verb::login) return (read_.passwordStdin = true, "");
    if (takesDir(read_.verb) && (arg == "--dir" || arg.starts_with("--dir="))) return dir(arg);
    return say("opción desconocida: ", "unknown option: ", language_) + arg;
  }

  std::string dir(const std::string& arg) {
    std::string value;
    if (arg == "--dir") {
      if (at_ + 1 >= args_.size()) return say("falta la carpeta de --dir", "--dir needs a folder", language_);
      value = args_[++at_];
    } else {
      value = arg.substr(6);
    }
    if (value.empty()) return say("falta la carpeta de --dir", "--dir needs a folder", language_);
    read_.dir = value;
    return "";
  }

  std::span<const std::string> args_;
  Language language_;
  size_t at_ = 0;
  Arguments read_;
};

std::string programHelp(Language language) {
  std::string text =
      say("Uso: quorvane ORDEN [OPCIONES]\n\nÓrdenes:\n", "Usage: quorvane COMMAND [OPTIONS]\n\nCommands:\n", language);
  for (const VerbInfo& info : kVerbs) {
    std::string line = "  " + std::string(info.synopsis);
    line.resize(std::max<size_t>(line.size() + 2, 36), ' ');
    std::string summary = say(info.spanish, info.english, language);
    text += line + summary.substr(0, summary.find_first_of(".\n") + 1) + "\n";
  }
  text +=
      say("\n«quorvane ORDEN --help» explica cada orden. Usa la configuración, la sesión y las carpetas\n"
          "del launcher; el idioma sigue a LC_ALL, LC_MESSAGES o LANG (español si dice «es»).\n",
          "\n«quorvane COMMAND --help» explains each command. It uses the launcher's settings, session and\n"
          "folders; the language follows LC_ALL, LC_MESSAGES or LANG (Spanish when it says «es»).\n",
          language);
  return text + say("\nEstado de salida:\n", "\nExit status:\n", language) + exitTable(language);
}

}  // namespace

std::expected<Arguments, std::string> parseArguments(std::span<const std::string> args, Language language) {
  return Reader(args, language).read();
}

std::string helpText(Verb verb, Language language) {
  if (verb == Verb::none) return programHelp(language);
  const VerbInfo& info = infoOf(verb);
  return say("Uso: quorvane ", "Usage: quorvane ", language) + std::string(info.synopsis) + "\n\n" +
         say(info.spanish, info.english, language) + "\n";
}

}  // namespace quorvane::cli
