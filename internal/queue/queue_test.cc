/*
 * Exercises the bounded queue from one thread and from several, checking which result ends each
 * push or take. Waits that should be ended by a close, a stop or an interrupt get a far-off or
 * unlimited deadline, so a missed wake-up shows as a hang, not as a passing timeout. Short
 * deadlines of 1ms are kept for the cases where running out of time is the expected result.
 */
#include "internal/queue/queue.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace korvantile::queue {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, CapacityOrderAndClose) {
  Queue<int> q(2);
  EXPECT_EQ(q.TryPush(1), PushResult::kOk);
  EXPECT_EQ(q.TryPush(2), PushResult::kOk);
  EXPECT_EQ(q.TryPush(3), PushResult::kFull);
  EXPECT_EQ(q.PushUntil(3, std::chrono::steady_clock::now() + 1ms), PushResult::kFull);
  EXPECT_EQ(q.TryTake(), 1);
  q.Close();
  EXPECT_EQ(q.TryPush(4), PushResult::kClosed);
  EXPECT_EQ(q.TakeUntil(std::chrono::steady_clock::now() + 1h), 2);  // drained after close
  EXPECT_EQ(q.TakeUntil(std::chrono::steady_clock::now() + 1h), std::nullopt);
}

TEST(QueueTest, StopWakesWaitingPushAndTake) {
  Queue<int> full(1);
  ASSERT_EQ(full.TryPush(0), PushResult::kOk);
  Queue<int> empty(1);
  std::stop_source stop;
  PushResult pushed = PushResult::kOk;
  // Starts as 7 so that the nullopt checked below can only have come from the take.
  std::optional<int> taken = 7;
  std::jthread a([&] { pushed = full.Push(1, stop.get_token()); });
  std::jthread b([&] {
    taken = empty.TakeUntil(std::chrono::steady_clock::time_point::max(), stop.get_token());
  });
  // Lets both threads reach their waits; one that is late sees the stop already requested and
  // returns the same result.
  std::this_thread::sleep_for(10ms);
  stop.request_stop();
  // Both results are plain variables written by the threads, so they are read only after the
  // joins.
  a.join();
  b.join();
  EXPECT_EQ(pushed, PushResult::kStopped);
  EXPECT_EQ(taken, std::nullopt);
}

TEST(QueueTest, StopRequestedBeforeTheWaitReturnsAtOnce) {
  Queue<int> full(1);
  ASSERT_EQ(full.TryPush(0), PushResult::kOk);
  Queue<int> empty(1);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(full.Push(1, stop.get_token()), PushResult::kStopped);
  EXPECT_EQ(empty.TakeUntil(std::chrono::steady_clock::time_point::max(), stop.get_token()),
            std::nullopt);
}

// An interrupt ends one take, waiting or next to wait, without an item;
// the take after it waits again.
TEST(QueueTest, InterruptEndsOneTakeWithoutAnItem) {
  Queue<int> q(1);
  q.Interrupt();
  EXPECT_EQ(q.TakeUntil(std::chrono::steady_clock::time_point::max()), std::nullopt);
  EXPECT_EQ(q.TakeUntil(std::chrono::steady_clock::now() + 1ms), std::nullopt);  // its deadline
  std::optional<int> taken = 7;
  std::jthread waiting([&] { taken = q.TakeUntil(std::chrono::steady_clock::time_point::max()); });
  // Until the interrupt reaches the waiting take; an early one ends it as well.
  q.Interrupt();
  waiting.join();
  EXPECT_EQ(taken, std::nullopt);
  ASSERT_EQ(q.TryPush(1), PushResult::kOk);
  q.Interrupt();
  // A waiting item wins over a pending interrupt, and this take clears the flag, so the next one
  // runs to its deadline.
  EXPECT_EQ(q.TakeUntil(std::chrono::steady_clock::time_point::max()), 1);
  EXPECT_EQ(q.TakeUntil(std::chrono::steady_clock::now() + 1ms), std::nullopt);
}

TEST(QueueTest, ManyProducersOneConsumerLoseNothing) {
  Queue<int> q(4);
  constexpr int kPerProducer = 2000;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&q] {
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(q.Push(i), PushResult::kOk);
    });
  }
  int64_t sum = 0;
  for (int n = 0; n < 4 * kPerProducer; ++n) {
    auto item = q.TakeUntil(std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(item);
    sum += *item;
  }
  // Each producer adds 1 to 2000, which is 2,001,000, so four give 8,004,000.
  EXPECT_EQ(sum, 4LL * kPerProducer * (kPerProducer + 1) / 2);
  EXPECT_EQ(q.TryTake(), std::nullopt);
}

}  // namespace
}  // namespace korvantile::queue
