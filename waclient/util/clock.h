// One clock for every wait and timer, so that tests can run time forward by hand.
// Include guard, not #pragma once: this header is in a precompiled set.
#ifndef KVT_UTIL_CLOCK_H
#define KVT_UTIL_CLOCK_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kvt {

using Millis = std::chrono::milliseconds;

// A cancellable pending timer.
class Stopper {
 public:
  virtual ~Stopper() = default;
  // Cancels the timer; true when this call kept it from firing.
  virtual bool stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in Unix epoch milliseconds.
  virtual int64_t nowMs() = 0;
  // Runs fn once after d, on a task of the clock's.
  virtual std::shared_ptr<Stopper> afterFunc(Millis d, std::function<void()> fn) = 0;
  // Waits d; false when the stop token fired first.
  virtual bool sleep(Millis d, std::stop_token st = {}) = 0;
};

// Real time. Timers run on one timer thread of the clock's, which also calls the callbacks, one
// after another: a callback must not block (it sets, stops or starts something).
class RealClock final : public Clock {
 public:
  RealClock();
  ~RealClock() override;
  int64_t nowMs() override;
  std::shared_ptr<Stopper> afterFunc(Millis d, std::function<void()> fn) override;
  bool sleep(Millis d, std::stop_token st = {}) override;

  static RealClock& instance();

 private:
  struct Timer;
  void loop(std::stop_token st);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::shared_ptr<Timer>> timers_;
  std::jthread thread_;
};

// Manual time for tests: nothing moves until advance(). Timers that fall due fire in time order
// on the thread that calls advance(); sleepers wake when their time is reached.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t startMs = 1'700'000'000'000);
  int64_t nowMs() override;
  std::shared_ptr<Stopper> afterFunc(Millis d, std::function<void()> fn) override;
  bool sleep(Millis d, std::stop_token st = {}) override;

  void advance(Millis d);
  // Timers armed and not yet fired or stopped.
  size_t pendingTimers();
  // Threads blocked in sleep().
  size_t sleepers();
  // Blocks (in real time, up to the limit) until at least n threads are in sleep().
  bool waitForSleepers(size_t n, Millis limit = Millis(30000));
  // Blocks (in real time, up to the limit) until at least n timers are pending.
  bool waitForTimers(size_t n, Millis limit = Millis(30000));
  // Blocks (in real time, up to the limit) until a timer falls due d from now.
  bool waitForTimerIn(Millis d, Millis limit = Millis(30000));

 private:
  struct Timer;
  std::mutex mu_;
  std::condition_variable_any cv_;
  int64_t now_;
  uint64_t seq_ = 0;
  std::map<std::pair<int64_t, uint64_t>, std::shared_ptr<Timer>> timers_;
  size_t sleepers_ = 0;
};

}  // namespace kvt

#endif  // KVT_UTIL_CLOCK_H
