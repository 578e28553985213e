#include "app/app.h"

#include <algorithm>
#include <cctype>

#include "app/close_guard.h"
#include "app/language.h"
#include "app/while_playing.h"
#include "base/log.h"
#include "platform/platform.h"

namespace quorvane {

namespace {

std::string trimSpace(const std::string& text) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  auto begin = std::find_if_not(text.begin(), text.end(), isSpace);
  auto end = std::find_if_not(text.rbegin(), std::make_reverse_iterator(begin), isSpace).base();
  return {begin, end};
}

std::string programName() {
  auto self = selfPath();
  return self ? self->filename().string() : std::string("quorvane");
}

// Only a 401 is the service's word that a token is no longer valid; every other failure says
// nothing about it.
bool tokenRefused(const Error& err) {
  const Error* answer = find(err, ErrorKind::server_answer);
  return answer != nullptr && answer->status() == 401;
}

}  // namespace

App::App(std::shared_ptr<Server> server, Settings settings, CredentialStore& credentials, std::string want,
         AppOptions timings)
    : server_(std::move(server)),
      credentials_(credentials),
      options_(timings),
      program_(programName()),
      settings_(std::move(settings)),
      want_(std::move(want)) {
  // The limit kept from the last run holds from the first download on.
  installer_->limitDownloads(downloadMode(settings_, false).rate);
}

App::~App() {
  // Stop taking work, cancel, then join: the loops and the background work watch ctx_, the tasks
  // their own child of it, which the cancel reaches as well.
  ctx_->cancel();
  stopAll();
  // Background work that starts a task meanwhile is refused a thread, and its task never runs.
  threads_.joinAll();
}

void App::startBackground(Workers::Job work) {
  (void)threads_.start(std::move(work));
}

void App::attach(Ctx ctx, Shell* shell) {
  ctx_ = std::move(ctx);
  shell_ = shell;
}

void App::startup(Ctx ctx, Shell* shell) {
  attach(std::move(ctx), shell);
  settleMoves();
  cleanSelf();
  writeLauncherFile();
  startBackground([this] { reportProgress(ctx_); });
  startBackground([this] { watchServers(ctx_); });
  startBackground([this] { watchOthers(ctx_); });
}

size_t App::runningTasks() const {
  std::lock_guard lock(mu_);
  return activity_.taskCount();
}

bool App::closeAsks() const {
  return runningTasks() > 0;
}

bool App::beforeClose() {
  if (shell_ == nullptr) return false;
  return keepWindowOpen(*shell_, runningTasks(), nativeSpanish());
}

void App::focus() {
  if (shell_ != nullptr) shell_->showWindow();
}

void App::emit(const std::string& event, const Json& payload) {
  if (shell_ != nullptr) shell_->emit(event, payload);
}

bool App::signedIn() const {
  std::lock_guard lock(mu_);
  return account_.has_value();
}

App::SettingsCopy App::settingsChanged() {
  return {settings_, ++settingsChange_};
}

void App::takeNewerSettings() {
  if (auto newer = settingsFile_.newerOnDisk(settingsChange_)) settings_ = std::move(*newer);
}

void App::save(const SettingsCopy& copy) {
  // The change stays in memory for this run; the next saved change writes it too.
  if (auto saved = settingsFile_.save(copy.settings, copy.change); !saved) {
    logf("guardar ajustes: %s", saved.error().message().c_str());
  }
}

Session App::Start() {
  Session session;
  session.Platform = kPlatform;
  session.Version = options_.version;
  session.Server = server_->base();
  {
    std::lock_guard lock(mu_);
    session.Email = settings_.Email;
  }

  std::string token = loadToken(credentials_);
  if (token.empty()) return session;

  server_->setToken(token);
  auto me = server_->me(ctx_);
  if (!me && !tokenRefused(me.error())) {
    // No connection, or an answer that is not the service's word on the token (a failing service,
    // a captive portal's page): open on the last stored account and keep the token for the next
    // try, so that a bad hour of the service neither signs players out nor takes offline play.
    std::lock_guard lock(mu_);
    account_ = settings_.Acct;
    session.Acct = settings_.Acct;
    session.Offline = true;
    return session;
  }
  if (!me || !me->has_value()) {
    // The service said the token is no longer valid: forget it.
    (void)credentials_.remove(kCredentialService, kCredentialAccount);
    server_->setToken("");
    return session;
  }
  setAccount(**me);
  session.Acct = **me;
  return session;
}

void App::setAccount(const std::optional<Account>& account) {
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    account_ = account;
    settings_.Acct = account;
    if (account) settings_.Email = account->Email;
    copy = settingsChanged();
  }
  save(copy);
}

Result<Account> App::Login(const std::string& email, const std::string& password) {
  auto signIn = server_->login(ctx_, trimSpace(email), password);
  if (!signIn) return fail(signIn.error());
  server_->setToken(signIn->token);
  if (auto stored = credentials_.write(kCredentialService, kCredentialAccount, signIn->token); !stored) {
    // The sign-in still holds for this run; the player signs in again at the next start.
    logf("llavero: %s", stored.error().message().c_str());
  }
  setAccount(signIn->account);
  return signIn->account;
}

void App::signOutLocally() {
  server_->setToken("");
  (void)credentials_.remove(kCredentialService, kCredentialAccount);
  setAccount(std::nullopt);
}

void App::Logout() {
  stopAll();
  // Ask the service to end the session while the token is still set; the outcome does not matter.
  (void)server_->logout(ctx_);
  signOutLocally();
}

void App::sessionEnded() {
  stopAll();
  signOutLocally();
  emit("session");
}

std::string App::errorCode(const Error& err) {
  // The service's answer keeps the service's own word, which the page may know and the launcher not.
  if (const Error* answer = find(err, ErrorKind::server_answer)) return answer->code();
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const std::optional<PageCode> code = e->pageCode();
    if (!code) continue;
    std::string text(textOf(*code));
    if (*code == PageCode::space) text += ":" + std::to_string(e->missingBytes());
    return text;
  }
  return std::string(textOf(PageCode::server));
}

void App::bind(Bridge& bridge) {
#define BOUND_METHOD(name) bridge.add(#name, *this, &App::name);
#include "app/bound_methods.def"
#undef BOUND_METHOD
}

}  // namespace quorvane
