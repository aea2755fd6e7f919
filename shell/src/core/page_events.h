// Engine events on their way to the page. The engine may send far faster than the page takes
// them in, so the queue is bounded: an event that only says the latest state (the WhatsApp
// status, a QR code, the system and settings values) replaces its waiting predecessor, an event
// already waiting is not queued twice, and when the page still lags the oldest waiting events are
// dropped (a start's "ready" and "fatal" are kept). Events go to the page in batches, one batch
// at a time: the next leaves only when the page has run the last.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace shell {

struct PageEventLimits {
  size_t max_events = 2000;
  size_t max_bytes = size_t{64} << 20;
  size_t batch_events = 200;
  size_t batch_bytes = size_t{4} << 20;
};

class PageEventQueue {
 public:
  explicit PageEventQueue(PageEventLimits limits = {}) : limits_(limits) {}

  // From any thread: the event's name and its JSON text. True when the caller must start a
  // delivery (none is under way); false while one is, which takes this event along.
  bool push(const std::string& name, std::string text);
  // On the delivering thread: the next batch, oldest first. Empty when nothing waits, which
  // ends the delivery.
  std::vector<std::string> take_batch();
  // The page has run the batch it was given. True when more wait: the caller takes the next
  // batch; false ends the delivery.
  bool batch_done();

  // Events dropped for the limits since the last call, for the log.
  size_t take_dropped();
  size_t waiting_events();
  size_t waiting_bytes();

 private:
  struct Waiting {
    std::string name;
    std::string text;
  };
  void drop_front_over_limits();
  void forget(const Waiting& w);

  const PageEventLimits limits_;
  std::mutex mu_;
  std::deque<Waiting> waiting_;
  // How many waiting events have a text of each hash, and of each state event's name: most
  // pushes then need no look through the queue.
  std::unordered_map<size_t, size_t> hashes_;
  std::map<std::string, size_t> state_names_;
  size_t bytes_ = 0;
  size_t dropped_ = 0;
  bool delivering_ = false;
};

}  // namespace shell
