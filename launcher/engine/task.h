// One install, update or repair job as its workers and the page see it: the task's counters and
// phase, the progress report and the meter that smooths its speed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace quorvane {

enum class Phase : uint8_t { checking, verifying, downloading, installing, moving };
[[nodiscard]] const char* phaseName(Phase phase);

// One install, update or repair job. The install routine and its download workers move the
// counters and the phase; the progress reporter and the library view read them without a lock.
// Shared by pointer (it holds atomics and is never copied).
struct Task {
  explicit Task(
      std::string gameID, std::function<void()> cancelJob = [] {})
      : game(std::move(gameID)), cancel(std::move(cancelJob)) {}
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  const std::string game;
  // Cancels the job's context; only marks it and never waits for the job.
  const std::function<void()> cancel;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<Phase> phase{Phase::checking};
};

// What the page draws for a running task.
struct Progress {
  std::string Game;
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  double Speed = 0;  // bytes per second, smoothed; 0 when unknown
  int64_t ETA = -1;  // seconds left; -1 when unknown
  bool Paused = false;
  bool operator==(const Progress&) const = default;
};
template <class V>
void describe(V& v, Progress& p) {
  v("game", p.Game);
  v("phase", p.Phase);
  v("done", p.Done);
  v("total", p.Total);
  v("speed", p.Speed);
  v("eta", p.ETA);
  v("paused", p.Paused);
}

// The task's counters and phase as the page sees them, with the given speed.
[[nodiscard]] Progress snapshot(const Task& task, double speed);

// The reporter's memory between ticks: one sample per task, from which it smooths the speed.
// Used from the reporter's thread only.
class ProgressMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // One tick at time `at` over the tasks now running: one report per task. Samples of tasks that
  // are no longer running are forgotten.
  [[nodiscard]] std::vector<Progress> tick(Clock::time_point at, const std::vector<std::shared_ptr<Task>>& tasks);

 private:
  struct Sample {
    Clock::time_point at;
    int64_t done = 0;
    double speed = 0;
  };
  std::map<std::string, Sample> samples_;
};

}  // namespace quorvane
