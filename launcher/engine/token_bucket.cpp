#include "engine/token_bucket.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

// The tokens an idle budget keeps: a twentieth of a second of its rate.
constexpr double kBurstSeconds = 0.05;

double validRate(double bytesPerSecond) {
  return std::isfinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
}

}  // namespace

TokenBucket::TokenBucket(double bytesPerSecond) : rate_(validRate(bytesPerSecond)) {}

void TokenBucket::refill(Clock::time_point now) {
  const double earned = std::chrono::duration<double>(now - stamp_).count() * rate_;
  tokens_ = std::min(tokens_ + earned, rate_ * kBurstSeconds);
  stamp_ = now;
}

void TokenBucket::setRate(double bytesPerSecond) {
  std::lock_guard lock(mu_);
  // What was earned so far at the old rate stays earned; from now on the new rate counts. A
  // budget that had none starts empty, and what a budget going away owed is forgiven.
  refill(Clock::now());
  rate_ = validRate(bytesPerSecond);
  if (rate_ == 0) tokens_ = 0;
  tokens_ = std::min(tokens_, rate_ * kBurstSeconds);
}

double TokenBucket::rate() const {
  std::lock_guard lock(mu_);
  return rate_;
}

bool TokenBucket::pay(const Ctx& ctx, size_t bytes) {
  for (;;) {
    Clock::duration wait{};
    {
      std::lock_guard lock(mu_);
      if (rate_ == 0) return !ctx->done();
      refill(Clock::now());
      if (tokens_ >= 0) {
        tokens_ -= static_cast<double>(bytes);
        return true;
      }
      wait = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(-tokens_ / rate_));
    }
    // A few hundredths of a second at most, so that a new rate reaches a worker that waits.
    if (!ctx->sleepFor(std::min<Clock::duration>(wait, kRetune))) return false;
  }
}

}  // namespace quorvane
