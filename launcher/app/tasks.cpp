// The task manager of the application object: install, repair, pause and uninstall requests turned
// into background work, at most one task per game, and the progress reports of running tasks.
#include <system_error>

#include "app/app.h"
#include "app/language.h"
#include "app/shared_activity.h"
#include "app/task_notice.h"
#include "app/ticker.h"
#include "base/log.h"
#include "engine/install.h"
#include "store/game_lock.h"
#include "store/progress_record.h"
#include "store/running_lock.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Read before the task touches the folder: an install that ends is an update when a version was
// there before it.
TaskKind kindOf(Verify verify, const fs::path& dir) {
  if (verify == Verify::byDigest) return TaskKind::repair;
  return installedVersion(dir).empty() ? TaskKind::install : TaskKind::update;
}

}  // namespace

Status App::Install(const std::string& id) {
  return startTask(id, Verify::byRecord);
}

Status App::Repair(const std::string& id) {
  return startTask(id, Verify::byDigest);
}

Status App::startTask(const std::string& id, Verify verify) {
  auto g = game(id);
  if (!g) return fail(Error::coded(PageCode::not_found));
  fs::path dir = dirFor(g->ID, g->Name);
  Ctx ctx = ctx_->child();
  auto task = std::make_shared<Task>(id, [ctx] { ctx->cancel(); });
  Answer claim = Answer::go;
  {
    std::lock_guard lock(mu_);
    claim = activity_.claimTask(task);
    if (claim == Answer::go) installing_.insert_or_assign(id, verify);
  }
  if (claim != Answer::go) {
    ctx->cancel();                             // the context of a task that never runs
    if (claim == Answer::absorbed) return {};  // the task in progress does what was asked
    return fail(refusal(claim));
  }
  // Taken after the claim, so that a request absorbed by this program's own task stays a success;
  // held by the task's thread until its install has ended.
  auto held = GameLock::take(id);
  if (!held) {
    // Another program (the command line, another launcher) works on the game: the claim goes. The
    // pause mark it cleared stays cleared: what the folder holds next is the other program's doing.
    dropClaim(task);
    ctx->cancel();
    return fail(held.error());
  }
  // A game that another program started, or that outlived the program that started it.
  if (runningGame(id)) {
    dropClaim(task);
    ctx->cancel();
    return fail(Error::coded(PageCode::running));
  }
  // A limit another program wrote since the activity watch last looked holds from the first byte.
  applyDownloadSettings();
  emit("library");

  if (!threads_.start([this, ctx, task, dir, verify, held = std::move(*held)]() mutable {
        runTask(ctx, task, dir, verify, held);
      })) {
    // The application object is closing: the task ends before it began, as a cancelled one does.
    ctx->cancel();
    dropClaim(task);
    return fail(*ctx->err());
  }
  return {};
}

void App::dropClaim(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mu_);
  // A claim holds only while the game has no other task: whatever was listed for it is this one.
  installing_.erase(task->game);
  activity_.endTask(task, false);
}

void App::runTask(const Ctx& ctx, const std::shared_ptr<Task>& task, const fs::path& dir, Verify verify,
                  GameLock& held) {
  const std::string& id = task->game;
  const TaskKind kind = kindOf(verify, dir);
  auto result = installer_->install(ctx, *task, id, dir, verify);
  // Part of the task: the game is in the menu by the time the page shows it ready.
  if (result) syncMenuEntry(id);
  // Let go before anyone hears of the end: a request that follows the news (the player's
  // "uninstall" right after the install) must find the game free, in this program or another.
  withdrawProgress(id);
  held = GameLock();
  bool cancelled = !result && isCancellation(result.error());
  wantedTaskEnded(id, result);  // before the page hears of the end and reloads
  // Told while the task is still on record: the command line takes a game that no longer works as
  // ended and reads its outcome at once, so a failure told after would pass there for a success.
  if (!result && !cancelled) reportFailure(id, result.error());
  {
    std::lock_guard lock(mu_);
    installing_.erase(id);
    activity_.endTask(task, cancelled);
  }
  // A pause is the player's own doing, or the window closing: nothing to tell.
  if (!cancelled) tellEnd(id, kind, result);
  emit("library");
}

void App::tellEnd(const std::string& id, TaskKind kind, const Status& result) {
  if (shell_ == nullptr) return;
  auto g = game(id);
  TaskEnd end{.game = id, .name = g ? g->Name : id, .kind = kind, .failure = std::nullopt};
  if (!result) end.failure = errorCode(result.error());
  shell_->notify(taskNotice(end, nativeSpanish() ? Language::spanish : Language::english));
}

void App::reportFailure(const std::string& id, const Error& err) {
  if (is(err, PageCode::login)) {
    // The sign-in is gone for every task, not just this one; the page hears "session" instead.
    sessionEnded();
    return;
  }
  logf("instalar %s: %s", id.c_str(), err.message().c_str());
  emit("failed", failedPayload(id, errorCode(err)));
}

bool App::Working(const std::string& id) const {
  std::lock_guard lock(mu_);
  // A task paused while a game runs goes on once the game ends: the command line waits for it.
  return activity_.working(id) || heldBack_.contains(id);
}

void App::Pause(const std::string& id) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    task = activity_.task(id);
  }
  if (task) task->cancel();
}

void App::stopAll() {
  // A task's callback takes its context's own locks; it runs once mu_ is released.
  for (const auto& task : tasksNow()) task->cancel();
}

std::vector<std::shared_ptr<Task>> App::tasksNow() const {
  std::lock_guard lock(mu_);
  return activity_.tasks();
}

Status App::Uninstall(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(Error::coded(PageCode::not_found));
  {
    std::lock_guard lock(mu_);
    if (Answer claim = activity_.claimRemoval(id); claim != Answer::go) return fail(refusal(claim));
  }
  auto held = GameLock::take(id);
  if (!held || runningGame(id)) {
    std::lock_guard lock(mu_);
    activity_.removed(id);
    return fail(held ? refusal(Answer::running) : held.error());
  }
  auto removed = uninstall(dirFor(g->ID, g->Name));
  if (removed) syncMenuEntry(*g);
  held = GameLock();
  {
    std::lock_guard lock(mu_);
    activity_.removed(id);
  }
  emit("library");
  if (!removed) {
    logf("desinstalar %s: %s", id.c_str(), removed.error().message().c_str());
    return fail(diskError());
  }
  return {};
}

Result<int64_t> App::Discard(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(Error::coded(PageCode::not_found));
  {
    std::lock_guard lock(mu_);
    if (Answer claim = activity_.claimRemoval(id); claim != Answer::go) return fail(refusal(claim));
  }
  const fs::path dir = dirFor(g->ID, g->Name);
  auto held = GameLock::take(id);
  Result<int64_t> freed = held ? discardStaged(dir) : Result<int64_t>(fail(held.error()));
  // A discarded update leaves the installed game, and its entry, as they were.
  if (freed) syncMenuEntry(*g);
  held = GameLock();
  {
    std::lock_guard lock(mu_);
    activity_.removed(id);
  }
  if (freed) emit("library");
  return freed;
}

void App::reportProgress(const Ctx& stop) {
  // Other programs read the published copy: once a second is enough for a person watching.
  constexpr auto kPublishEvery = std::chrono::seconds(1);
  ProgressMeter meter;
  std::map<std::string, Ticker::Clock::time_point> published;
  Ticker ticker(Ticker::Clock::now(), options_.progress);
  for (;;) {
    auto now = Ticker::Clock::now();
    if (!stop->sleepFor(ticker.next(now) - now)) return;
    now = Ticker::Clock::now();
    std::map<std::string, Ticker::Clock::time_point> still;
    for (const Progress& p : meter.tick(now, tasksNow())) {
      emit("progress", toJson(p));
      auto last = published.find(p.Game);
      if (last != published.end() && now - last->second < kPublishEvery) {
        still.insert(*last);
        continue;
      }
      publishProgress(p.Game, publishedOf(p, program_));
      still.emplace(p.Game, now);
    }
    published = std::move(still);
  }
}

}  // namespace quorvane
