// The threads of a shell and the gate that holds bound methods until the start-up hook has run:
// shutdown waits for running jobs, refuses later ones (dropping what they hold) and wins over a
// hook that returns late.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "shell/workers.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// gate.wait(), failing the test after 10 s (and ending the program, whose threads still wait).
bool settledWithin10s(StartGate& gate) {
  auto opened = std::async(std::launch::async, [&gate] { return gate.wait(); });
  if (opened.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the start gate did not settle within 10 s";
    std::abort();
  }
  return opened.get();
}

TEST(ShellWorkers, JoinAllWaitsForTheRunningJobAndDropsLaterOnes) {
  Workers workers;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(workers.start([&, mayEnd = release.get_future()] {
    entered.set_value();
    if (mayEnd.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the job was not let go within 10 s";
    finished.store(true);
  }));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "the job did not start within 10 s";

  // The job may end only once joinAll has begun, which shows as a refused start.
  std::jthread releaser([&] {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (workers.start([] {})) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "joinAll did not begin within 10 s";
        break;
      }
      std::this_thread::yield();
    }
    release.set_value();
  });
  workers.joinAll();
  EXPECT_TRUE(finished.load()) << "joinAll returned while a job still ran";

  // A refused job is dropped at once, and what it owns with it.
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  EXPECT_FALSE(workers.start([held = std::move(held)] {}));
  EXPECT_TRUE(watch.expired());
}

TEST(ShellStartGate, OpensWhenTheHookReturnsUnlessTheShellEndedFirst) {
  struct Case {
    const char* name;
    bool withHook;
    bool workersClosed;
    bool endBeforeTheHookReturns;
    bool opens;
  };
  const Case cases[] = {
      {"the hook returned", true, false, false, true},
      {"the shell ended while the hook ran", true, false, true, false},
      {"no hook", false, false, false, true},
      {"no thread for the hook", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workers workers;
    if (c.workersClosed) workers.joinAll();
    StartGate gate;
    std::promise<void> hookMayReturn;
    std::shared_future<void> mayReturn = hookMayReturn.get_future().share();
    std::function<void(const Ctx&)> hook;
    if (c.withHook) {
      hook = [mayReturn](const Ctx&) {
        if (mayReturn.wait_for(10s) != std::future_status::ready) ADD_FAILURE() << "the hook was held for 10 s";
      };
    }
    gate.runHook(workers, hook, Context::background());
    if (c.endBeforeTheHookReturns) gate.end();
    hookMayReturn.set_value();
    EXPECT_EQ(settledWithin10s(gate), c.opens);
    workers.joinAll();
    EXPECT_EQ(settledWithin10s(gate), c.opens) << "a hook that returned late changed the answer";
  }
}

}  // namespace
}  // namespace quorvane
