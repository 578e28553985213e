// The threads a shell starts for bound-method calls, picture fetches and hooks: each job gets a
// thread of its own, and the shell joins every one of them when it shuts down (no detached
// threads). Finished threads are joined as new ones start, so a long session does not pile up
// thread handles. Also the gate that holds bound methods until the start-up hook has run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace quorvane {

class Workers {
 public:
  Workers() = default;
  ~Workers() { joinAll(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Starts `job` on a new thread; refused (false) once joinAll has begun.
  bool start(std::function<void()> job) {
    std::list<Entry> finished;
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), threads_, it);
        it = next;
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([job = std::move(job), done] {
                          job();
                          done->store(true);
                        }),
                        done});
    // These threads have finished their job, so joining them does not wait.
    for (auto& e : finished) e.thread.join();
    return true;
  }

  // Refuses new jobs and waits for every running one. Callers cancel the jobs' context first.
  void joinAll() {
    std::list<Entry> all;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(threads_);
    }
    for (auto& e : all) {
      if (e.thread.joinable()) e.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  bool closed_ = false;
  std::list<Entry> threads_;
};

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
