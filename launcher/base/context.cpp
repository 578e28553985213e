/*
 * Cancellation travels down a tree of weak pointers, while a deadline is copied into each child
 * and compared with the clock on demand, so no timer runs. New contexts below a root come out of
 * derive, which registers them with their parent for cancel to reach. The mutex guards that list
 * and ties the flag to sleepers, while done and err read the flag without it.
 */
#include "base/context.h"

#include <algorithm>

namespace quorvane {

Error cancelledError() {
  return {ErrorKind::cancelled, "context canceled"};
}
Error deadlineError() {
  return {ErrorKind::deadline, "context deadline exceeded"};
}

Ctx Context::background() {
  return std::make_shared<Context>(Private{}, std::nullopt);
}

Ctx Context::child() {
  return derive(deadline_);
}

Ctx Context::withTimeout(Clock::duration timeout) {
  return withDeadline(Clock::now() + timeout);
}

Ctx Context::withDeadline(Clock::time_point deadline) {
  return derive(deadline_ ? std::min(*deadline_, deadline) : deadline);
}

Ctx Context::derive(std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>(Private{}, deadline);
  std::lock_guard lock(mu_);
  // Drop children that are gone so that a long-lived parent does not grow without bound.
  std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
  // A cancelled parent never walks its list again, so a late child must start out cancelled.
  if (cancelled_.load()) {
    c->cancelled_.store(true);
  } else {
    children_.push_back(c);
  }
  return c;
}

void Context::cancel() {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a sleeper cannot miss the wake between its test and its wait.
    if (cancelled_.exchange(true)) return;
    children.swap(children_);
  }
  wake_.notify_all();
  for (auto& w : children) {
    if (auto c = w.lock()) c->cancel();
  }
}

bool Context::done() const {
  return cancelled_.load(std::memory_order_relaxed) || (deadline_ && Clock::now() >= *deadline_);
}

std::optional<Error> Context::err() const {
  if (cancelled_.load()) return cancelledError();
  if (deadline_ && Clock::now() >= *deadline_) return deadlineError();
  return std::nullopt;
}

Status Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

bool Context::sleepFor(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  if (deadline_) until = std::min(until, *deadline_);
  std::unique_lock lock(mu_);
  wake_.wait_until(lock, until, [this] { return cancelled_.load(); });
  // A sleep cut short at the deadline also returns false.
  return !done();
}

}  // namespace quorvane
