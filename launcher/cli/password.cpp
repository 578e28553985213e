#include "cli/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace quorvane::cli {

namespace {

// The terminal's settings before echo went off, for the signal handler: only it and the reader
// touch them, and the reader sets them before the handler is installed.
termios savedTerminal{};

void restoreAndEnd(int sig) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool readLine(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();  // a line written on Windows
  return true;
}

std::string prompt(const std::string& question) {
  std::fputs(question.c_str(), stderr);
  std::fflush(stderr);
  std::string answer;
  (void)readLine(answer);
  return answer;
}

std::string hiddenPrompt(const std::string& question) {
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return prompt(question);
  termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  struct sigaction restore {
  }, oldInt{}, oldTerm{};
  restore.sa_handler = restoreAndEnd;
  ::sigaction(SIGINT, &restore, &oldInt);
  ::sigaction(SIGTERM, &restore, &oldTerm);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  std::string answer = prompt(question);
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  std::fputc('\n', stderr);  // the Enter that echo did not show
  return answer;
}

}  // namespace

std::expected<SignIn, std::string> readSignIn(std::string email, bool passwordFromStdin, Language language) {
  SignIn read{std::move(email), {}};
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  if (passwordFromStdin) {
    if (read.email.empty())
      return std::unexpected(say("falta el correo (EMAIL)", "the email (EMAIL) is missing", language));
    (void)readLine(read.password);
  } else {
    if (!terminal) {
      return std::unexpected(say("la contraseña se pide en una terminal; sin ella, usa --password-stdin",
                                 "the password is asked for on a terminal; without one, use --password-stdin",
                                 language));
    }
    if (read.email.empty()) read.email = prompt(say("Correo electrónico", language) + ": ");
    read.password = hiddenPrompt(say("Contraseña", language) + ": ");
  }
  if (read.email.empty() || read.password.empty()) {
    return std::unexpected(say("Escribe tu correo y tu contraseña.", language));
  }
  return read;
}

}  // namespace quorvane::cli
