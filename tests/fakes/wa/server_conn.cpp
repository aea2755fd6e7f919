/*
 * Connects a client to a scripted server in memory, without a socket. MemConnector::connect makes
 * a ServerConn, queues it for the test to fetch with next(), and gives the client a link to it.
 * Client frames are decoded in received(), offered to the responders and then recorded, where
 * expect() can claim them. Server frames and close notices go the other way as tasks posted to the
 * client's IO thread. The mutex guards the record, the held frames and the closed state, since
 * test and client may run on different threads.
 */
#include "server_conn.h"

#include "binary/codec.h"

namespace wa::fakes {

namespace {

class MemFrameLink final : public client::FrameLink {
 public:
  explicit MemFrameLink(const std::shared_ptr<ServerConn>& server) : server_(server), ended_(server->endedFlag()) {}
  kvt::Error sendFrame(const kvt::Context&, std::string_view frame) override {
    auto s = server_.lock();
    if (!s || s->closed()) return kvt::Error("connection closed");
    return s->received(frame);
  }
  void close() override {
    if (auto s = server_.lock()) s->closedByClient();
  }
  // Gone as soon as either end closed, before the client has been told (a test that let go
  // of the server's end has not closed it).
  bool isConnected() const override { return !ended_->load(); }
  void setReading(bool on) override {
    if (auto s = server_.lock()) s->setClientReading(on);
  }

 private:
  // Weak, so the client's link does not keep the server's end alive; once that is gone, sending
  // reports a closed connection. The flag below is shared separately and can be read even then.
  std::weak_ptr<ServerConn> server_;
  std::shared_ptr<const std::atomic<bool>> ended_;
};

}  // namespace

// An empty xmlns matches on the tag alone. Otherwise the attribute must be present and hold text,
// so one holding another kind of value does not match.
ServerConn::Pred stanza(std::string tag, std::string xmlns) {
  return [tag, xmlns](const binary::Node& n) {
    if (n.Tag != tag) return false;
    if (xmlns.empty()) return true;
    const auto* v = n.Attrs.find("xmlns");
    return v && v->text() && *v->text() == xmlns;
  };
}

ServerConn::ServerConn(std::shared_ptr<socket::IoThread> io, client::LinkEvents events,
                       std::shared_ptr<binary::Dictionary> dict)
    : io_(std::move(io)), events_(std::move(events)), dict_(std::move(dict)) {}

kvt::Error ServerConn::send(const binary::Node& node) {
  auto bytes = binary::Marshal(*dict_, node);
  if (bytes.err) return bytes.err;
  sendRaw(std::move(bytes.value));
  return {};
}

// Takes the frame as it is, which lets a test deliver bytes that send() would not produce. While
// the client has paused reading, frames wait in held_.
void ServerConn::sendRaw(std::string frame) {
  std::lock_guard lk(mu_);
  if (!clientReading_) {
    held_.push_back(std::move(frame));
    return;
  }
  postLocked(std::move(frame));
}

// The caller holds mu_, which keeps the posting order equal to the sending order. If the IO thread
// is gone, the frame is dropped without an error.
void ServerConn::postLocked(std::string frame) {
  std::weak_ptr<ServerConn> weak = weak_from_this();
  auto io = io_.lock();
  if (!io) return;
  // The task holds a weak reference and checks again when it runs, so a frame still queued when
  // either side closes is not delivered.
  io->post([weak, frame = std::move(frame)]() mutable {
    auto self = weak.lock();
    if (!self || self->closed()) return;
    self->events_.onFrame(std::move(frame));
  });
}

void ServerConn::close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    *ended_ = true;
  }
  cv_.notify_all();
  // The callback is copied so that the posted task does not need this object to be alive. The
  // early return above ensures that only the first close, from either side, is reported.
  auto onClosed = events_.onClosed;
  if (auto io = io_.lock()) io->post([onClosed] { onClosed(true); });
}

void ServerConn::closedByClient() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    *ended_ = true;
  }
  cv_.notify_all();
  auto onClosed = events_.onClosed;
  // Passes false where close() passes true, which tells the client that it ended the connection
  // itself.
  if (auto io = io_.lock()) io->post([onClosed] { onClosed(false); });
}

void ServerConn::setClientReading(bool on) {
  {
    std::lock_guard lk(mu_);
    if (clientReading_ == on) return;
    clientReading_ = on;
    // Only a change from reading to paused is counted, as a repeated call with the same value has
    // already returned. On that change held_ is empty, because frames are held only during a
    // pause.
    if (!on) ++pauses_;
    // Held frames go first, in order, before anything sent from now on.
    for (auto& f : held_) postLocked(std::move(f));
    held_.clear();
  }
  cv_.notify_all();
}

bool ServerConn::clientReading() const {
  std::lock_guard lk(mu_);
  return clientReading_;
}

int ServerConn::pauses() const {
  std::lock_guard lk(mu_);
  return pauses_;
}

bool ServerConn::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

kvt::Error ServerConn::received(std::string_view frame) {
  auto unpacked = binary::Unpack(std::string(frame));
  if (unpacked.err) return unpacked.err;
  auto node = binary::Unmarshal(*dict_, std::move(unpacked.value));
  if (node.err) return node.err;
  // The responders are copied and run without the lock, so that they can send on this connection
  // or add another responder, both of which take mu_. One added that way sees only later stanzas.
  std::vector<Responder> responders;
  {
    std::lock_guard lk(mu_);
    responders = responders_;
  }
  bool taken = false;
  for (const auto& r : responders)
    if (!taken) taken = r(*this, node.value);
  {
    std::lock_guard lk(mu_);
    // Recorded after the responders have run, and with their verdict, so expect() cannot claim a
    // stanza that a responder is still answering or has already taken.
    record_.push_back(std::move(node.value));
    taken_.push_back(taken);
  }
  cv_.notify_all();
  return {};
}

// Stanzas that arrived before the call count too, oldest first. With two unclaimed matches, the
// first call returns the older and the second call the newer. The predicate runs with mu_ held, so
// it must not call methods of this connection that lock it.
std::optional<binary::Node> ServerConn::expect(const Pred& pred, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  std::optional<binary::Node> found;
  cv_.wait_for(lk, limit, [&] {
    for (size_t i = 0; i < record_.size(); ++i) {
      if (!taken_[i] && pred(record_[i])) {
        taken_[i] = true;
        found = record_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

void ServerConn::addResponder(Responder r) {
  std::lock_guard lk(mu_);
  responders_.push_back(std::move(r));
}

std::vector<binary::Node> ServerConn::record() const {
  std::lock_guard lk(mu_);
  return record_;
}

MemConnector::MemConnector(std::shared_ptr<const protocol::Facts> facts)
    : dict_(std::make_shared<binary::Dictionary>(std::move(facts))) {}

// The error stays in force for each later connect until another call replaces it.
void MemConnector::failWith(kvt::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

kvt::Result<std::shared_ptr<client::FrameLink>> MemConnector::connect(const kvt::Context& ctx,
                                                                      std::shared_ptr<socket::IoThread> io,
                                                                      client::LinkEvents events) {
  {
    std::lock_guard lk(mu_);
    if (fail_) return fail_;
  }
  if (ctx.done()) return ctx.err();
  auto server = std::make_shared<ServerConn>(std::move(io), std::move(events), dict_);
  // The server's end is queued before the client gets its link, so a test may receive the
  // connection while connect() is still returning.
  if (auto err = accepted.push(ctx, server)) return err;
  return std::shared_ptr<client::FrameLink>(std::make_shared<MemFrameLink>(server));
}

std::shared_ptr<ServerConn> MemConnector::next(std::chrono::milliseconds limit) {
  // Uses the real clock, so the limit runs out even if the client under test has a clock that
  // stands still.
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), limit);
  auto r = accepted.pop(ctx);
  cancel();
  return r.err ? nullptr : r.value;
}

client::ClientDeps scriptedDeps(std::shared_ptr<client::Connector> connector,
                                std::shared_ptr<const protocol::Facts> facts,
                                std::shared_ptr<kvt::Clock> clock, kvt::LoggerPtr log,
                                std::shared_ptr<store::Device> device) {
  client::ClientDeps deps;
  deps.device = std::move(device);
  deps.log = std::move(log);
  deps.clock = std::move(clock);
  deps.connector = std::move(connector);
  deps.facts = std::move(facts);
  // Turned off so that the client adds no keep-alive traffic to the stanzas a script expects.
  deps.keepAlive = false;
  return deps;
}

}  // namespace wa::fakes
