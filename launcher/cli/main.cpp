// quorvane: the launcher's command line, over the same application object as the window.
//
//   quorvane COMMAND [OPTIONS]      (quorvane --help lists the commands and the exit statuses)
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/build_config.h"
#include "base/log.h"
#include "base/signals.h"
#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/password.h"
#include "cli/safe_text.h"

namespace {

using namespace quorvane::cli;

int usageError(const std::string& reason, Language language) {
  std::fprintf(
      stderr, "quorvane: %s\n%s\n", safeText(reason).c_str(),
      say("«quorvane --help» muestra las órdenes.", "«quorvane --help» lists the commands.", language).c_str());
  return static_cast<int>(Exit::usage);
}

}  // namespace

int main(int argc, char** argv) {
  const Language language = systemLanguage();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto read = parseArguments(args, language);
  if (!read) return usageError(read.error(), language);
  // The launcher's log is for whoever looks into a failure: in front of the command's own
  // message it reads as the answer (a Spanish line before an English one, a code before the words).
  quorvane::setLogOutput(read->verbose ? quorvane::LogOutput::standardError : quorvane::LogOutput::discarded);
  if (read->help) {
    std::fputs(helpText(read->verb, language).c_str(), stdout);
    return 0;
  }
  if (read->version) {
    std::printf("quorvane %s\n", quorvane::kVersion);
    return 0;
  }
  // Read before any thread starts: the password reader handles Ctrl-C itself, to put the
  // terminal's echo back.
  std::optional<SignIn> signIn;
  if (read->verb == Verb::login) {
    auto asked = readSignIn(read->email, read->passwordStdin, language);
    if (!asked) return usageError(asked.error(), language);
    signIn = std::move(*asked);
  }
  // Blocked before the first thread, so that every thread inherits the mask and only the
  // interrupt watch takes them; a closed output pipe must fail a write, not end the program.
  const sigset_t signals = quorvane::blockEndSignals();
  ::signal(SIGPIPE, SIG_IGN);
  return static_cast<int>(runCommand(*read, signIn, signals, language));
}
