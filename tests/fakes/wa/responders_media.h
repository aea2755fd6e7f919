// Answers the client's media_conn queries on a scripted server connection, from a thread of
// its own: hosts, auth and time to live as set, or an error answer, or a raw answer node.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binary/node.h"
#include "wa/server_conn.h"

namespace wa::fakes {

struct MediaConnAnswer {
  std::string auth = "test-auth-token";
  int64_t ttl = 3600;
  int64_t authTTL = 21600;
  int64_t maxBuckets = 12;
  std::vector<std::string> hosts;
  int errorCode = 0;                     // non-zero: an error answer with this code
  std::optional<binary::Node> raw;       // in place of the media_conn node
};

// The media_conn node of an answer.
binary::Node mediaConnNode(const MediaConnAnswer& a);

class MediaConnResponder {
 public:
  explicit MediaConnResponder(std::shared_ptr<ServerConn> server, MediaConnAnswer answer = {});
  ~MediaConnResponder();
  MediaConnResponder(const MediaConnResponder&) = delete;
  MediaConnResponder& operator=(const MediaConnResponder&) = delete;

  void setAnswer(MediaConnAnswer answer);
  // Queries answered so far.
  int queries() const { return queries_.load(); }
  // Queries taken in, answered or held.
  int seen() const { return seen_.load(); }
  // Holds answers back until release() (to line up concurrent callers).
  void hold();
  void release();

 private:
  void loop();
  std::shared_ptr<ServerConn> server_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  MediaConnAnswer answer_;
  bool held_ = false;
  std::atomic<int> queries_{0};
  std::atomic<int> seen_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace wa::fakes
