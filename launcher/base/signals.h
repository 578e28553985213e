// The signals that end a program, taken by one thread of its own.
#pragma once

#include <signal.h>

namespace quorvane {

// Blocks SIGINT and SIGTERM in the calling thread and answers the set. Called before any other
// thread starts, so that every thread inherits the mask and only the thread that waits for the set
// (sigwait) takes them: a signal delivered to any other thread would end the process without its
// orderly shutdown.
sigset_t blockEndSignals();

}  // namespace quorvane
