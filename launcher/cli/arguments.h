// The command line's words: which command, its game, its options, and the help of each.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/download_config.h"
#include "cli/messages.h"

namespace quorvane::cli {

enum class Verb {
  none,
  login,
  logout,
  whoami,
  list,
  install,
  update,
  repair,
  uninstall,
  move,
  play,
  status,
  stop,
  cancel,
  config
};

struct Arguments {
  Verb verb = Verb::none;
  bool help = false;     // --help, -h or "help": the program's help, or the command's
  bool version = false;  // --version
  std::string game;
  std::string email;
  std::optional<std::string> dir;  // --dir FOLDER
  std::string folder;              // move: where the game goes
  bool json = false;               // list, status, config, move, install, update, repair --json
  bool ids = false;                // list --ids
  bool all = false;                // update --all
  bool passwordStdin = false;      // login --password-stdin
  bool tokenInFile = false;        // login --store-token-in-file
  bool yes = false;                // uninstall --yes: no question asked
  bool verbose = false;            // --verbose: the launcher's log on standard error

  // config: the words after it, and what they change (none: show the settings)
  std::vector<std::string> settingWords;
  std::optional<ConfigChange> change;
};

// Reads the arguments after the program's name. A wrong command line answers its reason, in
// `language`, for standard error.
[[nodiscard]] std::expected<Arguments, std::string> parseArguments(std::span<const std::string> args,
                                                                   Language language);

// The command closest to a mistyped one, for "did you mean": none when no command is near enough.
[[nodiscard]] std::optional<std::string> nearestCommand(std::string_view typed);

// The help of the program (Verb::none) or of one command.
[[nodiscard]] std::string helpText(Verb verb, Language language);

// The words the parser takes, for the shell completion and its check: every command's name, and
// the options of one command ("--help" being everyone's).
[[nodiscard]] std::vector<std::string_view> commandNames();
[[nodiscard]] std::vector<std::string_view> optionNames(Verb verb);
[[nodiscard]] std::optional<Verb> verbOf(std::string_view name);

}  // namespace quorvane::cli
