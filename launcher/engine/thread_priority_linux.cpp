// Linux: the CPU priority is the thread's nice value (setpriority on a thread id names that thread
// alone), the I/O priority its ioprio, which glibc has no wrapper for.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "engine/thread_priority.h"

namespace quorvane::threads {

namespace {

// From the kernel's include/uapi/linux/ioprio.h.
constexpr int kWhoProcess = 1;  // IOPRIO_WHO_PROCESS: a thread id on Linux
constexpr int kClassShift = 13;
constexpr int kClassNone = 0;  // follow the CPU priority: the default of every thread
constexpr int kClassIdle = 3;  // served only when the disk has nothing else to do
// The nice value of stepped-aside work: the lowest there is.
constexpr int kBackgroundNice = 19;

int ioPriority(WorkPriority priority) {
  return (priority == WorkPriority::background ? kClassIdle : kClassNone) << kClassShift;
}

// Once per program: a player without the right to raise a priority again has every later
// refusal for the same reason.
void logRefusal(const char* what, int err) {
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  logf("prioridad de la instalación (%s): %s", what, std::strerror(err));
}

}  // namespace

int64_t currentThread() {
  return static_cast<int64_t>(gettid());
}

int cpuPriority(int64_t thread) {
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
  return errno == 0 ? nice : 0;
}

bool setPriority(int64_t thread, WorkPriority priority, int normalNice) {
  const auto id = static_cast<id_t>(thread);
  // The disk first: it is what a game loading its levels waits for, and what an unprivileged
  // thread may always set back.
  if (syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(id), ioPriority(priority)) != 0) {
    logRefusal("disco", errno);
  }
  // Without CAP_SYS_NICE or a RLIMIT_NICE that allows it, a thread's nice value only goes up: the
  // way back is refused, and the caller takes the thread's work up again on a new thread.
  const int nice = priority == WorkPriority::background ? std::max(kBackgroundNice, normalNice) : normalNice;
  if (setpriority(PRIO_PROCESS, id, nice) == 0) return true;
  logRefusal("procesador", errno);
  return false;
}

}  // namespace quorvane::threads
