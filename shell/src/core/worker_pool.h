// A few threads that run jobs from a bounded queue: the engine's requests to the shell (a secret
// read may wait on the keyring, a dialog on the user) never take more threads than that, however
// many the engine sends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace shell {

class WorkerPool {
 public:
  // The threads start with the first job.
  WorkerPool(size_t workers, size_t max_waiting);
  // Jobs still waiting are dropped; running ones finish on their threads. Safe to run on one of
  // the pool's own threads (the last owner may be a job).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (the job is dropped unrun) when max_waiting jobs already wait or no thread could be
  // made.
  bool post(std::function<void()> job);

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::vector<std::thread> threads_;
  size_t workers_;
};

}  // namespace shell
