// A scripted server connection at the node level: an in-memory connector for the client whose
// deliveries run on the client's io thread, and the server's end, which sends nodes, waits for
// the stanzas the client sends and keeps a record of them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binary/dictionary.h"
#include "binary/node.h"
#include "client/core.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/sync.h"

namespace wa::fakes {

// A context that ends by itself after a real-time cap, for the calls a test runs beside it: a
// test that fails before their answer then ends instead of waiting for them for ever.
inline kvt::Context boundedContext(std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  return kvt::Context().withTimeout(kvt::RealClock::instance(), cap).first;
}

class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  using Pred = std::function<bool(const binary::Node&)>;

  ServerConn(std::shared_ptr<socket::IoThread> io, client::LinkEvents events,
             std::shared_ptr<binary::Dictionary> dict);

  // Sends a node (flag byte 0 and its encoding) or raw frame bytes to the client.
  kvt::Error send(const binary::Node& node);
  void sendRaw(std::string frame);
  // Drops the connection from the server's side.
  void close();

  // The first stanza not yet taken that matches, waiting up to the limit (real time, a
  // fail-fast cap); none when nothing came.
  std::optional<binary::Node> expect(const Pred& pred,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Every stanza the client sent on this connection, in order.
  std::vector<binary::Node> record() const;
  // Answers stanzas as they arrive (on the client's sending thread, so it must not block). A
  // responder that returns true takes the stanza: expect() no longer sees it, record() does.
  using Responder = std::function<bool(ServerConn& conn, const binary::Node& stanza)>;
  void addResponder(Responder r);
  bool closed() const;
  // Set once either end has closed; readable after this end is gone.
  std::shared_ptr<const std::atomic<bool>> endedFlag() const { return ended_; }
  // Whether the client takes frames now; while it does not, what is sent waits (in order), as
  // in the network. Pauses counts the times it stopped.
  bool clientReading() const;
  int pauses() const;

  // Called by the client's link.
  void setClientReading(bool on);
  kvt::Error received(std::string_view frame);
  void closedByClient();

 private:
  void postLocked(std::string frame);
  // Weak: the client owns its io thread, and a delivery in flight may hold the last reference
  // to this end, which must not end the thread it runs on.
  std::weak_ptr<socket::IoThread> io_;
  client::LinkEvents events_;
  std::shared_ptr<binary::Dictionary> dict_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<binary::Node> record_;
  std::vector<bool> taken_;
  std::vector<Responder> responders_;
  bool closed_ = false;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  bool clientReading_ = true;
  int pauses_ = 0;
  std::vector<std::string> held_;
};

// Matches a stanza by tag and, when given, its "xmlns" attribute.
ServerConn::Pred stanza(std::string tag, std::string xmlns = "");

class MemConnector final : public client::Connector {
 public:
  explicit MemConnector(std::shared_ptr<const protocol::Facts> facts);
  kvt::Result<std::shared_ptr<client::FrameLink>> connect(const kvt::Context& ctx,
                                                          std::shared_ptr<socket::IoThread> io,
                                                          client::LinkEvents events) override;
  // The server's end of each successful connect, in order.
  kvt::Channel<std::shared_ptr<ServerConn>> accepted{16};
  // The next connects fail with this error (until cleared with an empty error).
  void failWith(kvt::Error err);
  // Waits (real time, fail-fast) for the next accepted connection.
  std::shared_ptr<ServerConn> next(std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::shared_ptr<binary::Dictionary> dict_;
  std::mutex mu_;
  kvt::Error fail_;
};

// The dependencies of a client that talks to this scripted server on a fake clock: the
// connector, the test facts, and no keep-alive (tests move the clock; nobody answers pings).
client::ClientDeps scriptedDeps(std::shared_ptr<client::Connector> connector,
                                std::shared_ptr<const protocol::Facts> facts,
                                std::shared_ptr<kvt::Clock> clock, kvt::LoggerPtr log,
                                std::shared_ptr<store::Device> device);

}  // namespace wa::fakes
