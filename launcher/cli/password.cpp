/*
 * Collects the e-mail and password for a sign-in, from a terminal or from piped input. readSignIn
 * picks the way: inputLine alone for a pipe, prompt for a typed e-mail, hiddenPrompt for the
 * password. Questions go to standard error, which keeps them out of standard output. savedTerminal
 * is shared with a signal handler, so hiddenPrompt must fill it before installing that handler.
 */
#include "cli/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "cli/line_input.h"

namespace quorvane::cli {

namespace {

// The terminal's settings before echo went off, for the signal handler: only it and the reader
// touch them, and the reader sets them before the handler is installed.
termios savedTerminal{};

// Puts the echo back, then raises the same signal under its default action, so the parent process
// sees an end by signal and not a normal exit.
void restoreAndEnd(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// A line of standard input; too long a line is the whole answer's failure.
std::expected<std::string, LineEnd> inputLine() {
  // Only an overlong line is an error here. An ended input or a failed read passes on whatever
  // text came, possibly none, and readSignIn's last check refuses an empty field.
  Line line = readLine(STDIN_FILENO);
  if (line.end == LineEnd::tooLong) return std::unexpected(line.end);
  return std::move(line.text);
}

std::expected<std::string, LineEnd> prompt(const std::string& question) {
  std::fputs(question.c_str(), stderr);
  std::fflush(stderr);
  return inputLine();
}

std::expected<std::string, LineEnd> hiddenPrompt(const std::string& question) {
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return prompt(question);
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The handlers go in before echo goes off and come out after it is back, so a Ctrl-C in between
  // finds the handler in place. TCSAFLUSH also drops input typed but not yet read.
  struct sigaction restore {
  }, oldInt{}, oldTerm{};
  restore.sa_handler = restoreAndEnd;
  ::sigaction(SIGINT, &restore, &oldInt);
  ::sigaction(SIGTERM, &restore, &oldTerm);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  auto answer = prompt(question);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  std::fputc('\n', stderr);  // the Enter that echo did not show
  return answer;
}

std::string tooLong(Language language) {
  return say("la línea leída pasa de 4 KiB; no se ha leído más",
             "the line read is longer than 4 KiB; nothing more was read", language);
}

}  // namespace

std::expected<SignIn, std::string> readSignIn(std::string email, bool passwordFromStdin, Language language) {
  SignIn read{std::move(email), {}};
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  if (passwordFromStdin) {
    // The one line read from standard input is the password, so the e-mail cannot be asked for
    // here.
    if (read.email.empty())
      return std::unexpected(say("falta el correo (EMAIL)", "the email (EMAIL) is missing", language));
    auto password = inputLine();
    if (!password) return std::unexpected(tooLong(language));
    read.password = std::move(*password);
  } else {
    if (!terminal) {
      return std::unexpected(say("la contraseña se pide en una terminal; sin ella, usa --password-stdin",
                                 "the password is asked for on a terminal; without one, use --password-stdin",
                                 language));
    }
    if (read.email.empty()) {
      auto typed = prompt(say("Correo electrónico", language) + ": ");
      if (!typed) return std::unexpected(tooLong(language));
      read.email = std::move(*typed);
    }
    auto password = hiddenPrompt(say("Contraseña", language) + ": ");
    if (!password) return std::unexpected(tooLong(language));
    read.password = std::move(*password);
  }
  if (read.email.empty() || read.password.empty()) {
    return std::unexpected(say("Escribe tu correo y tu contraseña.", language));
  }
  return read;
}

}  // namespace quorvane::cli
