// A Context carries cancellation and an optional deadline to every blocking call of the
// WhatsApp client. Children end with their parent; a deadline is a clock timer that cancels.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "util/clock.h"
#include "util/error.h"

namespace kvt {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

class CancelFunc;

class Context {
 public:
  // A context that never ends.
  Context();

  // Stop is requested on it when the context ends (for Clock::sleep and condition waits).
  std::stop_token token() const;
  bool done() const;
  // None while running; then ErrCanceled or ErrDeadlineExceeded.
  Error err() const;
  // The clock time (Unix ms) at which the deadline falls, if there is one.
  std::optional<int64_t> deadlineMs() const;

  // A child that ends with this context or when its cancel function is called.
  std::pair<Context, CancelFunc> withCancel() const;
  // A child that also ends after d on the clock (at once for d <= 0). The timer is released
  // when the child ends or is dropped.
  std::pair<Context, CancelFunc> withTimeout(Clock& clock, Millis d) const;

  // Waits on cv until pred holds or the context ends; returns pred().
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lk, Pred pred) const {
    return cv.wait(lk, token(), std::move(pred));
  }

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  static std::pair<Context, CancelFunc> child(const Context& parent, Clock* clock, Millis d);
  std::shared_ptr<State> s_;
};

// Ends the context it came with (with ErrCanceled); later calls do nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend class Context;
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

}  // namespace kvt
