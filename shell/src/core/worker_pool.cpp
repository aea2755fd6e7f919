#include "worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace shell {

struct WorkerPool::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t max_waiting = 0;
  bool stop = false;
};

WorkerPool::WorkerPool(size_t workers, size_t max_waiting)
    : state_(std::make_shared<State>()), workers_(workers == 0 ? 1 : workers) {
  state_->max_waiting = max_waiting;
}

WorkerPool::~WorkerPool() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    dropped.swap(state_->jobs);
  }
  state_->cv.notify_all();
  dropped.clear();
  for (auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

bool WorkerPool::post(std::function<void()> job) {
  std::unique_lock lock(state_->mu);
  if (state_->stop || state_->jobs.size() >= state_->max_waiting) return false;
  state_->jobs.push_back(std::move(job));
  if (threads_.size() < workers_) {
    try {
      // The threads hold the state, never the pool: a pool that ends under a running job
      // leaves the state to its threads until they are done.
      threads_.emplace_back([st = state_] {
        std::unique_lock l(st->mu);
        while (true) {
          st->cv.wait(l, [&] { return st->stop || !st->jobs.empty(); });
          if (st->stop) return;
          auto next = std::move(st->jobs.front());
          st->jobs.pop_front();
          l.unlock();
          try {
            next();
          } catch (...) {
            // a job's failure ends only that job
          }
          next = nullptr;  // what the job held goes before the next wait
          l.lock();
        }
      });
    } catch (const std::system_error&) {
      if (threads_.empty()) {
        state_->jobs.pop_back();
        return false;
      }
    }
  }
  lock.unlock();
  state_->cv.notify_one();
  return true;
}

}  // namespace shell
