#include "shell/launch.h"

#include "install.h"
#include "language.h"
#include "shell/entry.h"
#include "state.h"

namespace quorvane {

namespace {

// The application object's share of the start-up, the close guard and second starts. Each
// falls back to what the shell can do alone while the application object does not offer it.
// TODO(app): call App::startup(), App::beforeClose() and App::secondInstance() directly once they
// exist, and drop these fallbacks.
template <class A>
void appStartup(A& app) {
  if constexpr (requires { app.startup(); }) app.startup();
}

template <class A>
bool appBeforeClose(A& app, Shell& shell) {
  if constexpr (requires { app.beforeClose(); }) {
    return app.beforeClose();
  } else if constexpr (requires { app.runningTasks(); }) {
    return keepWindowOpen(shell, app.runningTasks(), nativeSpanish());
  } else {
    return keepWindowOpen(shell, 0, nativeSpanish());
  }
}

template <class A>
void appSecondInstance(A& app, Shell& shell, const std::vector<std::string>& args, const std::string& cwd) {
  if constexpr (requires { app.secondInstance(args, cwd); }) {
    app.secondInstance(args, cwd);
  } else {
    shell.showWindow();
  }
}

}  // namespace

std::string handOffRequest(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--jugar=";
  for (const auto& arg : args) {
    if (!arg.starts_with(kPrefix)) continue;
    std::string id = arg.substr(kPrefix.size());
    if (validID(id)) return id;
  }
  return {};
}

std::unique_ptr<Launch> prepareLaunch(const std::vector<std::string>& args,
                                      std::unique_ptr<CredentialStore> credentials) {
  (void)devSpeedLimit();  // read once, at start, like QUORVANE_SERVER
  auto launch = std::make_unique<Launch>();
  launch->server = std::make_shared<Server>(serverBaseFromEnv());
  launch->credentials = std::move(credentials);
  launch->app = std::make_unique<App>(launch->server, loadSettings(), *launch->credentials, handOffRequest(args));
  launch->app->bind(launch->bridge);
  launch->art = std::make_unique<ArtRoute>(*launch->server);
  return launch;
}

ShellOptions shellOptions(Launch& launch, std::function<Shell*()> shell) {
  ShellOptions options;
  options.bridge = &launch.bridge;
  ArtRoute* art = launch.art.get();
  options.otherRequests = [art](const Ctx& ctx, const std::string& path) { return art->serve(ctx, path); };
  App* app = launch.app.get();
  options.hooks.startup = [app, shell](const Ctx& ctx) {
    app->attach(ctx, shell());
    appStartup(*app);
  };
  options.hooks.beforeClose = [app, shell](const Ctx&) { return appBeforeClose(*app, *shell()); };
  options.hooks.secondInstance = [app, shell](const std::vector<std::string>& args, const std::string& cwd) {
    appSecondInstance(*app, *shell(), args, cwd);
  };
  return options;
}

}  // namespace quorvane
