// Background tasks of the WhatsApp client: each a named thread that runs with the group's
// context, catches what escapes it and logs it. close() cancels, then joins. A group may cap
// the tasks it runs at once, so a flood of work cannot become a flood of threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/context.h"
#include "util/log.h"

namespace kvt {

class TaskGroup {
 public:
  // maxTasks 0: no cap.
  explicit TaskGroup(LoggerPtr log, const Context& parent = {}, size_t maxTasks = 0);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own; false, and nothing runs, once the group is closed, while
  // it runs its cap of tasks, or when the system gives no thread (logged).
  bool spawn(std::string name, std::function<void(const Context&)> fn);
  size_t cap() const { return max_; }
  const Context& context() const { return ctx_; }
  // Tasks not yet ended, also those a shutdown is waiting for or has left behind.
  size_t running() const;
  // True on the thread of one of the group's tasks.
  bool onTaskThread() const;
  // Cancels the group's context and joins every task (a task that calls it is not waited for).
  void close();
  // Joins the tasks started so far, without cancelling or closing the group.
  void wait();
  // Cancels the group's context and refuses new tasks, then waits up to `limit` on the clock
  // for the tasks to end and joins those that did. Returns the names of the tasks still
  // running (close() joins them); a task that calls it is neither waited for nor named.
  std::vector<std::string> shutdown(Clock& clock, Millis limit);

 private:
  struct Task {
    std::thread thread;
    std::string name;
    std::atomic<bool> finished{false};
  };
  // Told each time a task ends; shared with the threads, which may outlive the group.
  struct Ends {
    std::mutex mu;
    std::condition_variable_any cv;
    size_t running = 0;
  };
  void reapLocked();
  LoggerPtr log_;
  const size_t max_;
  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::list<std::shared_ptr<Task>> tasks_;
  std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

// Runs fn on a thread of its own, for work that must not run on the thread that asks for it
// (an object torn down from inside one of its own threads). The process joins these threads
// before it exits; waitAside() joins the ones started so far.
void runAside(std::function<void()> fn);
void waitAside();

}  // namespace kvt
