// The task manager of the application object: install, repair, pause and uninstall requests turned
// into background work, at most one task per game, and the progress reports of running tasks.
#include <chrono>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "engine/install.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

Error codeError(const char* code) { return {ErrorKind::other, code}; }

}  // namespace

Status App::install(const Ctx& ctx, Task& task, const std::string& id, const fs::path& dir, Verify verify) {
  return installer_->install(ctx, task, id, dir, verify);
}

Status App::Install(const std::string& id) { return startTask(id, Verify::byRecord); }

Status App::Repair(const std::string& id) { return startTask(id, Verify::byDigest); }

Status App::startTask(const std::string& id, Verify verify) {
  auto g = game(id);
  if (!g) return fail(codeError("not_found"));
  fs::path dir = dirFor(g->ID, g->Name);
  Ctx ctx = ctx_->child();
  auto task = std::make_shared<Task>(id, [ctx] { ctx->cancel(); });
  std::vector<TaskThread> ended;
  {
    std::lock_guard lock(mu_);
    if (running_.contains(id)) {
      ctx->cancel();
      return fail(codeError("running"));
    }
    if (uninstalling_.contains(id)) {
      ctx->cancel();
      return fail(codeError("busy"));
    }
    if (tasks_.contains(id)) {
      // Absorbed by the task in progress, whatever it verifies.
      ctx->cancel();
      return {};
    }
    tasks_[id] = task;
    paused_.erase(id);
    ended = takeEndedThreads();
  }
  ended.clear();  // joins threads that have already finished their work
  emit("library");

  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, ctx, task, dir, verify, finished] {
    runTask(ctx, task, dir, verify);
    finished->store(true);
  });
  std::lock_guard lock(mu_);
  taskThreads_.push_back(TaskThread{std::move(thread), std::move(finished)});
  return {};
}

void App::runTask(const Ctx& ctx, const std::shared_ptr<Task>& task, const fs::path& dir, Verify verify) {
  const std::string& id = task->game;
  auto result = install(ctx, *task, id, dir, verify);
  bool cancelled = !result && isCancellation(result.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = tasks_.find(id); it != tasks_.end() && it->second == task) tasks_.erase(it);
    if (cancelled) paused_[id] = true;
  }
  if (!result && !cancelled) {
    const Error& err = result.error();
    const Error* answer = find(err, ErrorKind::server_answer);
    if (answer != nullptr && answer->code() == "login") {
      // The sign-in is gone for every task, not just this one; the page hears "session" instead.
      sessionEnded();
    } else {
      logf("instalar %s: %s", id.c_str(), err.message().c_str());
      Json payload = Json::object();
      payload["game"] = id;
      payload["code"] = errorCode(err);
      emit("failed", payload);
    }
  }
  emit("library");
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
  std::lock_guard lock(mu_);
  for (auto& [id, task] : tasks_) task->cancel();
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
  auto removed = uninstall(dirFor(g->ID, g->Name));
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
    next += timings_.progress;
    auto now = Clock::now();
    if (next < now) next = now;
    if (!stop->sleepFor(next - now)) return;
    std::vector<std::shared_ptr<Task>> running;
    {
      std::lock_guard lock(mu_);
      running.reserve(tasks_.size());
      for (const auto& [id, task] : tasks_) running.push_back(task);
    }
    for (const Progress& p : meter.tick(Clock::now(), running)) emit("progress", toJson(p));
  }
}

std::vector<App::TaskThread> App::takeEndedThreads() {
  std::vector<TaskThread> ended;
  for (auto it = taskThreads_.begin(); it != taskThreads_.end();) {
    if (it->finished->load()) {
      ended.push_back(std::move(*it));
      it = taskThreads_.erase(it);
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

void App::bindTasks(Bridge& bridge) {
  auto byID = [this](Status (App::*method)(const std::string&)) {
    return [this, method](const Json& args) -> Result<Json> {
      auto id = textArg(args, 0);
      if (!id) return fail(id.error());
      if (auto done = (this->*method)(*id); !done) return fail(done.error());
      return Json(nullptr);
    };
  };
  bridge.add("Install", byID(&App::Install));
  bridge.add("Repair", byID(&App::Repair));
  bridge.add("Uninstall", byID(&App::Uninstall));
  bridge.add("Pause", [this](const Json& args) -> Result<Json> {
    if (auto id = textArg(args, 0)) Pause(*id);
    return Json(nullptr);
  });
}

}  // namespace quorvane
