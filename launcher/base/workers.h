// The owner of the program's own threads (bound-method calls, picture fetches, hooks, background
// work, install tasks): each job gets a thread of its own, and the owner joins every one of them
// when it shuts down (no detached threads). Finished threads are joined as new ones start, so a
// long session does not pile up thread handles.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane {

class Workers {
 public:
  Workers() = default;
  ~Workers() { joinAll(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // A job may own handles (a GObject reference, a descriptor, a game's lock) that it hands on, so
  // it need not be copyable.
  using Job = std::move_only_function<void()>;

  // Starts `job` on a new thread; refused (false) once joinAll has begun, and `job` is dropped.
  [[nodiscard]] bool start(Job job);

  // Refuses new jobs and waits for every running one. Callers cancel the jobs' context first.
  void joinAll();

 private:
  // The jobs stop through their context, not through the thread's stop token; std::jthread for
  // an owner that joins whatever path it ends by.
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Moves the entries whose job has returned to `finished`. Called with mu_ held.
  void takeFinished(std::list<Entry>& finished);

  std::mutex mu_;
  bool closed_ = false;
  std::list<Entry> threads_;
};

}  // namespace quorvane
