// The system's side of the install work's priority (work_priority.h): the POSIX form in
// thread_priority_linux.cpp, the Windows form in thread_priority_windows.cpp.
#pragma once

#include <cstdint>

#include "engine/work_priority.h"

namespace quorvane::threads {

// Whether `setPriority` reaches a thread other than the caller.
#ifdef _WIN32
inline constexpr bool kSetsOtherThreads = false;
#else
inline constexpr bool kSetsOtherThreads = true;
#endif

// The calling thread's id as `setPriority` takes it.
[[nodiscard]] int64_t currentThread();
// The thread's CPU priority as the system counts it (Linux: its nice value); 0 where unused.
[[nodiscard]] int cpuPriority(int64_t thread);
// Puts `thread` at low CPU and I/O priority, or back to normal (`normalNice`: its CPU priority
// before). A refusal (a nice value an unprivileged thread may not lower again) is logged once and
// leaves that part as it was; false when the CPU priority is not the one asked for.
[[nodiscard]] bool setPriority(int64_t thread, WorkPriority priority, int normalNice);

}  // namespace quorvane::threads
