// One I/O thread with its event loop: every WebSocket of a client runs its reads, writes and
// frame handling here.
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace wa::socket {

class IoThread {
 public:
  IoThread();
  // Stops the loop and joins the thread; work still queued is dropped.
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  void post(std::function<void()> fn);
  bool inThread() const;
  boost::asio::io_context& context();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wa::socket
