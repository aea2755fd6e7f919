// Connect, disconnect, reset, reconnect with back-off and logout around the connect gate: a
// state under a mutex that is held only to change it, never across the network.
#include "client/lifecycle.h"

#include "client/core.h"
#include "types/events.h"
#include "client/login.h"
#include "socket/frame_socket.h"
#include "socket/transport.h"
#include "store/interfaces.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;
using kvt::Millis;

bool isRetryableConnectError(const Error& err) {
  if (!err) return false;
  // Also when the handshake wraps it: the network, not the server, ended the attempt.
  if (kvt::as<socket::NetworkError>(err)) return true;
  if (const auto* sc = kvt::as<socket::StatusCodeError>(err)) {
    int c = sc->statusCode;
    return c == 408 || (c >= 500 && c <= 504);
  }
  return kvt::is(err, socket::ErrWebsocketDialFailed) || kvt::is(err, ErrHandshakeTimedOut) ||
         kvt::is(err, socket::ErrFrameSocketClosed);
}

Error Client::ConnectContext(const Context& ctx) {
  Error err = connect(ctx);
  if (err && isRetryableConnectError(err) && opts_.InitialAutoReconnect && opts_.EnableAutoReconnect) {
    log_->errorf("Initial connection failed but reconnecting in background (%v)", err);
    spawnEvent(events::Disconnected{});
    spawn("reconnect", [this, ctx](const Context&) { autoReconnect(ctx); });
    return {};
  }
  return err;
}

Error Client::connect(const Context& ctx) {
  if (deps_.device && deps_.device->Deleted()) return store::ErrDeletedDevice;
  std::unique_lock lk(connMu_);
  for (;;) {
    if (!ctx.wait(connCv_, lk, [&] {
          return gateHolds_ == 0 && (state_ == State::Idle || state_ == State::Connected);
        }))
      return ctx.err();
    if (state_ == State::Idle) break;
    if (conn_ && conn_->link && conn_->link->isConnected()) return ErrAlreadyConnected;
    // The previous socket died without telling: clean it up first.
    auto old = conn_;
    state_ = State::Disconnecting;
    lk.unlock();
    teardown(old);
    lk.lock();
  }
  if (!deps_.connector) return Error("no connector configured");
  state_ = State::Connecting;
  lk.unlock();

  forceAutoReconnect = false;
  expectedDisconnect_.clear();
  auto conn = std::make_shared<Connection>();
  conn->connectCtx = ctx;
  // Closing the client ends every connection's tasks, also one a late reconnect opened.
  std::tie(conn->ctx, conn->cancel) = tasks_->context().withCancel();
  std::weak_ptr<Client> weak = weak_from_this();
  std::weak_ptr<Connection> weakConn = conn;
  LinkEvents events;
  events.onFrame = [weak, weakConn](std::string frame) {
    auto self = weak.lock();
    auto c = weakConn.lock();
    if (self && c) self->handleFrame(c, std::move(frame));
  };
  events.onClosed = [weak, weakConn](bool remote) {
    auto self = weak.lock();
    auto c = weakConn.lock();
    if (self && c) self->onDisconnect(c, remote);
  };
  // The network part runs without the gate's mutex.
  auto link = deps_.connector->connect(ctx, io_, std::move(events));

  lk.lock();
  if (!link.ok() || conn->ended) {
    state_ = State::Idle;
    connCv_.notify_all();
    lk.unlock();
    if (link.ok()) link.value->close();
    return link.ok() ? Error(ErrWebsocketNotConnected) : link.err;
  }
  conn->link = link.value;
  conn_ = conn;
  state_ = State::Connected;
  connCv_.notify_all();
  lk.unlock();

  if (deps_.keepAlive) spawn("keep-alive", [this, conn](const Context&) { keepAliveLoop(conn); });
  // Handlers run with the group's context, so that closing the client also ends them.
  if (!spawn("handler queue", [this, conn](const Context& bg) { handlerQueueLoop(bg, conn); }))
    conn->queueDone.set();
  return {};
}

void Client::expectDisconnect() {
  forceAutoReconnect = false;
  expectedDisconnect_.set();
  // Taken once, so that a waiter that just checked is already waiting when notified.
  { std::lock_guard lk(connMu_); }
  connCv_.notify_all();
}

void Client::closeSocketWaitChan() {
  { std::lock_guard lk(connMu_); }
  connCv_.notify_all();
}

void Client::Disconnect() {
  expectDisconnect();
  std::unique_lock lk(connMu_);
  connCv_.wait(lk, [&] {
    return gateHolds_ == 0 && state_ != State::Connecting && state_ != State::Disconnecting;
  });
  // A connect that was running has cleared the flags; they hold again from here.
  forceAutoReconnect = false;
  expectedDisconnect_.set();
  if (state_ == State::Connected) {
    auto conn = conn_;
    state_ = State::Disconnecting;
    lk.unlock();
    teardown(conn);
  } else {
    lk.unlock();
  }
  hooks_.retry->clearDelayedMessageRequests(*this);
}

void Client::teardown(const std::shared_ptr<Connection>& conn) {
  if (conn && conn->link) conn->link->close();
  if (conn) {
    endConnection(conn);
    auto [waitCtx, cancel] = Context().withTimeout(*deps_.clock, kQueueEndWait);
    if (conn->queueDone.wait(waitCtx)) log_->warnf("Handler queue wait channel not closed after 5 seconds");
    cancel();
  }
  std::lock_guard lk(connMu_);
  if (conn_ == conn) conn_.reset();
  state_ = State::Idle;
  connCv_.notify_all();
}

void Client::ResetConnection() { resetConnection(nullptr); }

void Client::resetConnection(const std::shared_ptr<Connection>& only) {
  std::unique_lock lk(connMu_);
  connCv_.wait(lk, [&] {
    return gateHolds_ == 0 && state_ != State::Connecting && state_ != State::Disconnecting;
  });
  // A connection that ended while this waited is not the one to reset: its successor stays.
  if (only && conn_ != only) return;
  forceAutoReconnect = true;
  if (state_ != State::Connected || !conn_) return;
  auto conn = conn_;
  lk.unlock();
  // The close is reported like a remote one: onDisconnect finds the flag.
  conn->link->close();
  clearResponseWaiters(streamEndNode());
}

void Client::endConnection(const std::shared_ptr<Connection>& conn, bool clearWaiters) {
  bool first;
  {
    std::lock_guard lk(connMu_);
    first = !conn->ended.exchange(true);
  }
  if (first) conn->cancel();
  // Also when the link's own close report ended it first (that one leaves the waiters): a local
  // teardown ends the queries still waiting on it, instead of leaving them to their timeout.
  if (clearWaiters) clearResponseWaiters(streamEndNode());
}

void Client::onDisconnect(const std::shared_ptr<Connection>& conn, bool remote) {
  {
    std::unique_lock lk(connMu_);
    if (conn_ != conn || state_ != State::Connected) {
      bool other = conn_ != conn;
      lk.unlock();
      if (other) log_->debugf("Ignoring OnDisconnect on different socket");
      else log_->debugf("OnDisconnect() called after manual disconnection");
      // An attempt still connecting sees this and gives up.
      endConnection(conn, false);
      return;
    }
    conn_.reset();
    state_ = State::Idle;
    connCv_.notify_all();
  }
  endConnection(conn);
  bool report = false;
  if (!expectedDisconnect_.isSet()) {
    bool forced = forceAutoReconnect.exchange(false);
    report = remote || forced;
  }
  if (report) {
    log_->debugf("Emitting Disconnected event");
    spawnEvent(events::Disconnected{});
    Context ctx = conn->connectCtx;
    spawn("reconnect", [this, ctx](const Context&) { autoReconnect(ctx); });
  } else if (remote) {
    log_->debugf("OnDisconnect() called, but it was expected, so not emitting event");
  } else {
    log_->debugf("OnDisconnect() called after manual disconnection");
  }
}

void Client::spawnEvent(Event evt) {
  spawn("event", [this, evt = std::move(evt)](const Context&) { dispatchEvent(evt); });
}

void Client::autoReconnect(const Context& ctx) {
  if (!opts_.EnableAutoReconnect || !deps_.device || !deps_.device->ID()) return;
  for (;;) {
    Millis delay = kReconnectStep * AutoReconnectErrors.fetch_add(1);
    log_->debugf("Automatically reconnecting after %v", durationText(delay.count()));
    {
      auto [wait, cancel] = ctx.withTimeout(*deps_.clock, delay);
      Error waited = expectedDisconnect_.wait(wait);
      cancel();
      if (!waited) {
        log_->debugf("Cancelling automatic reconnect due to expected disconnect");
        return;
      }
      if (ctx.done()) {
        log_->debugf("Cancelling automatic reconnect due to context cancellation");
        return;
      }
    }
    Error err = connect(ctx);
    if (kvt::is(err, ErrAlreadyConnected)) {
      log_->debugf("Connect() said we're already connected after autoreconnect sleep");
      return;
    }
    if (!err) return;
    if (expectedDisconnect_.isSet()) {
      log_->debugf("Autoreconnect failed, but disconnect was expected, not reconnecting");
      return;
    }
    log_->errorf("Error reconnecting after autoreconnect sleep: %v", err);
    if (opts_.AutoReconnectHook && !opts_.AutoReconnectHook(err)) {
      log_->debugf("AutoReconnectHook returned false, not reconnecting");
      return;
    }
  }
}

bool Client::WaitForConnection(Millis timeout) {
  auto [limit, cancel] = Context().withTimeout(*deps_.clock, timeout);
  bool result = waitForConnection(limit);
  cancel();
  return result;
}

Error Client::Logout(const Context& ctx) {
  if (opts_.MessengerConfig) return ErrMessengerLogout;
  auto id = deps_.device ? deps_.device->ID() : std::nullopt;
  if (!id) return ErrNoDeviceJID;
  InfoQuery q;
  q.Namespace = "md";
  q.Type = "set";
  q.To = JID("", DefaultUserServer);
  q.Content = binary::Nodes{
      binary::Node{"remove-companion-device", {{"jid", *id}, {"reason", "user_initiated"}}, {}}};
  if (auto r = sendIQ(ctx, std::move(q)); r.err) return kvt::errorf("error sending logout request: %w", r.err);
  Disconnect();
  if (auto err = deps_.device->Delete(store::Ctx(ctx.token(), log_)))
    return kvt::errorf("error deleting data from store: %w", err);
  return {};
}

}  // namespace wa::client
