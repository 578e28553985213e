// quorvane-launcher-web: the launcher's page and bridge served over loopback to a browser.
//
//   quorvane-launcher-web [--listen HOST:PORT] [--memory-credentials] [--window] [--jugar=<id>]
//
// --memory-credentials keeps the session token in memory instead of the user's keyring (page
// tests, machines without a Secret Service); a sign-in then lasts for this run only, and for the
// launcher that replaces it after a self-update, which takes over its options, address, token and
// sign-in (web_restart.h). --window shows the page in an app-mode window of an installed Chromium
// (browser_window.h) and ends the launcher when that window closes.
//
// The same entry point makes the Windows program quorvane-launcher.exe (QUORVANE_WINDOW_PROGRAM):
// a program of the GUI subsystem, without a console, whose page is always in its window.
#ifndef _WIN32
#include <signal.h>

#include "base/signals.h"
#endif

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utf8_path.h"
#include "platform/platform.h"
#include "shell/browser_window.h"
#include "shell/launch.h"
#include "shell/web_restart.h"
#include "shell/web_shell.h"
#include "store/state.h"

namespace {

constexpr const char* kUsage =
    R"(usage: quorvane-launcher-web [--listen HOST:PORT] [--memory-credentials] [--window] [--jugar=GAME]

Serves the Quorvane launcher's page to a browser on this machine and prints its address (with
a fresh token) as the first line. A second start hands its arguments to the one running.

  --listen HOST:PORT     the loopback address to serve on (default 127.0.0.1 and a free port)
  --memory-credentials   keep the sign-in in memory instead of the keyring (this run only,
                         and the launcher that its self-update starts)
  --window               show the page in a window of the installed Chromium (chromium,
                         chromium-browser or google-chrome), else the default browser; closing
                         it ends the launcher
  --jugar=GAME           start GAME (its id) once the library is loaded
  --help, -h             print this text and end

Environment: QUORVANE_SERVER (the service's address), QUORVANE_WINE (the program that starts
Windows games, default wine).
)";

enum class Credentials { keyring, memory };
enum class Window { none, own };

#ifdef QUORVANE_WINDOW_PROGRAM
constexpr Window kWindow = Window::own;
#else
constexpr Window kWindow = Window::none;
#endif

struct Arguments {
  std::string listen = "127.0.0.1:0";
  Credentials credentials = Credentials::keyring;
  Window window = kWindow;
  bool help = false;
  std::vector<std::string> own;        // this program's options, which a self-update keeps
  std::vector<std::string> forwarded;  // what a running launcher receives from this start
};

Arguments readArguments(const std::vector<std::string>& argv) {
  Arguments read;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--listen" && i + 1 < argv.size()) {
      read.listen = argv[++i];
      read.own.insert(read.own.end(), {arg, read.listen});
    } else if (arg.starts_with("--listen=")) {
      read.listen = arg.substr(9);
      read.own.push_back(arg);
    } else if (arg == "--memory-credentials") {
      read.credentials = Credentials::memory;
      read.own.push_back(arg);
    } else if (arg == "--window") {
      read.window = Window::own;
      read.own.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      read.help = true;
    } else {
      read.forwarded.push_back(arg);
    }
  }
  return read;
}

// The shell takes SIGINT and SIGTERM on a thread of its own; blocked before any thread starts,
// so that no other thread receives them and ends the process without its shutdown. A browser
// that goes away mid-answer must not end the process either.
void holdSignals() {
#ifndef _WIN32
  (void)quorvane::blockEndSignals();
  signal(SIGPIPE, SIG_IGN);
#endif
}

// The arguments as UTF-8: on Windows main() receives them in the ANSI code page.
std::vector<std::string> programArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  return quorvane::utf8Arguments();
#else
  return {argv, argv + argc};
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  holdSignals();
  Arguments arguments = readArguments(programArguments(argc, argv));
  // Before the service starts listening: help must not reach a running launcher either.
  if (arguments.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  auto address = parseListen(arguments.listen);
  if (!address) {
    logf("fatal: %s", address.error().message().c_str());
    return 2;
  }

  // Before any thread starts: the variable leaves the environment here.
  std::optional<CarriedShell> carried = takeCarriedShell();

  std::unique_ptr<CredentialStore> credentials;
  MemoryCredentialStore* memory = nullptr;
  if (arguments.credentials == Credentials::memory) {
    auto store = std::make_unique<MemoryCredentialStore>();
    memory = store.get();
    if (carried && carried->session) (void)store->write(kCredentialService, kCredentialAccount, *carried->session);
    credentials = std::move(store);
  } else {
    credentials = systemCredentialStore();
  }

  std::unique_ptr<WebShell> shell;
  auto launch = prepareLaunch(arguments.forwarded, std::move(credentials));
  shell = std::make_unique<WebShell>(shellOptions(*launch, [&shell]() -> Shell* { return shell.get(); }));
  WebShell::Kept kept{arguments.own, nullptr};
  // A keyring keeps the sign-in for the next launcher by itself; memory only for this process.
  if (memory != nullptr) {
    kept.session = [memory]() -> std::optional<std::string> {
      auto session = memory->read(kCredentialService, kCredentialAccount);
      return session ? *session : std::nullopt;
    };
  }
  shell->keepOnRestart(std::move(kept));
  // The page that the launcher before the update showed, which the shell serves again.
  const std::optional<std::string> carriedPage =
      carried ? std::optional("http://" + carried->listen + "/?token=" + carried->token) : std::nullopt;
  if (carried) shell->carryOn(std::move(*carried));

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::string dir = ec ? "" : utf8FromPath(cwd);
  // Declared after the shell, so that it is destroyed first: its watch may end the shell until
  // it is joined.
  std::unique_ptr<BrowserWindow> window;
  if (arguments.window == Window::own) {
    window = std::make_unique<BrowserWindow>(WindowSettings{});
    if (carriedPage) window->adoptOpenPage(*carriedPage);
  }
  auto status = shell->run(*address, arguments.forwarded, dir, std::cout, window.get());
  if (!status) {
    logf("fatal: %s", status.error().message().c_str());
    return 1;
  }
  return *status;
}
