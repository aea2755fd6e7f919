// The blocking building blocks of the WhatsApp client, each wait bounded by a Context: a
// bounded channel with close, a one-shot value, a settable event and a weighted semaphore.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "util/context.h"
#include "util/error.h"

namespace kvt {

inline const Sentinel ErrChannelClosed{"channel closed"};

// A bounded FIFO queue. After close() pushes fail and pops drain what is left, then fail.
// Pushers and poppers wait on conditions of their own and each change wakes one waiter of the
// side that can go on, so a crowd of waiters is not woken for every item.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Waits for room. ErrChannelClosed, or the context's error.
  Error push(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    ++pushWaiters_;
    bool ok = ctx.wait(notFull_, lk, [&] { return closed_ || q_.size() < cap_; });
    --pushWaiters_;
    if (!ok) {
      // A wake-up meant for this waiter goes to the next one.
      if (q_.size() < cap_) wakePusher();
      return ctx.err();
    }
    if (closed_) return ErrChannelClosed;
    q_.push_back(std::move(v));
    wakePopper();
    return {};
  }
  enum class Push { Ok, Full, Closed };
  Push tryPush(T v) {
    std::lock_guard lk(mu_);
    if (closed_) return Push::Closed;
    if (q_.size() >= cap_) return Push::Full;
    q_.push_back(std::move(v));
    wakePopper();
    return Push::Ok;
  }
  // Waits for an item. ErrChannelClosed once closed and empty, or the context's error.
  Result<T> pop(const Context& ctx) {
    std::unique_lock lk(mu_);
    ++popWaiters_;
    bool ok = ctx.wait(notEmpty_, lk, [&] { return closed_ || !q_.empty(); });
    --popWaiters_;
    if (!ok) {
      if (!q_.empty()) wakePopper();
      return ctx.err();
    }
    if (q_.empty()) return ErrChannelClosed;
    return take();
  }
  std::optional<T> tryPop() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    return take();
  }
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  T take() {
    T v = std::move(q_.front());
    q_.pop_front();
    wakePusher();
    return v;
  }
  void wakePopper() {
    if (popWaiters_) notEmpty_.notify_one();
  }
  void wakePusher() {
    if (pushWaiters_) notFull_.notify_one();
  }
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  size_t popWaiters_ = 0, pushWaiters_ = 0;
  std::deque<T> q_;
  bool closed_ = false;
};

// A value set once (the first set wins) and read by any number of waiters.
template <class T>
class OneShot {
 public:
  bool set(T v) {
    std::lock_guard lk(mu_);
    if (v_) return false;
    v_.emplace(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Copies the value into *out; the context's error when it ends first.
  Error wait(const Context& ctx, T* out) {
    std::unique_lock lk(mu_);
    if (!ctx.wait(cv_, lk, [&] { return v_.has_value(); })) return ctx.err();
    if (out) *out = *v_;
    return {};
  }
  std::optional<T> tryGet() const {
    std::lock_guard lk(mu_);
    return v_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> v_;
};

// A flag that can be set and cleared; waiters wake when it is set.
class SettableEvent {
 public:
  void set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lk(mu_);
    set_ = false;
  }
  bool isSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // None once set; the context's error when it ends first (a time limit is a child context).
  Error wait(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!ctx.wait(cv_, lk, [&] { return set_; })) return ctx.err();
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

// Up to `size` units held at once; waiters are served in arrival order, so a large request is
// not starved by small ones.
class WeightedSemaphore {
 public:
  explicit WeightedSemaphore(int64_t size) : size_(size) {}

  Error acquire(const Context& ctx, int64_t n = 1) {
    std::unique_lock lk(mu_);
    if (n > size_) return Error("semaphore: request above its size");
    if (waiters_.empty() && size_ - held_ >= n) {
      held_ += n;
      return {};
    }
    auto it = waiters_.insert(waiters_.end(), Waiter{n, false});
    bool ready = ctx.wait(cv_, lk, [&] { return it->ready; });
    if (ready) {
      waiters_.erase(it);
      return {};
    }
    waiters_.erase(it);
    grant();  // a removed head may let the next ones in
    return ctx.err();
  }
  bool tryAcquire(int64_t n = 1) {
    std::lock_guard lk(mu_);
    if (!waiters_.empty() || size_ - held_ < n) return false;
    held_ += n;
    return true;
  }
  // Callers queued in acquire().
  size_t waiting() {
    std::lock_guard lk(mu_);
    return waiters_.size();
  }
  void release(int64_t n = 1) {
    std::lock_guard lk(mu_);
    held_ -= n;
    grant();
  }

 private:
  struct Waiter {
    int64_t n;
    bool ready;
  };
  // Hands units to waiters from the front while they fit.
  void grant() {
    for (auto& w : waiters_) {
      if (w.ready) continue;
      if (size_ - held_ < w.n) break;
      held_ += w.n;
      w.ready = true;
      cv_.notify_all();
    }
  }
  const int64_t size_;
  int64_t held_ = 0;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Waiter> waiters_;
};

}  // namespace kvt
