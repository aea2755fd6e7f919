/*
 * Runs timers and sleeps on a clock moved by hand and on a real one. On the fake clock the tests
 * choose each step of time, so firing order and wake-ups can be checked to the millisecond. On the
 * real clock they poll an atomic counter up to a generous cap, because the callbacks run on
 * another thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "util/clock.h"

namespace kvt {
namespace {

TEST(FakeClock, TimersFireInOrderAndStop) {
  FakeClock c(1000);
  std::vector<int> fired;
  c.afterFunc(Millis(30), [&] { fired.push_back(3); });
  c.afterFunc(Millis(10), [&] { fired.push_back(1); });
  auto s = c.afterFunc(Millis(20), [&] { fired.push_back(2); });
  EXPECT_TRUE(s->stop());
  EXPECT_FALSE(s->stop());
  // From 1000 this reaches 1025: the 10 ms timer is due, the 20 ms one is stopped, and the 30 ms
  // one needs the further 5 ms.
  c.advance(Millis(25));
  EXPECT_EQ(fired, std::vector<int>{1});
  EXPECT_EQ(c.nowMs(), 1025);
  c.advance(Millis(5));
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(FakeClock, SleepWakesOnAdvanceOrStop) {
  FakeClock c;
  std::atomic<int> done{0};
  std::jthread t([&] { done = c.sleep(Millis(100)) ? 1 : 2; });
  // If time moved before the thread slept, its 100 ms would count from a later start and the join
  // below would hang.
  ASSERT_TRUE(c.waitForSleepers(1));
  c.advance(Millis(99));
  EXPECT_EQ(done, 0);
  c.advance(Millis(1));
  t.join();
  EXPECT_EQ(done, 1);

  std::stop_source src;
  std::jthread t2([&] { done = c.sleep(Millis(100), src.get_token()) ? 1 : 2; });
  ASSERT_TRUE(c.waitForSleepers(1));
  src.request_stop();
  t2.join();
  EXPECT_EQ(done, 2);
}

TEST(RealClock, AfterFuncFiresAndStopPrevents) {
  RealClock c;
  std::atomic<int> n{0};
  c.afterFunc(Millis(5), [&] { n++; });
  // Adds 10, not 1, so a stopped timer that still fired would show in the total.
  auto s = c.afterFunc(Millis(5), [&] { n += 10; });
  s->stop();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (n == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(Millis(5));
  std::this_thread::sleep_for(Millis(20));
  EXPECT_EQ(n, 1);
}

// Callbacks run on the clock's own thread without its lock held: one may arm and stop timers.
TEST(RealClock, CallbacksMayArmAndStopTimers) {
  RealClock c;
  std::atomic<int> n{0};
  std::atomic<std::thread::id> first{}, second{};
  c.afterFunc(Millis(1), [&] {
    first = std::this_thread::get_id();
    c.afterFunc(Millis(1), [&] {
      second = std::this_thread::get_id();
      n++;
    });
    c.afterFunc(Millis(1), [&] { n += 10; })->stop();
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (n == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(first.load(), second.load()) << "both ran on the clock's thread";
}

}  // namespace
}  // namespace kvt
