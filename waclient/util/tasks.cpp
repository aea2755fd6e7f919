#include "util/tasks.h"

#include <openssl/crypto.h>

#include <exception>
#include <system_error>

namespace kvt {

TaskGroup::TaskGroup(LoggerPtr log, const Context& parent, size_t maxTasks)
    : log_(orNoop(std::move(log))), max_(maxTasks) {
  auto [ctx, cancel] = parent.withCancel();
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

TaskGroup::~TaskGroup() { close(); }

bool TaskGroup::spawn(std::string name, std::function<void(const Context&)> fn) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  reapLocked();
  if (max_ && tasks_.size() >= max_) {
    log_->warnf("Task %s not started: %d tasks are running already", name, tasks_.size());
    return false;
  }
  auto task = std::make_shared<Task>();
  task->name = name;
  std::string label = name;
  {
    std::lock_guard el(ends_->mu);
    ++ends_->running;
  }
  try {
    // The thread touches only what it captured, so a task that closes its own group is safe.
    task->thread = std::thread([task, log = log_, ctx = ctx_, ends = ends_, name = std::move(name),
                                fn = std::move(fn)] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        log->errorf("Task %s crashed: %s", name, e.what());
      } catch (...) {
        log->errorf("Task %s crashed", name);
      }
      // The thread's OpenSSL state (its random generator) is freed now, not at thread exit:
      // a thread that ends while the process exits would otherwise end after OpenSSL's own
      // cleanup and leave it behind.
      OPENSSL_thread_stop();
      {
        std::lock_guard lk(ends->mu);
        task->finished = true;
        --ends->running;
      }
      ends->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    log_->errorf("Task %s not started: %s", label, e.what());
    std::lock_guard el(ends_->mu);
    --ends_->running;
    return false;
  }
  tasks_.push_back(std::move(task));
  return true;
}

size_t TaskGroup::running() const {
  std::lock_guard lk(ends_->mu);
  return ends_->running;
}

bool TaskGroup::onTaskThread() const {
  std::lock_guard lk(mu_);
  auto self = std::this_thread::get_id();
  for (const auto& t : tasks_)
    if (t->thread.get_id() == self) return true;
  return false;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::close() {
  cancel_();
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    tasks.splice(tasks.end(), tasks_);
  }
  for (auto& t : tasks) {
    if (t->thread.get_id() == std::this_thread::get_id()) t->thread.detach();
    else if (t->thread.joinable()) t->thread.join();
  }
}

void TaskGroup::wait() {
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lk(mu_);
    // A task that calls it stays in the group, unjoined.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if ((*it)->thread.get_id() != std::this_thread::get_id()) tasks.splice(tasks.end(), tasks_, it);
      it = next;
    }
  }
  for (auto& t : tasks) t->thread.join();
}

std::vector<std::string> TaskGroup::shutdown(Clock& clock, Millis limit) {
  cancel_();
  std::list<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if ((*it)->thread.get_id() != std::this_thread::get_id()) tasks.splice(tasks.end(), tasks_, it);
      it = next;
    }
  }
  {
    auto [limitCtx, stop] = Context().withTimeout(clock, limit);
    std::unique_lock lk(ends_->mu);
    limitCtx.wait(ends_->cv, lk, [&] {
      for (const auto& t : tasks)
        if (!t->finished) return false;
      return true;
    });
    lk.unlock();
    stop();
  }
  std::vector<std::string> left;
  for (auto it = tasks.begin(); it != tasks.end();) {
    auto next = std::next(it);
    if ((*it)->finished) {
      (*it)->thread.join();
      tasks.erase(it);
    } else {
      left.push_back((*it)->name);
    }
    it = next;
  }
  std::lock_guard lk(mu_);
  tasks_.splice(tasks_.end(), tasks);
  return left;
}

namespace {

// Constructed on first use, so it is destroyed, and joins, before what existed earlier;
// OpenSSL is set up first, so that its cleanup at exit comes after that join.
TaskGroup& aside() {
  static TaskGroup group = [] {
    OPENSSL_init_crypto(0, nullptr);
    return TaskGroup(nullptr);
  }();
  return group;
}

}  // namespace

void runAside(std::function<void()> fn) {
  aside().spawn("aside", [fn = std::move(fn)](const Context&) { fn(); });
}

void waitAside() { aside().wait(); }

}  // namespace kvt
