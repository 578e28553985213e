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
  apply(group_.priority_.load());
  threadMember = this;
}

PriorityGroup::Member::~Member() {
  std::lock_guard lock(group_.mu_);
  group_.members_.remove(this);
  threadMember = nullptr;
  apply(WorkPriority::normal);
}

void PriorityGroup::Member::apply(WorkPriority priority) {
  if (applied_.load() == priority) return;
  threads::setPriority(thread_, priority, normalNice_);
  applied_.store(priority);
}

void PriorityGroup::set(WorkPriority priority) {
  std::lock_guard lock(mu_);
  priority_.store(priority);
  if (!threads::kSetsOtherThreads) return;
  for (Member* m : members_) m->apply(priority);
}

void PriorityGroup::refreshCurrent() {
  Member* self = threadMember;
  if (self == nullptr || self->applied_.load() == self->group_.priority_.load()) return;
  std::lock_guard lock(self->group_.mu_);
  self->apply(self->group_.priority_.load());
}

}  // namespace quorvane
