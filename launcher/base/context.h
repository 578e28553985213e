// Cooperative cancellation.
//
// A `Context` is a cancel signal that may carry a deadline. Contexts form a tree: cancelling one
// cancels every context derived from it, and a derived context never outlives its parent's
// deadline. Cancelling only marks; code that observes a context (web calls, timed waits, hashing
// and download loops) stops on its own and reports `err()`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace quorvane {

class Context;
using Ctx = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context: never cancelled unless `cancel()` is called on it.
  [[nodiscard]] static Ctx background();

  // A child cancelled with this context.
  [[nodiscard]] Ctx child();
  // A child that also ends after `timeout` (or at the parent's deadline, whichever comes first).
  [[nodiscard]] Ctx withTimeout(Clock::duration timeout);
  [[nodiscard]] Ctx withDeadline(Clock::time_point deadline);

  // Marks this context and every descendant cancelled. Never waits.
  void cancel();

  // True once cancelled or past the deadline.
  [[nodiscard]] bool done() const;
  // The cancellation (kind cancelled) or deadline (kind deadline) error once done.
  [[nodiscard]] std::optional<Error> err() const;
  [[nodiscard]] Status check() const;

  // Sleeps for `duration` unless the context ends first; returns false when it ended.
  bool sleepFor(Clock::duration duration) const;

  [[nodiscard]] std::optional<Clock::time_point> deadline() const { return deadline_; }

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() = default;

 private:
  struct Private {};

 public:
  Context(Private, std::optional<Clock::time_point> deadline) : deadline_(deadline) {}

 private:
  Ctx derive(std::optional<Clock::time_point> deadline);

  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable wake_;
  std::vector<std::weak_ptr<Context>> children_;
};

[[nodiscard]] Error cancelledError();
[[nodiscard]] Error deadlineError();

}  // namespace quorvane
