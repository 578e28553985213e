/*
 * Builds an App signed in to the devservice, with game folders under the test's temporary
 * directory. The constructor redirects the environment before any App exists; startApp then
 * replaces the current App, signs in and loads the library.
 */
#include "support/signed_in_app.h"

#include "sample.h"

namespace quorvane::testing {

// Any error other than "login" still counts as holding an account.
bool holdsAccount(App& app) {
  auto states = app.CheckServers();
  return states || App::errorCode(states.error()) != "login";
}

SignedInAppTest::SignedInAppTest() {
  env_.set("APPDATA", (env.tmp / "roaming").string());
  env_.set("LOCALAPPDATA", (env.tmp / "local").string());
  // Installed games get menu entries: never in the real applications menu.
  env_.set("XDG_DATA_HOME", (env.tmp / "data").string());
}

void SignedInAppTest::TearDown() {
  app.reset();
}

void SignedInAppTest::startApp(std::span<const char* const> games, Loops loops) {
  // Ends the previous application while the root context it was attached to is still in place;
  // root is replaced below.
  app.reset();
  // A copy, so that the folders of one start do not pile up in `saved` for the next.
  Settings settings = saved;
  for (const char* id : games) settings.Dirs[id] = dir(id).string();
  root = Context::background()->child();
  app = std::make_unique<App>(env.server, settings, creds, "", options);
  if (loops == Loops::run) {
    app->startup(root, &shell);
  } else {
    app->attach(root, &shell);
  }
  // A failed ASSERT returns from startApp only; the calling test body goes on unless it checks for
  // a fatal failure.
  ASSERT_TRUE(app->Login(devservice::kDemoEmail, devservice::kDemoPassword));
  ASSERT_TRUE(app->Library());
}

std::filesystem::path SignedInAppTest::dir(const std::string& id) const {
  return env.tmp / "juegos" / id;
}

std::string SignedInAppTest::status(const std::string& id) {
  auto views = app->Library();
  if (!views) return "(" + views.error().message() + ")";
  for (const GameView& v : *views) {
    if (v.ID == id) return v.Status;
  }
  return "(not in the library)";
}

}  // namespace quorvane::testing
