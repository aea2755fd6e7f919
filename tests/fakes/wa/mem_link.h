// In-memory WebSocket stand-ins: a connected pair of message transports whose deliveries run
// on an I/O thread in order, and a dialer that hands the server's end to the test. The test
// decides every message boundary, so split and merged frames are just what it sends.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "socket/io_thread.h"
#include "socket/transport.h"
#include "util/sync.h"

namespace wa::fakes {

class MemEnd final : public socket::MessageTransport,
                     public std::enable_shared_from_this<MemEnd> {
 public:
  static std::pair<std::shared_ptr<MemEnd>, std::shared_ptr<MemEnd>> pair(socket::IoThread& io);

  // Without a sink, messages and the close go to inbox (a closed inbox means closed).
  void setSink(std::weak_ptr<socket::MessageSink> sink);
  socket::WriteDone send(std::string msg) override;
  void close(std::optional<int> code) override;

  kvt::Channel<std::string> inbox{4096};
  // The status this end received in a close handshake; none for an abrupt end.
  std::optional<int> peerCloseCode() const;
  bool closed() const;

 private:
  explicit MemEnd(socket::IoThread& io) : io_(io) {}
  void deliver(std::string msg);
  void ended(kvt::Error err, std::optional<int> code);

  socket::IoThread& io_;
  mutable std::mutex mu_;
  std::weak_ptr<MemEnd> peer_;
  std::weak_ptr<socket::MessageSink> sink_;
  bool hasSink_ = false;
  bool closed_ = false;
  bool reported_ = false;
  std::optional<int> peerCode_;
};

class MemDialer final : public socket::Dialer {
 public:
  explicit MemDialer(socket::IoThread& io) : io_(io) {}
  kvt::Result<std::shared_ptr<socket::MessageTransport>> dial(
      const kvt::Context& ctx, const socket::DialOptions& opts,
      std::weak_ptr<socket::MessageSink> sink) override;

  // The server's end of every successful dial.
  kvt::Channel<std::shared_ptr<MemEnd>> accepted{16};
  // The next dials fail with this error (kept until cleared).
  void failWith(kvt::Error err);
  std::vector<socket::DialOptions> dials() const;

 private:
  socket::IoThread& io_;
  mutable std::mutex mu_;
  kvt::Error fail_;
  std::vector<socket::DialOptions> dials_;
};

}  // namespace wa::fakes
