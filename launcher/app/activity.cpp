#include "app/activity.h"

#include "base/page_code.h"

namespace quorvane {

Answer answer(const GameActivity& game, Request request) {
  const bool runs = game.pid.has_value();
  switch (request) {
    case Request::task:
      if (runs) return Answer::running;
      // A removal under way: a task would install into a folder that is being emptied.
      if (game.removing) return Answer::busy;
      // Whatever the new request verifies, the task under way covers it.
      return game.task ? Answer::absorbed : Answer::go;
    case Request::play:
      // Two starts of one game start it once; no game starts from files being replaced or removed.
      return game.task || runs || game.removing ? Answer::busy : Answer::go;
    case Request::uninstall:
      // A running game is what the player must end first, wherever it was started: say so.
      if (runs) return Answer::running;
      return game.task || game.removing ? Answer::busy : Answer::go;
    case Request::restart:
      // The swap replaces the program that a task's download or a running game's exit waiter uses.
      return game.task || runs ? Answer::busy : Answer::go;
  }
  return Answer::busy;
}

bool working(const GameActivity& game) {
  return game.task || game.removing;
}

Error refusal(Answer answer) {
  return Error::coded(answer == Answer::running ? PageCode::running : PageCode::busy);
}

Json failedPayload(std::string_view game, std::string_view code) {
  Json payload = Json::object();
  payload["game"] = game;
  payload["code"] = code;
  return payload;
}

GameActivity Activity::of(const std::string& id) const {
  auto it = games_.find(id);
  if (it == games_.end()) return {};
  const Entry& e = it->second;
  return {.task = e.task != nullptr, .pid = e.pid, .paused = e.paused, .removing = e.removing};
}

std::shared_ptr<Task> Activity::task(const std::string& id) const {
  auto it = games_.find(id);
  return it == games_.end() ? nullptr : it->second.task;
}

std::vector<std::shared_ptr<Task>> Activity::tasks() const {
  std::vector<std::shared_ptr<Task>> now;
  for (const auto& [id, e] : games_) {
    if (e.task) now.push_back(e.task);
  }
  return now;
}

size_t Activity::taskCount() const {
  return tasks().size();
}

size_t Activity::runningGames() const {
  size_t count = 0;
  for (const auto& [id, e] : games_) count += e.pid ? 1 : 0;
  return count;
}

Answer Activity::restart() const {
  for (const auto& [id, e] : games_) {
    if (Answer a = answer(of(id), Request::restart); a != Answer::go) return a;
  }
  return Answer::go;
}

Answer Activity::claimTask(const std::shared_ptr<Task>& task) {
  Answer a = answer(of(task->game), Request::task);
  if (a != Answer::go) return a;
  Entry& e = entry(task->game);
  e.task = task;
  e.paused = false;
  return a;
}

void Activity::endTask(const std::shared_ptr<Task>& task, bool paused) {
  auto it = games_.find(task->game);
  if (it == games_.end() || it->second.task != task) return;
  it->second.task = nullptr;
  if (paused) it->second.paused = true;
  settle(task->game);
}

Answer Activity::mayPlay(const std::string& id) const {
  return answer(of(id), Request::play);
}

void Activity::started(const std::string& id, int64_t pid) {
  entry(id).pid = pid;
}

void Activity::exited(const std::string& id) {
  if (auto it = games_.find(id); it != games_.end()) it->second.pid.reset();
  settle(id);
}

Answer Activity::claimRemoval(const std::string& id) {
  Answer a = answer(of(id), Request::uninstall);
  if (a != Answer::go) return a;
  Entry& e = entry(id);
  e.paused = false;
  e.removing = true;
  return a;
}

void Activity::removed(const std::string& id) {
  if (auto it = games_.find(id); it != games_.end()) it->second.removing = false;
  settle(id);
}

void Activity::clearPause(const std::string& id) {
  if (auto it = games_.find(id); it != games_.end()) it->second.paused = false;
  settle(id);
}

Activity::Entry& Activity::entry(const std::string& id) {
  return games_[id];
}

void Activity::settle(const std::string& id) {
  auto it = games_.find(id);
  if (it == games_.end()) return;
  const Entry& e = it->second;
  if (!e.task && !e.pid && !e.paused && !e.removing) games_.erase(it);
}

}  // namespace quorvane
