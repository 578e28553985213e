// The application object: the one backend object bound to the page.
//
// Everything the page can ask for is a bound method registered on the bridge by `bind`; every
// event the backend sends goes through the shell stored by the start-up hook. `mu` is the one lock
// of the application object: it guards every field but `ctx_`, `shell_` and `server_`, and the
// settings with their saving. It is held for short steps only, never across a service call, a
// dialog or the sending of an event, and no operation calls another that takes it while holding it.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "server.h"
#include "shell/bridge.h"
#include "shell/shell.h"
#include "state.h"

namespace quorvane {

class CredentialStore;

// The answer of `Start`: who is signed in.
struct Session {
  std::optional<Account> Acct;  // "account"
  std::string Email;
  bool Offline = false;
  std::string Platform;
  std::string Version;
  std::string Server;
};
template <class V>
void describe(V& v, Session& s) {
  v("account", s.Acct);
  v("email", s.Email);
  v("offline", s.Offline);
  v("platform", s.Platform);
  v("version", s.Version);
  v("server", s.Server);
}

class App {
 public:
  App(std::shared_ptr<Server> server, Settings settings, CredentialStore& credentials, std::string want = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The start-up hook's first step: the shell's context and the shell itself. Called once, before
  // any bound method runs.
  void attach(Ctx ctx, Shell* shell);

  // Registers every bound method on the bridge.
  void bind(Bridge& bridge);

  // Bound methods of the session.
  [[nodiscard]] Session Start();
  [[nodiscard]] Result<Account> Login(const std::string& email, const std::string& password);
  void Logout();

  // Records the signed-in account (none when signed out) and saves the settings.
  void setAccount(const std::optional<Account>& account);
  // Signs out after the service rejected the sign-in and tells the page ("session").
  void sessionEnded();
  // The page's error code for an internal failure.
  [[nodiscard]] static std::string errorCode(const Error& err);

  // Sends an event to the page (a null payload for none). Never called with `mu` held.
  void emit(const std::string& event, const Json& payload = nullptr);

  [[nodiscard]] const Ctx& ctx() const { return ctx_; }
  [[nodiscard]] Server& server() { return *server_; }
  [[nodiscard]] Shell* shell() const { return shell_; }

  // A copy of the settings, taken under the lock.
  [[nodiscard]] Settings settingsCopy() const;
  [[nodiscard]] std::optional<Account> account() const;

 private:
  void signOutLocally();

  Ctx ctx_ = Context::background();
  Shell* shell_ = nullptr;
  std::shared_ptr<Server> server_;
  CredentialStore& credentials_;

  mutable std::mutex mu_;
  Settings settings_;
  std::optional<Account> account_;
  std::string want_;
};

}  // namespace quorvane
