// quorvane-launcher: the launcher's native window.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"
#include "shell/gtk_shell.h"
#include "shell/launch.h"
#include "shell/start_environment.h"

namespace {

constexpr const char* kUsage = R"(usage: quorvane-launcher [--jugar=GAME]

Opens the Quorvane launcher's window. A second start hands its arguments to the window already
open and ends.

  --jugar=GAME   start GAME (its id) once the library is loaded, updating it first when needed
  --help, -h     print this text and end

Environment: QUORVANE_SERVER (the service's address), QUORVANE_WINE (the program that starts
Windows games, default wine).
)";

// Answered here, before the settings are read or the display is opened: a package check or a
// terminal without a desktop asks for it, and it must not reach a running window.
bool wantsHelp(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvane;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (wantsHelp(args)) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  // Before anything starts a thread of its own (the credential store's bus, the application object).
  StartEnvironment start(nativeWindowStart());

  // Declared before the application object so that it outlives it: the application object's
  // background threads may still send events while it shuts down.
  std::unique_ptr<GtkShell> shell;
  auto launch = prepareLaunch(args, systemCredentialStore());
  shell =
      std::make_unique<GtkShell>(shellOptions(*launch, [&shell]() -> Shell* { return shell.get(); }), std::move(start));

  auto status = shell->run(argc, argv);
  if (!status) {
    logf("fatal: %s", status.error().message().c_str());
    return 1;
  }
  return *status;
}
