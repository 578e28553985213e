// The install work's priority as the system sees it: each member thread's nice value, read back
// from /proc/self/task/<tid>/stat, and its I/O priority from ioprio_get.
#include "engine/work_priority.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/thread_priority.h"

namespace quorvane {
namespace {

struct SeenPriority {
  int nice = 0;
  int ioClass = 0;  // IOPRIO_CLASS_*: 0 none (the default), 3 idle
  bool operator==(const SeenPriority&) const = default;
};

void PrintTo(const SeenPriority& p, std::ostream* os) {
  *os << "{nice " << p.nice << ", I/O class " << p.ioClass << "}";
}

SeenPriority seen(int64_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's closing parenthesis, from the third ("state") on; the nice
  // value is the 19th.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  SeenPriority p;
  p.nice = f.size() > 16 ? std::stoi(f[16]) : -100;
  constexpr int kWhoProcess = 1;
  p.ioClass = static_cast<int>(syscall(SYS_ioprio_get, kWhoProcess, static_cast<int>(tid))) >> 13;
  return p;
}

// Threads that stay members of a group until the test lets them go.
class Crew {
 public:
  Crew(PriorityGroup& group, int count) : joined_(count), release_(1) {
    tids_.resize(count);
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, &group, i] {
        PriorityGroup::Member member(group);
        tids_[i] = threads::currentThread();
        joined_.count_down();
        release_.wait();
      });
    }
    joined_.wait();
  }
  ~Crew() { leave(); }
  void leave() {
    if (threads_.empty()) return;
    release_.count_down();
    threads_.clear();
  }
  [[nodiscard]] const std::vector<int64_t>& tids() const { return tids_; }

 private:
  std::latch joined_;
  std::latch release_;
  std::vector<int64_t> tids_;
  std::vector<std::jthread> threads_;
};

TEST(WorkPriority, MembersStepAsideAtOnceAndComeBackWhileOthersStayAsTheyAre) {
  const SeenPriority normal = seen(threads::currentThread());
  const SeenPriority aside{19, 3};
  PriorityGroup group;
  Crew crew(group, 3);
  for (int64_t tid : crew.tids()) EXPECT_EQ(seen(tid), normal);

  EXPECT_TRUE(group.set(WorkPriority::background));
  for (int64_t tid : crew.tids()) EXPECT_EQ(seen(tid), aside) << "tid " << tid;
  EXPECT_EQ(seen(threads::currentThread()), normal) << "not a member";

  // A thread that joins while the group is aside starts aside.
  Crew late(group, 1);
  EXPECT_EQ(seen(late.tids()[0]), aside);

  EXPECT_TRUE(group.set(WorkPriority::normal));
  for (int64_t tid : crew.tids()) EXPECT_EQ(seen(tid), normal) << "tid " << tid;
  EXPECT_EQ(seen(late.tids()[0]), normal);
}

TEST(WorkPriority, AThreadThatLeavesGoesBackToNormal) {
  PriorityGroup group;
  EXPECT_TRUE(group.set(WorkPriority::background));
  SeenPriority during, after;
  std::jthread([&] {
    {
      PriorityGroup::Member member(group);
      during = seen(threads::currentThread());
    }
    after = seen(threads::currentThread());
  }).join();
  EXPECT_EQ(during, (SeenPriority{19, 3}));
  EXPECT_EQ(after, seen(threads::currentThread()));
}

}  // namespace
}  // namespace quorvane
