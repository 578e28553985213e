// quorvane-launcher-web: the launcher's page and bridge served over loopback to a browser.
//
//   quorvane-launcher-web [--listen HOST:PORT] [--memory-credentials] [--jugar=<id>]
//
// --memory-credentials keeps the session token in memory instead of the user's keyring (page
// tests, machines without a Secret Service); a sign-in then lasts for this run only.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/signals.h"
#include "platform/platform.h"
#include "shell/launch.h"
#include "shell/web_shell.h"

namespace {

enum class Credentials { keyring, memory };

struct Arguments {
  std::string listen = "127.0.0.1:0";
  Credentials credentials = Credentials::keyring;
  std::vector<std::string> forwarded;  // what a running launcher receives from this start
};

Arguments readArguments(int argc, char** argv) {
  Arguments read;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--listen" && i + 1 < argc) {
      read.listen = argv[++i];
    } else if (arg.starts_with("--listen=")) {
      read.listen = arg.substr(9);
    } else if (arg == "--memory-credentials") {
      read.credentials = Credentials::memory;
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
  (void)quorvane::blockEndSignals();
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  holdSignals();
  Arguments arguments = readArguments(argc, argv);
  auto address = parseListen(arguments.listen);
  if (!address) {
    logf("fatal: %s", address.error().message().c_str());
    return 2;
  }

  std::unique_ptr<CredentialStore> credentials;
  if (arguments.credentials == Credentials::memory) {
    credentials = std::make_unique<MemoryCredentialStore>();
  } else {
    credentials = systemCredentialStore();
  }

  std::unique_ptr<WebShell> shell;
  auto launch = prepareLaunch(arguments.forwarded, std::move(credentials));
  shell = std::make_unique<WebShell>(shellOptions(*launch, [&shell]() -> Shell* { return shell.get(); }));

  char cwd[PATH_MAX];
  std::string dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  auto status = shell->run(*address, arguments.forwarded, dir, std::cout);
  if (!status) {
    logf("fatal: %s", status.error().message().c_str());
    return 1;
  }
  return *status;
}
