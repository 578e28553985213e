// The schedule of a loop that runs on a fixed period, as a timer ticks: each tick is due a whole
// period after the one before, however long handling the previous tick took.
#pragma once

#include <chrono>

namespace quorvane {

class Ticker {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is due one period after `start`.
  Ticker(Clock::time_point start, Clock::duration period) : due_(start), period_(period) {}

  // When the next tick runs, asked once the previous one has been handled at `now`. A tick that
  // fell due while the previous one was handled waits and runs at once (the answer is not after
  // `now`); the further ones it covered are dropped rather than run in a burst, and the tick after
  // it is back on the period's grid.
  [[nodiscard]] Clock::time_point next(Clock::time_point now) {
    due_ += period_;
    if (due_ < now) due_ = period_ > Clock::duration::zero() ? due_ + (now - due_) / period_ * period_ : now;
    return due_;
  }

 private:
  Clock::time_point due_;
  Clock::duration period_;
};

}  // namespace quorvane
