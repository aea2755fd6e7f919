/*
 * Provides time, timers and interruptible sleep in two versions: one on the system's clocks with a
 * single thread firing the timers, and one whose time moves only when advance is called. In both,
 * timers sit in a map ordered by due time, are removed before they fire, and run their callback
 * without the clock's lock, so a callback may start or stop timers. The fake clock's waitFor
 * methods let another thread see that sleepers or timers are in place before it advances.
 */
#include "util/clock.h"

#include <vector>

namespace kvt {

// stop and claim race for done under mu; whichever comes first wins, so a callback never runs
// after stop has returned true.
struct RealClock::Timer final : Stopper {
  std::mutex mu;
  bool done = false;
  std::function<void()> fn;
  bool stop() override {
    std::lock_guard lk(mu);
    if (done) return false;
    done = true;
    // Frees what the callback captured right away; the stopped timer itself stays in the clock's
    // map until it is due.
    fn = nullptr;
    return true;
  }
  // Claims the timer for firing; false if it was stopped.
  std::function<void()> claim() {
    std::lock_guard lk(mu);
    if (done) return nullptr;
    done = true;
    return std::move(fn);
  }
};

// The loop may run as soon as the thread is constructed, so the members it uses must be
// initialised before thread_.
RealClock::RealClock() : thread_([this](std::stop_token st) { loop(st); }) {}

RealClock::~RealClock() {
  thread_.request_stop();
  cv_.notify_all();
}

RealClock& RealClock::instance() {
  static RealClock* clock = new RealClock();  // lives as long as the process
  return *clock;
}

int64_t RealClock::nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::shared_ptr<Stopper> RealClock::afterFunc(Millis d, std::function<void()> fn) {
  auto t = std::make_shared<Timer>();
  t->fn = std::move(fn);
  {
    std::lock_guard lk(mu_);
    // Due times use the steady clock, so a change of the system time, which nowMs follows, does
    // not move a timer.
    timers_.emplace(std::chrono::steady_clock::now() + d, t);
  }
  // The new timer may be due before the one the loop is waiting for.
  cv_.notify_all();
  return t;
}

void RealClock::loop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (timers_.empty()) {
      cv_.wait(lk, st, [&] { return !timers_.empty(); });
      continue;
    }
    auto due = timers_.begin()->first;
    if (std::chrono::steady_clock::now() < due) {
      // Wakes at the due time, on a stop request, or when an earlier timer has come in; the loop
      // then looks at the front again.
      cv_.wait_until(lk, st, due, [&] { return !timers_.empty() && timers_.begin()->first < due; });
      continue;
    }
    auto t = timers_.begin()->second;
    timers_.erase(timers_.begin());
    if (auto fn = t->claim()) {
      // On this thread, without the lock: a callback only sets, stops or starts something, so
      // no thread of its own is needed, and none outlives what it captured.
      lk.unlock();
      fn();
      // Destroys the captures while the lock is still free, as their destructors may call back
      // into the clock.
      fn = nullptr;
      lk.lock();
    }
  }
}

bool RealClock::sleep(Millis d, std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is always false, so the wait ends only by time or by a stop request. True means
  // the full time passed without one.
  return !cv.wait_for(lk, st, d, [] { return false; }) && !st.stop_requested();
}

struct FakeClock::Timer final : Stopper {
  FakeClock* clock;
  std::pair<int64_t, uint64_t> key;
  std::function<void()> fn;
  bool stop() override {
    std::lock_guard lk(clock->mu_);
    // Firing also erases the key, so stop returns false once the callback has been taken. The
    // clock must outlive its timers' stop calls.
    return clock->timers_.erase(key) > 0;
  }
};

FakeClock::FakeClock(int64_t startMs) : now_(startMs) {}

int64_t FakeClock::nowMs() {
  std::lock_guard lk(mu_);
  return now_;
}

std::shared_ptr<Stopper> FakeClock::afterFunc(Millis d, std::function<void()> fn) {
  auto t = std::make_shared<Timer>();
  t->clock = this;
  t->fn = std::move(fn);
  std::lock_guard lk(mu_);
  // The sequence number keeps keys unique and fires timers with the same due time in the order
  // they were made.
  t->key = {now_ + d.count(), seq_++};
  timers_.emplace(t->key, t);
  cv_.notify_all();
  return t;
}

bool FakeClock::sleep(Millis d, std::stop_token st) {
  std::unique_lock lk(mu_);
  int64_t until = now_ + d.count();
  ++sleepers_;
  cv_.notify_all();
  // Returns the predicate's value, so a sleeper whose time has come gets true even if a stop was
  // requested.
  bool reached = cv_.wait(lk, st, [&] { return now_ >= until; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(Millis d) {
  int64_t target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d.count();
  }
  // Goes from timer to timer, so each callback sees its own due time. From 0 with timers at 100
  // and 250, advance(300) fires at 100 and 250 and ends at 300; a timer the first callback sets
  // for 50 later fires at 150 in the same call.
  for (;;) {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu_);
      if (!timers_.empty() && timers_.begin()->first.first <= target) {
        t = timers_.begin()->second;
        // max keeps time from running backwards when a timer was already overdue.
        now_ = std::max(now_, t->key.first);
        timers_.erase(timers_.begin());
      } else {
        now_ = target;
      }
    }
    cv_.notify_all();
    if (!t) break;
    t->fn();
  }
}

size_t FakeClock::pendingTimers() {
  std::lock_guard lk(mu_);
  return timers_.size();
}

size_t FakeClock::sleepers() {
  std::lock_guard lk(mu_);
  return sleepers_;
}

bool FakeClock::waitForSleepers(size_t n, Millis limit) {
  std::unique_lock lk(mu_);
  std::stop_token none;
  // The limit is real time, not this clock's, so a test cannot hang when the sleepers never come.
  return cv_.wait_for(lk, none, limit, [&] { return sleepers_ >= n; });
}

bool FakeClock::waitForTimers(size_t n, Millis limit) {
  std::unique_lock lk(mu_);
  std::stop_token none;
  return cv_.wait_for(lk, none, limit, [&] { return timers_.size() >= n; });
}

bool FakeClock::waitForTimerIn(Millis d, Millis limit) {
  std::unique_lock lk(mu_);
  std::stop_token none;
  const int64_t due = now_ + d.count();
  return cv_.wait_for(lk, none, limit, [&] {
    // Sequence numbers start the search at 0, so this finds the first timer due at exactly that
    // time, whatever its number.
    auto it = timers_.lower_bound({due, 0});
    return it != timers_.end() && it->first.first == due;
  });
}

}  // namespace kvt
