#include "engine/work_priority.h"

#include "engine/thread_priority.h"

namespace quorvane {

namespace {
// The membership of the calling thread, for refreshCurrent.
thread_local PriorityGroup::Member* threadMember = nullptr;
}  // namespace

PriorityGroup::Member::Member(PriorityGroup& group)
    : group_(group), thread_(threads::currentThread()), normalNice_(threads::cpuPriority(thread_)) {
  std::lock_guard lock(group_.mu_);
  group_.members_.push_back(this);
  (void)apply(group_.priority_.load());
  threadMember = this;
}

PriorityGroup::Member::~Member() {
  std::lock_guard lock(group_.mu_);
  group_.members_.remove(this);
  threadMember = nullptr;
  (void)apply(WorkPriority::normal);  // a thread that stays low ends soon enough
}

bool PriorityGroup::Member::apply(WorkPriority priority) {
  if (applied_.load() == priority) return true;
  const bool applied = threads::setPriority(thread_, priority, normalNice_);
  applied_.store(priority);  // once: a refusal would be refused again at every step
  return applied;
}

bool PriorityGroup::set(WorkPriority priority) {
  std::lock_guard lock(mu_);
  priority_.store(priority);
  if (!threads::kSetsOtherThreads) return true;
  bool all = true;
  for (Member* m : members_) all = m->apply(priority) && all;
  return all;
}

void PriorityGroup::refreshCurrent() {
  Member* self = threadMember;
  if (self == nullptr || self->applied_.load() == self->group_.priority_.load()) return;
  std::lock_guard lock(self->group_.mu_);
  (void)self->apply(self->group_.priority_.load());
}

}  // namespace quorvane
