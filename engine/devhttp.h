// The developer HTTP mode: the channels and events of the engine served to a browser on
// 127.0.0.1, behind a per-run access token.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "json.h"

namespace kvt {

// The set of open /events streams. Emitting never waits: a stream whose queue is full misses
// the event, so a stalled browser cannot stall an emitter.
class sseHub {
 public:
  static constexpr size_t kQueueCap = 64;

  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> events;  // encoded {"ev","p"} objects
  };

  std::shared_ptr<Queue> subscribe();
  void unsubscribe(const std::shared_ptr<Queue>& q);
  void emit(std::string_view name, const json& payload);
  size_t subscribers();

 private:
  std::mutex mu_;
  std::set<std::shared_ptr<Queue>> subs_;
};

// Runs the mode until the process is killed; returns only with an exit code when it cannot
// start (2 for an address off 127.0.0.1, 1 for a start-up or listening failure).
int runHTTP(const std::filesystem::path& dataDir, const std::string& address, bool seedDemo,
            const std::string& fixtures);

}  // namespace kvt
