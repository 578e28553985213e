// The gate that holds a shell's bound-method calls until the start-up hook has run on one of the
// shell's threads.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "base/context.h"
#include "base/workers.h"

namespace quorvane {

// Holds bound methods back until the start-up hook has returned (the hook stores the shell's
// context in the application object, which every bound method uses).
class StartGate {
 public:
  // Runs `hook` on a thread of `workers` and opens the gate when it returns; opens at once when
  // there is no hook or no thread can start.
  void runHook(Workers& workers, const std::function<void(const Ctx&)>& hook, const Ctx& ctx) {
    if (!hook || !workers.start([this, hook, ctx] {
          hook(ctx);
          open();
        })) {
      open();
    }
  }
  void open() { settle(true); }
  // The shell shuts down: callers waiting for the hook give up.
  void end() { settle(false); }
  // True once the hook has returned; false when the shell shut down first.
  [[nodiscard]] bool wait() {
    std::unique_lock lock(mu_);
    settled_.wait(lock, [&] { return state_ != State::waiting; });
    return state_ == State::open;
  }

 private:
  enum class State { waiting, open, ended };
  void settle(bool opened) {
    std::lock_guard lock(mu_);
    // Shutting down wins over a hook that returns late, so no call starts after the end.
    if (opened && state_ == State::ended) return;
    state_ = opened ? State::open : State::ended;
    settled_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable settled_;
  State state_ = State::waiting;
};

}  // namespace quorvane
