/*
 * Joins two ends by weak pointers and passes messages as tasks posted to the I/O thread, so a
 * close follows the sends posted before it. Each end guards its state with its own mutex and lets
 * go of it before calling a sink or the other end, so a sink may call back into the link without
 * deadlock.
 */
#include "wa/mem_link.h"

namespace wa::fakes {

std::pair<std::shared_ptr<MemEnd>, std::shared_ptr<MemEnd>> MemEnd::pair(socket::IoThread& io) {
  auto a = std::shared_ptr<MemEnd>(new MemEnd(io));
  auto b = std::shared_ptr<MemEnd>(new MemEnd(io));
  // Weak links both ways make no ownership cycle. Once one end is destroyed, a send on the other
  // fails as on a closed connection.
  a->peer_ = b;
  b->peer_ = a;
  return {a, b};
}

void MemEnd::setSink(std::weak_ptr<socket::MessageSink> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
  // Kept apart from the weak pointer: when a sink was set but has died, messages are dropped
  // instead of going to the inbox.
  hasSink_ = true;
}

socket::WriteDone MemEnd::send(std::string msg) {
  auto done = std::make_shared<kvt::OneShot<kvt::Error>>();
  std::shared_ptr<MemEnd> peer;
  {
    std::lock_guard lk(mu_);
    if (!closed_) peer = peer_.lock();
  }
  if (!peer) {
    done->set(kvt::Error("use of closed network connection"));
    return done;
  }
  // The task owns the peer, so it lives until delivery; done is set only after the sink's
  // onMessage has returned.
  io_.post([peer, msg = std::move(msg), done]() mutable {
    peer->deliver(std::move(msg));
    done->set(kvt::Error());
  });
  return done;
}

void MemEnd::deliver(std::string msg) {
  std::shared_ptr<socket::MessageSink> sink;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!hasSink_) {
      inbox.tryPush(std::move(msg));
      return;
    }
    sink = sink_.lock();
  }
  if (sink) sink->onMessage(std::move(msg));
}

void MemEnd::ended(kvt::Error err, std::optional<int> code) {
  std::shared_ptr<socket::MessageSink> sink;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    // close() sets closed_ before its task runs, so closed_ cannot tell whether the end was
    // reported. When both ends close, two tasks reach each end and the first one decides the error
    // and code.
    if (reported_) return;
    reported_ = true;
    if (code) peerCode_ = code;
    if (!hasSink_) {
      inbox.close();
      return;
    }
    sink = sink_.lock();
  }
  if (sink) sink->onClosed(err);
}

void MemEnd::close(std::optional<int> code) {
  std::shared_ptr<MemEnd> peer;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    peer = peer_.lock();
  }
  auto self = shared_from_this();
  // Both read sides end, after what is already queued: the local one cleanly, the peer's
  // with the close status or as a dropped connection.
  io_.post([self, peer, code] {
    self->ended(kvt::Error(), std::nullopt);
    if (peer) {
      kvt::Error err = code ? kvt::Error("websocket: close " + std::to_string(*code))
                            : kvt::Error("unexpected EOF");
      peer->ended(err, code);
    }
  });
}

std::optional<int> MemEnd::peerCloseCode() const {
  std::lock_guard lk(mu_);
  return peerCode_;
}

bool MemEnd::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

kvt::Result<std::shared_ptr<socket::MessageTransport>> MemDialer::dial(
    const kvt::Context& ctx, const socket::DialOptions& opts,
    std::weak_ptr<socket::MessageSink> sink) {
  {
    std::lock_guard lk(mu_);
    // Recorded before the checks, so dials() also lists failed attempts.
    dials_.push_back(opts);
    if (fail_) return fail_;
  }
  if (auto err = ctx.err()) return err;
  auto [client, server] = MemEnd::pair(io_);
  // The sink must be in place before the server's end is handed out, or an early message from the
  // test would land in the client's inbox.
  client->setSink(std::move(sink));
  accepted.tryPush(server);
  return std::shared_ptr<socket::MessageTransport>(client);
}

void MemDialer::failWith(kvt::Error err) {
  std::lock_guard lk(mu_);
  fail_ = std::move(err);
}

std::vector<socket::DialOptions> MemDialer::dials() const {
  std::lock_guard lk(mu_);
  return dials_;
}

}  // namespace wa::fakes
