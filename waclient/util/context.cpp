/*
 * Builds a tree of shared states in which an ending travels from parent to child. The child
 * function links a new state to its parent's stop token and, where needed, arms a clock timer;
 * link, timer and CancelFunc all end a state through State::cancel. There the first reason to
 * arrive wins, and it is stored before stop is requested, so a waiter woken by the token already
 * finds it in err().
 */
#include "util/context.h"

#include <atomic>
#include <functional>
#include <mutex>

namespace kvt {

struct Context::State {
  std::stop_source src;
  std::atomic<const Sentinel*> reason{nullptr};
  std::optional<int64_t> deadline;
  std::shared_ptr<State> parent;  // keeps the parent's deadline timer alive
  std::mutex mu;
  std::shared_ptr<Stopper> timer;
  std::optional<std::stop_callback<std::function<void()>>> link;

  explicit State(std::stop_source s) : src(std::move(s)) {}
  // Dropping the link first waits for a parent callback running on another thread, which reaches
  // this state by raw pointer.
  ~State() {
    link.reset();
    if (timer) timer->stop();
  }
  void cancel(const Sentinel* why) {
    const Sentinel* none = nullptr;
    if (!reason.compare_exchange_strong(none, why)) return;
    src.request_stop();
    std::shared_ptr<Stopper> t;
    {
      std::lock_guard lk(mu);
      t = std::move(timer);
    }
    if (t) t->stop();
  }
};

namespace {
std::shared_ptr<Context::State> background() {
  // Without a stop state stop_possible() is false, so children of the background set up no link.
  static const auto bg = std::make_shared<Context::State>(std::stop_source(std::nostopstate));
  return bg;
}
}  // namespace

Context::Context() : s_(background()) {}

std::stop_token Context::token() const { return s_->src.get_token(); }
bool Context::done() const { return s_->reason.load() != nullptr; }
Error Context::err() const {
  const Sentinel* r = s_->reason.load();
  return r ? Error(*r) : Error();
}
std::optional<int64_t> Context::deadlineMs() const { return s_->deadline; }

std::pair<Context, CancelFunc> Context::withCancel() const { return child(*this, nullptr, {}); }

std::pair<Context, CancelFunc> Context::withTimeout(Clock& clock, Millis d) const {
  return child(*this, &clock, d);
}

std::pair<Context, CancelFunc> Context::child(const Context& parent, Clock* clock, Millis d) {
  auto s = std::make_shared<State>(std::stop_source());
  s->parent = parent.s_;
  s->deadline = parent.s_->deadline;
  bool ownTimer = false;
  if (clock) {
    int64_t at = clock->nowMs() + d.count();
    // With the parent due at 5000, now at 1000 and d of 10000, the child keeps 5000 and arms no
    // timer: the parent's ending reaches it through the link.
    if (!s->deadline || at < *s->deadline) {
      s->deadline = at;
      ownTimer = true;
    }
  }
  if (parent.s_->src.stop_possible()) {
    State* raw = s.get();
    State* up = parent.s_.get();
    // Runs at once when the parent has ended already.
    s->link.emplace(parent.s_->src.get_token(),
                    std::function<void()>([raw, up] {
                      const Sentinel* r = up->reason.load();
                      raw->cancel(r ? r : &ErrCanceled);
                    }));
  }
  if (ownTimer && !s->reason.load()) {
    if (d.count() <= 0) {
      s->cancel(&ErrDeadlineExceeded);
    } else {
      // Held weakly, so that a pending timer does not keep a dropped state alive.
      std::weak_ptr<State> w = s;
      auto t = clock->afterFunc(d, [w] {
        if (auto st = w.lock()) st->cancel(&ErrDeadlineExceeded);
      });
      std::lock_guard lk(s->mu);
      // A cancel that ran before the timer was stored found nothing to stop, so the timer is
      // stopped here.
      if (s->reason.load()) t->stop();
      else s->timer = std::move(t);
    }
  }
  return {Context(s), CancelFunc(s)};
}

void CancelFunc::operator()() const {
  if (s_) s_->cancel(&ErrCanceled);
}

}  // namespace kvt
