// A WebSocket server on 127.0.0.1 (port 0) for the client's real transport: ws or wss (with
// the runtime test CA), permessage-deflate, upgrade headers recorded, refusals by status.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "socket/transport.h"
#include "util/sync.h"

namespace wa::fakes {

class FakeWsServer {
 public:
  struct Options {
    bool tls = false;
    bool deflate = true;  // off: every message leaves uncompressed, as one frame
    int refuseStatus = 0;  // answer the upgrade with this HTTP status instead
    std::string path = "/ws/chat";
  };

  // The server's end of one connection. Messages arrive in inbox; it closes when the
  // connection ends.
  class Conn : public socket::MessageTransport {
   public:
    kvt::Channel<std::string> inbox{4096};
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string header(std::string_view name) const;
    // One text message (send() writes binary ones), in order with them.
    virtual socket::WriteDone sendText(std::string msg) = 0;
    // The status of the client's close handshake; none when it just dropped.
    virtual std::optional<int> peerCloseCode() const = 0;
  };

  explicit FakeWsServer(Options opts);
  FakeWsServer() : FakeWsServer(Options{}) {}
  ~FakeWsServer();

  int port() const;
  std::string url() const;  // ws://127.0.0.1:<port>/ws/chat (wss:// with TLS)
  kvt::Channel<std::shared_ptr<Conn>> accepted{16};

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wa::fakes
