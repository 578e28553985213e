// The task's progress snapshot and the meter that smooths its speed.
#include "engine/task.h"

#include <set>

namespace quorvane {

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::checking:
      return "checking";
    case Phase::verifying:
      return "verifying";
    case Phase::downloading:
      return "downloading";
    case Phase::installing:
      return "installing";
    case Phase::moving:
      return "moving";
  }
  // Reached only by a value outside the enumerators; with no default case, a compiler can warn
  // when a new phase lacks its name.
  return "checking";
}

Progress snapshot(const Task& task, double speed) {
  Progress p;
  p.Game = task.game;
  p.Phase = phaseName(task.phase.load());
  p.Done = task.done.load();
  p.Total = task.total.load();
  p.Speed = speed;
  // Otherwise ETA stays -1. The counters are loaded separately, so Done may exceed Total here. 300
  // bytes left at 200 per second give 1, the fraction dropped.
  if (speed > 1 && p.Total > p.Done) p.ETA = static_cast<int64_t>(static_cast<double>(p.Total - p.Done) / speed);
  return p;
}

std::vector<Progress> ProgressMeter::tick(Clock::time_point at, const std::vector<std::shared_ptr<Task>>& tasks) {
  std::vector<Progress> reports;
  std::set<std::string> seen;
  for (const auto& task : tasks) {
    seen.insert(task->game);
    int64_t done = task->done.load();
    // A task's first tick has no earlier sample, so it reports 0.
    double speed = 0;
    if (auto it = samples_.find(task->game); it != samples_.end()) {
      const Sample& last = it->second;
      double seconds = std::chrono::duration<double>(at - last.at).count();
      double instant = seconds > 0 ? static_cast<double>(done - last.done) / seconds : 0;
      if (instant < 0) instant = 0;  // a discarded staging file is no negative speed
      // From 1000, an instant 2000 gives 1200; after a speed of 0 the instant value counts whole.
      speed = last.speed != 0 ? 0.8 * last.speed + 0.2 * instant : instant;
    }
    samples_[task->game] = Sample{at, done, speed};
    reports.push_back(snapshot(*task, speed));
  }
  // A game started again later then isn't measured against its old byte count.
  std::erase_if(samples_, [&](const auto& entry) { return !seen.contains(entry.first); });
  return reports;
}

}  // namespace quorvane
