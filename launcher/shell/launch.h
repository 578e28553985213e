// What the two entry points (the native window and the web shell) share: the environment read
// once, the API client, the settings, the one application object with its bound methods, the art
// route, and the shell's hooks wired to the application object.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/art.h"
#include "app/bridge.h"
#include "net/server.h"
#include "platform/platform.h"
#include "shell/shell_options.h"

namespace quorvane {

struct Launch {
  std::shared_ptr<Server> server;
  std::unique_ptr<CredentialStore> credentials;
  std::unique_ptr<App> app;
  Bridge bridge;
  std::unique_ptr<ArtRoute> art;
};

// Reads QUORVANE_SERVER and QUORVANE_DEV_LIMIT_MB (the downloads' speed limit), builds the API
// client, loads the settings and creates the application object with `credentials` and the
// hand-off request of `args` (the arguments without the program name), with its methods bound.
[[nodiscard]] std::unique_ptr<Launch> prepareLaunch(const std::vector<std::string>& args,
                                                    std::unique_ptr<CredentialStore> credentials);

// The shell's options for a launch: the window settings, the bridge, the art route and the hooks,
// which reach the shell through `shell` (the shell is built from these options, so it is looked
// up when a hook runs).
[[nodiscard]] ShellOptions shellOptions(Launch& launch, std::function<Shell*()> shell);

}  // namespace quorvane
