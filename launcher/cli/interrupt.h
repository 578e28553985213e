// Ctrl-C and SIGTERM for the command line: the first one cancels the root context, so that a task
// pauses as "Pausar" pauses it on the page (its download resumes at the next run) and a service
// call in flight gives up; a second one ends the program at once.
#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "base/context.h"

namespace quorvane::cli {

class Interrupt {
 public:
  // `signals` are blocked in every thread (blockEndSignals, before any thread started); a thread
  // of this object takes them until it is destroyed.
  Interrupt(const sigset_t& signals, Ctx root);
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  // The first signal taken; 0 while none came.
  [[nodiscard]] int signal() const { return signal_.load(); }

 private:
  void watch(const std::stop_token& stop);

  const sigset_t signals_;
  const Ctx root_;
  std::atomic<int> signal_{0};
  std::jthread thread_;  // last: it reads the members above
};

}  // namespace quorvane::cli
