#include "cli/interrupt.h"

#include <unistd.h>

#include <cerrno>

namespace quorvane::cli {

namespace {

// How long the thread sleeps between looks at its stop request.
constexpr long kSliceNanos = 50'000'000;

}  // namespace

Interrupt::Interrupt(const sigset_t& signals, Ctx root)
    : signals_(signals), root_(std::move(root)), thread_([this](const std::stop_token& stop) { watch(stop); }) {}

void Interrupt::watch(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    timespec slice{0, kSliceNanos};
    const int taken = ::sigtimedwait(&signals_, nullptr, &slice);
    if (taken <= 0) continue;  // the slice passed (EAGAIN) or another signal woke it (EINTR)
    int none = 0;
    if (!signal_.compare_exchange_strong(none, taken)) {
      // A second Ctrl-C: whatever has not stopped yet, the player wants out now. What was
      // downloaded stays for the next run; the game's lock goes with the process.
      ::_exit(128 + taken);
    }
    root_->cancel();
  }
}

}  // namespace quorvane::cli
