// The program's download budget on its own: many workers drawing from it keep to its rate
// together, and a new rate or a cancel reaches a worker that waits.
#include "engine/token_bucket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TokenBucket, EveryWorkerDrawsFromTheOneBudget) {
  // Eight workers each paying 64 KiB chunks for 2 MB in all at 4 MB/s: had each a budget of its
  // own they would be done in a sixteenth of a second. What the budget can let through early is
  // its burst and the one chunk each worker pays for after receiving it.
  constexpr double kRate = 4'000'000;
  constexpr size_t kChunk = 64 * 1024;
  constexpr int kWorkers = 8;
  constexpr int64_t kTotal = 2'000'000;
  TokenBucket bucket(kRate);
  std::atomic<int64_t> paid{0};
  const auto start = Clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < kWorkers; ++w) {
      workers.emplace_back([&] {
        while (paid.fetch_add(kChunk) < kTotal) ASSERT_TRUE(bucket.pay(Context::background(), kChunk));
      });
    }
  }
  const double early = kRate * 0.05 + kWorkers * kChunk;
  EXPECT_GE(secondsSince(start), (kTotal - early) / kRate);
}

TEST(TokenBucket, ANewRateReachesAWorkerThatWaits) {
  struct Case {
    const char* what;
    double rate;
  };
  const Case cases[] = {{"no limit", 0}, {"a higher limit", 1e12}, {"nonsense, read as none", -5}};
  for (const Case& c : cases) {
    // A megabyte at a kilobyte per second: the second payment would wait a quarter of an hour.
    TokenBucket bucket(1000);
    ASSERT_TRUE(bucket.pay(Context::background(), 1'000'000));
    auto waiting = std::async(std::launch::async, [&] { return bucket.pay(Context::background(), 1); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << c.what;
    bucket.setRate(c.rate);
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready) << c.what;
    EXPECT_TRUE(waiting.get()) << c.what;
  }
}

TEST(TokenBucket, ALowerRateHoldsBackWhatALimitlessBudgetLetThrough) {
  TokenBucket bucket;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(bucket.pay(Context::background(), 1'000'000));
  bucket.setRate(1000);
  // The first payment after the change goes through on the tokens it starts with; the next owes.
  ASSERT_TRUE(bucket.pay(Context::background(), 1'000'000));
  auto waiting = std::async(std::launch::async, [&] { return bucket.pay(Context::background(), 1); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  bucket.setRate(0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

TEST(TokenBucket, ACancelEndsTheWaitAndSaysSo) {
  TokenBucket bucket(1000);
  ASSERT_TRUE(bucket.pay(Context::background(), 1'000'000));
  Ctx ctx = Context::background()->child();
  auto waiting = std::async(std::launch::async, [&] { return bucket.pay(ctx, 1); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  ctx->cancel();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
}

}  // namespace
}  // namespace quorvane
