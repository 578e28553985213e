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

  // A job may own handles (a GObject reference, a descriptor) that it hands on, so it need not be
  // copyable.
  using Job = std::move_only_function<void()>;

  // Starts `job` on a new thread; refused (false) once joinAll has begun, and `job` is dropped.
  [[nodiscard]] bool start(Job job) {
    std::list<Entry> finished;
    std::lock_guard lock(mu_);
    if (closed_) return false;
    takeFinished(finished);
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::jthread([job = std::move(job), done]() mutable {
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
  // The jobs stop through their context, not through the thread's stop token; std::jthread for
  // an owner that joins whatever path it ends by.
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Moves the entries whose job has returned to `finished`. Called with mu_ held.
  void takeFinished(std::list<Entry>& finished) {
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), threads_, it);
      it = next;
    }
  }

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
