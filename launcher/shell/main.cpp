// quorvane-launcher: the launcher's native window.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/platform.h"
#include "shell/gtk_shell.h"
#include "shell/launch.h"

int main(int argc, char** argv) {
  using namespace quorvane;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Declared before the application object so that it outlives it: the application object's
  // background threads may still send events while it shuts down.
  std::unique_ptr<GtkShell> shell;
  auto launch = prepareLaunch(args, systemCredentialStore());
  shell = std::make_unique<GtkShell>(shellOptions(*launch, [&shell]() -> Shell* { return shell.get(); }));

  auto status = shell->run(argc, argv);
  if (!status) {
    logf("fatal: %s", status.error().message().c_str());
    return 1;
  }
  return *status;
}
