// The program's one download budget: a token bucket of bytes per second that every worker of every
// install, update and repair draws from, so that a limit holds for the launcher as a whole however
// many games and workers download at once. A budget set while downloads run applies to them at
// once: a worker that waits looks at the rate again at least every `kRetune`.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "base/context.h"

namespace quorvane {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  // The longest a waiting worker goes without looking at a changed rate.
  static constexpr auto kRetune = std::chrono::milliseconds(50);

  // `bytesPerSecond` 0: no limit.
  explicit TokenBucket(double bytesPerSecond = 0);

  // A new rate for every worker, the waiting ones included; 0 for none. Negative or not finite
  // counts as none.
  void setRate(double bytesPerSecond);
  [[nodiscard]] double rate() const;

  // Pays for `bytes` that a worker has received: at once while the budget has tokens, else once
  // the rate has paid off what is owed. Paying after the bytes arrived keeps a chunk of any size
  // payable at any rate; the bucket then owes at most one chunk per worker. False when `ctx` ended
  // while waiting.
  [[nodiscard]] bool pay(const Ctx& ctx, size_t bytes);

 private:
  // With mu_ held: the tokens earned since the last look, up to a burst of a few hundredths of a
  // second, so that an idle budget does not let a later download run ahead of the limit.
  void refill(Clock::time_point now);

  mutable std::mutex mu_;
  double rate_ = 0;
  double tokens_ = 0;  // negative: owed
  Clock::time_point stamp_ = Clock::now();
};

}  // namespace quorvane
