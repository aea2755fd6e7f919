// The seam between the frame socket and a WebSocket: a message transport and its dialer. The
// real one is the Beast WebSocket (ws_beast.cpp); tests use an in-memory pair.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/context.h"
#include "util/error.h"
#include "util/sync.h"

namespace wa::socket {

class IoThread;

// A refused WebSocket upgrade: the payload of the dial error, with the HTTP status.
struct StatusCodeError {
  int statusCode = 0;
};

// A failure of the network under the WebSocket (a system error such as a reset, refused or
// timed-out connection, a name that does not resolve, a connection already closed): the
// payload of the transport's own I/O errors. code is the system error number, 0 when none.
struct NetworkError {
  int code = 0;
};

// Receives what a transport reads, on the transport's own thread; it must not block.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // One whole binary message.
  virtual void onMessage(std::string msg) = 0;
  // A whole message of another type (its WebSocket opcode: 1 for text), which carries no frames.
  virtual void onOtherMessage(int type) { (void)type; }
  // The read side ended (peer close, network error or a local close); called once. err is
  // empty for a clean close.
  virtual void onClosed(kvt::Error err) = 0;
};

using WriteDone = std::shared_ptr<kvt::OneShot<kvt::Error>>;

// The write's result, or the context's error when it ends first.
inline kvt::Error waitWritten(const WriteDone& done, const kvt::Context& ctx) {
  kvt::Error result;
  if (auto err = done->wait(ctx, &result)) return err;
  return result;
}

class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // Queues one binary message; messages leave in the order of these calls. The result is set
  // when the message is written or has failed.
  virtual WriteDone send(std::string msg) = 0;
  // With a code: a close handshake with that status; without: the connection is dropped.
  virtual void close(std::optional<int> code) = 0;
  // Stops (false) or resumes reading messages; a transport that cannot pause goes on reading.
  virtual void setReading(bool on) { (void)on; }

  // send, then wait for the result or the end of ctx (the message still goes out).
  kvt::Error write(std::string msg, const kvt::Context& ctx) {
    return waitWritten(send(std::move(msg)), ctx);
  }
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
  // A CA bundle to trust instead of the system store (tests); the host name is still checked.
  std::string caFile;
  // "socks5://…", "http://…" or "https://…" with any credentials; empty: a direct connection.
  std::string proxy;
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Dials and upgrades; the sink is called only after success. A refused upgrade carries a
  // StatusCodeError.
  virtual kvt::Result<std::shared_ptr<MessageTransport>> dial(const kvt::Context& ctx,
                                                              const DialOptions& opts,
                                                              std::weak_ptr<MessageSink> sink) = 0;
};

// The WebSocket dialer (TLS checked against the system store or DialOptions::caFile, with SNI
// and host-name verification; permessage-deflate offered). Connections run on io.
std::shared_ptr<Dialer> newWebSocketDialer(IoThread& io);

}  // namespace wa::socket
