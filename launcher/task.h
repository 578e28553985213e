// One install, update or repair job, and the progress record the page draws from it.
//
// The install routine and the downloads move the counters and the phase; the progress reporter
// and the library view read them without a lock, so each is an atomic replaced as a whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json.h"

namespace quorvane {

// The phases, in the order a task goes through them. Fixed texts, so an atomic pointer is enough.
namespace phase {
inline constexpr const char* checking = "checking";
inline constexpr const char* verifying = "verifying";
inline constexpr const char* downloading = "downloading";
inline constexpr const char* installing = "installing";
}  // namespace phase

// A task as the page sees it at one moment.
struct Progress {
  std::string Game;
  std::string Phase;
  int64_t Done = 0;
  int64_t Total = 0;
  double Speed = 0;
  int64_t ETA = -1;
  bool Paused = false;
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

struct Task {
  explicit Task(std::string gameID, Ctx context) : game(std::move(gameID)), ctx(std::move(context)) {}

  const std::string game;
  const Ctx ctx;  // the job's own context; cancelling it pauses the job
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> total{0};
  std::atomic<const char*> phase{phase::checking};

  void cancel() const { ctx->cancel(); }
  // The task's counters with the given speed; ETA only when the speed and the remainder allow it.
  [[nodiscard]] Progress snapshot(double speed) const;
};

}  // namespace quorvane
