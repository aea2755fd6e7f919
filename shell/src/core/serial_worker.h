// Jobs run one after another on a thread of their own, in the order they were posted. Page calls
// are written to the engine through one: a write that blocks (an engine that stops reading) holds
// up this thread, never the window's, and the lines still leave in the order the page made them.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {

class SerialWorker {
 public:
  SerialWorker();
  // Runs what is still queued, then ends the thread.
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // Never blocks on the jobs. Without a thread (it could not be created) the job runs here.
  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace shell
