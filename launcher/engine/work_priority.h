// The priority of install work (downloads, hashing, placing): normal, or stepped aside while a game
// runs, at the system's low CPU and I/O priority, so that the game keeps the processor and the
// disk. Each thread that does install work is a member of the installer's group while it works,
// and a change of the group's priority reaches every member at once where the system can set
// another thread's priority (Linux), else at the member's next step (Windows, whose background
// mode a thread can only enter and leave itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

namespace quorvane {

enum class WorkPriority : uint8_t { normal, background };

class PriorityGroup {
 public:
  // The calling thread's membership, from its construction to its end; one at a time per thread.
  // Not movable: the group holds its address. A thread that leaves goes back to the priority it
  // had.
  class Member {
   public:
    explicit Member(PriorityGroup& group);
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   private:
    friend class PriorityGroup;
    // With the group's mu_ held; false when the system kept the thread's CPU priority low.
    bool apply(WorkPriority priority);

    PriorityGroup& group_;
    int64_t thread_;  // the system's id of the thread
    int normalNice_;  // Linux: the thread's nice value before it joined
    // Written with the group's mu_ held, read without it by refreshCurrent.
    std::atomic<WorkPriority> applied_{WorkPriority::normal};
  };

  PriorityGroup() = default;
  PriorityGroup(const PriorityGroup&) = delete;
  PriorityGroup& operator=(const PriorityGroup&) = delete;

  // False when some member's CPU priority could not go back to normal: the system lets an
  // unprivileged thread lower its priority but not raise it again. Such a member's work is best
  // taken up again on a new thread, which starts at the program's priority.
  [[nodiscard]] bool set(WorkPriority priority);
  [[nodiscard]] WorkPriority get() const { return priority_.load(); }

  // Takes up, on the calling thread, a change of its group's priority that could not be applied
  // from outside; nothing on a thread that is no member. Cheap: install loops call it per step.
  static void refreshCurrent();

 private:
  std::mutex mu_;
  std::atomic<WorkPriority> priority_{WorkPriority::normal};
  std::list<Member*> members_;
};

}  // namespace quorvane
