/*
 * Runs each job on its own thread, with a shared flag set once the job has returned, so that a
 * later start can pull out the ended entries and join them.
 */
#include "base/workers.h"

namespace quorvane {

bool Workers::start(Job job) {
  std::list<Entry> finished;  // joined on return, once the lock is released
  std::lock_guard lock(mu_);
  if (closed_) return false;
  takeFinished(finished);
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::jthread([job = std::move(job), done]() mutable {
                        job();
                        done->store(true);
                      }),
                      done});
  return true;
}

void Workers::joinAll() {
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

void Workers::takeFinished(std::list<Entry>& finished) {
  for (auto it = threads_.begin(); it != threads_.end();) {
    // Taken before the splice: afterwards `it` is a node of `finished`, and stepping on from it
    // would leave `threads_`.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), threads_, it);
    it = next;
  }
}

}  // namespace quorvane
