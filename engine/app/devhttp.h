// The developer HTTP mode: the channels and events of the engine served to a browser on
// 127.0.0.1, behind a per-run access token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/link.h"
#include "util/clock.h"

namespace kvt {

// The set of open /events streams. Emitting never waits: a stream whose queue is full misses
// the event, so a stalled browser cannot stall an emitter. Only a stream's own thread looks at
// its connection; the hub asks the streams to look when it is full.
class sseHub {
 public:
  static constexpr size_t kQueueCap = 64;
  // An idle stream gets a comment line this often, so that proxies and the browser keep it open.
  static constexpr Millis kPingAfter = Millis(25'000);
  // How long a full hub waits (real time: the streams' threads answering) for its streams to
  // look at their connections before it refuses a new one. Streams that answer end the wait at
  // once; the bound is for threads a busy machine has not run yet.
  static constexpr Millis kCheckWait = Millis(10'000);

  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> events;  // encoded {"ev","p"} objects
    std::atomic<uint64_t> checksAsked{0};  // the hub asks the stream to look at its reader now
    std::atomic<uint64_t> checksDone{0};
  };

  // Adds a queue; with `limit` queues open already, the streams look at their readers first
  // (those whose reader left end and make room), and when that frees none the answer is null.
  std::shared_ptr<Queue> subscribe(size_t limit = SIZE_MAX);
  void unsubscribe(const std::shared_ptr<Queue>& q);
  void emit(std::string_view name, const json& payload);
  size_t subscribers();

  // The next chunk of q's stream: its oldest event as a data line, or a ping line once
  // kPingAfter has passed on clock without one. Empty, and q unsubscribed, when gone() says the
  // reader left, which is asked while waiting, at least every 200 ms of real time and whenever
  // the hub asks; gone() may block (it is the connection's own check) and is never asked under
  // a lock.
  std::optional<std::string> nextChunk(const std::shared_ptr<Queue>& q, Clock& clock,
                                       const std::function<bool()>& gone);

 private:
  void checked();
  std::mutex mu_;
  std::condition_variable checked_;
  std::set<std::shared_ptr<Queue>> subs_;
};

// The call in an /api body {"ch", "args"}: a body that does not decode leaves both empty; one
// nested too deep is an error.
struct ApiCall {
  std::string ch;
  std::vector<json> args;
};
Result<ApiCall> readApiBody(std::string_view body);

// The mode's server on 127.0.0.1: the access checks, /api calls, /events streams (pinged after
// kPingAfter idle on clock) and the media folder under /m/.
class DevServer {
 public:
  DevServer(Handler call, std::shared_ptr<sseHub> hub, std::string token, Clock& clock);
  ~DevServer();
  // Binds 127.0.0.1:port (0: any free port); the bound port, or -1 with errno set.
  int bind(int port);
  // Serves the folder's plain files under /m/; false when it cannot be served.
  bool mountMedia(const std::filesystem::path& media);
  // Answers until stop(); false when the server could not listen.
  bool serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the mode until the process is killed; returns only with an exit code when it cannot
// start (2 for an address off 127.0.0.1, 1 for a start-up or listening failure).
int runHTTP(const std::filesystem::path& dataDir, const std::string& address, bool seedDemo,
            const std::string& fixtures);

}  // namespace kvt
