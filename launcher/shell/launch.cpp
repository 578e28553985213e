/*
 * Builds the launcher's objects in dependency order, then gives the shell callbacks that lead back
 * into them. The Launch from prepareLaunch owns these objects and must outlive the options made by
 * shellOptions, which hold only raw pointers to them.
 */
#include "shell/launch.h"

#include "app/close_guard.h"
#include "app/handoff.h"
#include "app/speed_limit.h"
#include "store/state.h"

namespace quorvane {

std::unique_ptr<Launch> prepareLaunch(const std::vector<std::string>& args,
                                      std::unique_ptr<CredentialStore> credentials) {
  auto launch = std::make_unique<Launch>();
  launch->server = std::make_shared<Server>(serverBaseFromEnv());
  // Stored before the application object is built, as its constructor dereferences this pointer.
  launch->credentials = std::move(credentials);
  AppOptions options;
  options.install.speedLimit = speedLimitFromEnv();
  launch->app =
      std::make_unique<App>(launch->server, loadSettings(), *launch->credentials, wantedIn(args), std::move(options));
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
  // Calling shell() while the options are being built would give null: both entry points set their
  // pointer only after this function has returned.
  options.hooks.startup = [app, shell](const Ctx& ctx) { app->startup(ctx, shell()); };
  options.hooks.beforeClose = [app](const Ctx&) { return app->beforeClose(); };
  options.hooks.closeAsks = [app] { return app->closeAsks(); };
  options.hooks.secondInstance = [app](const std::vector<std::string>& args, const std::string& cwd) {
    app->secondInstance(args, cwd);
  };
  return options;
}

}  // namespace quorvane
