// Windows: the background mode lowers a thread's CPU, I/O and memory priority together, and only
// the thread itself can enter or leave it; the group applies it on the member's own thread.
#include <windows.h>

#include "engine/thread_priority.h"

namespace quorvane::threads {

int64_t currentThread() {
  return static_cast<int64_t>(GetCurrentThreadId());
}

int cpuPriority(int64_t) {
  return 0;
}

bool setPriority(int64_t, WorkPriority priority, int) {
  // Leaving a mode the thread is not in fails harmlessly (ERROR_THREAD_MODE_NOT_BACKGROUND), and
  // every thread may leave the mode it entered.
  (void)SetThreadPriority(GetCurrentThread(), priority == WorkPriority::background ? THREAD_MODE_BACKGROUND_BEGIN
                                                                                   : THREAD_MODE_BACKGROUND_END);
  return true;
}

}  // namespace quorvane::threads
