/*
 * One set serves both steps: it is blocked here, then returned for sigwait.
 */
#include "base/signals.h"

#include <pthread.h>

namespace quorvane {

sigset_t blockEndSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

}  // namespace quorvane
