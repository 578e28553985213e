// The task manager of the application object: install, repair, pause and uninstall requests turned
// into background work, at most one task per game, and the progress reports of running tasks.
#include <chrono>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "engine/install.h"
#include "store/game_lock.h"

namespace quorvane {
namespace fs = std::filesystem;

Status App::Install(const std::string& id) {
  return startTask(id, Verify::byRecord);
}

Status App::Repair(const std::string& id) {
  return startTask(id, Verify::byDigest);
}

Status App::startTask(const std::string& id, Verify verify) {
  auto g = game(id);
  if (!g) return fail(codeError("not_found"));
  fs::path dir = dirFor(g->ID, g->Name);
  Ctx ctx = ctx_->child();
  auto task = std::make_shared<Task>(id, [ctx] { ctx->cancel(); });
  if (Claim claim = claimTask(task); claim != Claim::recorded) {
    ctx->cancel();  // the context of a task that never runs
    if (claim == Claim::running) return fail(codeError("running"));
    if (claim == Claim::busy) return fail(codeError("busy"));
    return {};  // absorbed by the task in progress
  }
  // Taken after the claim, so that a request absorbed by this program's own task stays a success;
  // held by the task's thread until its install has ended.
  auto held = GameLock::take(id);
  if (!held) {
    dropClaim(task);
    ctx->cancel();
    return fail(held.error());
  }
  emit("library");

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, ctx, task, dir, verify, finished, held = std::move(*held)]() mutable {
    runTask(ctx, task, dir, verify, held);
    finished->store(true);
  });
  std::vector<TaskThread> ended;  // joined on return, once the lock is released
  std::lock_guard lock(mu_);
  ended = takeEndedThreads(taskThreads_);
  taskThreads_.push_back(TaskThread{std::move(thread), std::move(finished)});
  return {};
}

App::Claim App::claimTask(const std::shared_ptr<Task>& task) {
  const std::string& id = task->game;
  std::lock_guard lock(mu_);
  if (running_.contains(id)) return Claim::running;
  if (uninstalling_.contains(id)) return Claim::busy;
  // A request for a game with a task is absorbed by it, whatever it verifies.
  if (tasks_.contains(id)) return Claim::absorbed;
  tasks_[id] = task;
  paused_.erase(id);
  return Claim::recorded;
}

// Another program (the command line, another launcher) works on the game: the claim goes. The pause
// mark it cleared stays cleared: what the folder holds next is the other program's task's doing.
void App::dropClaim(const std::shared_ptr<Task>& task) {
  std::lock_guard lock(mu_);
  if (auto it = tasks_.find(task->game); it != tasks_.end() && it->second == task) tasks_.erase(it);
}

void App::runTask(const Ctx& ctx, const std::shared_ptr<Task>& task, const fs::path& dir, Verify verify,
                  GameLock& held) {
  const std::string& id = task->game;
  auto result = installer_->install(ctx, *task, id, dir, verify);
  // Let go before anyone hears of the end: a request that follows the news (the player's
  // "uninstall" right after the install) must find the game free, in this program or another.
  held = GameLock();
  bool cancelled = !result && isCancellation(result.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end() && it->second == task) tasks_.erase(it);
    if (cancelled) paused_[id] = true;
  }
  wantedTaskEnded(id, result);  // before the page hears of the end and reloads
  if (!result && !cancelled) reportFailure(id, result.error());
  emit("library");
}

void App::reportFailure(const std::string& id, const Error& err) {
  const Error* answer = find(err, ErrorKind::server_answer);
  if (answer != nullptr && answer->code() == "login") {
    // The sign-in is gone for every task, not just this one; the page hears "session" instead.
    sessionEnded();
    return;
  }
  logf("instalar %s: %s", id.c_str(), err.message().c_str());
  Json payload = Json::object();
  payload["game"] = id;
  payload["code"] = errorCode(err);
  emit("failed", payload);
}

bool App::Working(const std::string& id) const {
  std::lock_guard lock(mu_);
  return tasks_.contains(id) || uninstalling_.contains(id);
}

void App::Pause(const std::string& id) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end()) task = it->second;
  }
  if (task) task->cancel();
}

void App::stopAll() {
  // A task's callback takes its context's own locks; it runs once mu_ is released.
  for (const auto& task : tasksNow()) task->cancel();
}

std::vector<std::shared_ptr<Task>> App::tasksNow() const {
  std::vector<std::shared_ptr<Task>> now;
  std::lock_guard lock(mu_);
  now.reserve(tasks_.size());
  for (const auto& [id, task] : tasks_) now.push_back(task);
  return now;
}

Status App::Uninstall(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(codeError("not_found"));
  {
    std::lock_guard lock(mu_);
    // A removal already under way counts as busy too: a task started meanwhile would install
    // into a folder that is being emptied.
    if (tasks_.contains(id) || running_.contains(id) || uninstalling_.contains(id)) return fail(codeError("busy"));
    paused_.erase(id);
    uninstalling_.insert(id);
  }
  auto held = GameLock::take(id);
  if (!held) {
    std::lock_guard lock(mu_);
    uninstalling_.erase(id);
    return fail(held.error());
  }
  auto removed = uninstall(dirFor(g->ID, g->Name));
  held = GameLock();
  {
    std::lock_guard lock(mu_);
    uninstalling_.erase(id);
  }
  emit("library");
  if (!removed) {
    logf("desinstalar %s: %s", id.c_str(), removed.error().message().c_str());
    return fail(diskError());
  }
  return {};
}

void App::reportProgress(const Ctx& stop) {
  using Clock = std::chrono::steady_clock;
  ProgressMeter meter;
  auto next = Clock::now();
  for (;;) {
    // A ticker: ticks stay on their period however long sending took, and a late tick is not
    // followed by a burst of catch-up ticks.
    next += options_.progress;
    auto now = Clock::now();
    if (next < now) next = now;
    if (!stop->sleepFor(next - now)) return;
    for (const Progress& p : meter.tick(Clock::now(), tasksNow())) emit("progress", toJson(p));
  }
}

std::vector<App::TaskThread> App::takeEndedThreads(std::vector<TaskThread>& threads) {
  std::vector<TaskThread> ended;
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->finished->load()) {
      ended.push_back(std::move(*it));
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

void App::joinTasks() {
  stopAll();
  std::vector<TaskThread> all;
  {
    std::lock_guard lock(mu_);
    all = std::move(taskThreads_);
    taskThreads_.clear();
  }
  all.clear();  // joins
}

}  // namespace quorvane
