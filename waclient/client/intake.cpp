// The frame intake on the io thread (unpack, decode, answer waiters, queue) and the handler
// queue of a connection: one node at a time, in arrival order, with a watchdog that moves on
// after ten 30-second ticks.
#include "binary/codec.h"
#include "client/core.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;

void Client::handleFrame(const std::shared_ptr<Connection>& conn, std::string frame) {
  const bool debug = log_->enabled(kvt::LogLevel::Debug);
  std::string raw = debug ? frame : std::string();
  auto unpacked = binary::Unpack(std::move(frame));
  if (unpacked.err) {
    log_->warnf("Failed to decompress frame: %v", unpacked.err);
    log_->debugf("Errored frame hex: %x", kvt::Bytes{raw});
    return;
  }
  std::string copy = debug ? unpacked.value : std::string();
  auto decoded = binary::Unmarshal(dict_, std::move(unpacked.value));
  if (decoded.err) {
    log_->warnf("Failed to decode node in frame: %v", decoded.err);
    log_->debugf("Errored frame hex: %x", kvt::Bytes{copy});
    return;
  }
  auto node = std::make_shared<const binary::Node>(std::move(decoded.value));
  if (recvLog_->enabled(kvt::LogLevel::Debug)) recvLog_->debugf("%s", node->LogString());
  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect_.isSet()) log_->warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(node)) return;
  if (nodeHandlers_.count(node->Tag)) {
    queueNode(conn, std::move(node));
  } else if (node->Tag != "ack") {
    log_->debugf("Didn't handle WhatsApp node %s", node->Tag);
  }
}

void Client::queueNode(const std::shared_ptr<Connection>& conn, NodePtr node) {
  // Counted before it is visible in the queue, so that waitIdle never sees a node that was
  // taken from the queue but not yet started as idle.
  ++conn->pending;
  switch (conn->queue.tryPush(node)) {
    case kvt::Channel<NodePtr>::Push::Ok:
      return;
    case kvt::Channel<NodePtr>::Push::Closed:
      nodeDone(conn);
      return;
    case kvt::Channel<NodePtr>::Push::Full:
      break;
  }
  if (conn->ctx.done()) {
    nodeDone(conn);
    return;
  }
  log_->warnf("Handler queue is full, message ordering is no longer guaranteed");
  // The io thread never waits for the queue.
  bool spawned = tasks_->spawn("queue overflow", [this, conn, node](const Context&) {
    if (conn->queue.push(conn->ctx, node)) nodeDone(conn);
  });
  if (!spawned) nodeDone(conn);
}

void Client::nodeDone(const std::shared_ptr<Connection>& conn) {
  --conn->pending;
  notifyIdle();
}

void Client::runNode(const Context& ctx, const std::shared_ptr<Connection>& conn, NodePtr node) {
  (void)conn;
  auto it = nodeHandlers_.find(node->Tag);
  if (it == nodeHandlers_.end()) return;
  try {
    it->second(ctx, node);
  } catch (const std::exception& e) {
    log_->errorf("Node handler for %s crashed: %s", node->Tag, e.what());
  } catch (...) {
    log_->errorf("Node handler for %s crashed", node->Tag);
  }
}

void Client::handlerQueueLoop(const Context& ctx, std::shared_ptr<Connection> conn) {
  log_->debugf("Starting handler queue loop");
  kvt::Clock& clock = *deps_.clock;
  for (;;) {
    auto next = conn->queue.pop(conn->ctx);
    if (next.err) {
      log_->debugf("Closing handler queue loop");
      break;
    }
    if (conn->ctx.done()) {
      log_->debugf("Closing handler queue loop before node handling");
      nodeDone(conn);
      break;
    }
    NodePtr node = std::move(next.value);
    const int64_t start = clock.nowMs();
    auto finished = std::make_shared<kvt::SettableEvent>();
    ++conn->running;
    bool spawned = tasks_->spawn("node handler", [this, ctx, conn, node, finished, start, &clock](const Context&) {
      runNode(ctx, conn, node);
      int64_t took = clock.nowMs() - start;
      if (took > 5000) log_->warnf("Node handling took %s for %s", durationText(took), node->LogString());
      finished->set();
      --conn->running;
      nodeDone(conn);
    });
    if (!spawned) {
      --conn->running;
      nodeDone(conn);
      break;
    }
    bool stop = false;
    for (int ticks = 0;;) {
      auto [tick, cancel] = conn->ctx.withTimeout(clock, kHandlerTick);
      Error waited = finished->wait(tick);
      cancel();
      if (!waited) break;
      if (conn->ctx.done()) {
        log_->warnf("Closing handler queue loop in the middle of handling %s", node->LogString());
        stop = true;
        break;
      }
      log_->warnf("Node handling is taking long for %s (started %s ago)", node->LogString(),
                  durationText(clock.nowMs() - start));
      if (++ticks == kHandlerMaxTicks) {
        log_->warnf("Continuing handling of %s in background as it's taking too long", node->LogString());
        break;
      }
    }
    notifyIdle();
    if (stop) break;
  }
  // Nothing more is queued; a stream error already queued is still handled.
  conn->queue.close();
  while (auto left = conn->queue.tryPop()) {
    if ((*left)->Tag != "stream:error") continue;
    log_->debugf("Handling stream:error node in handler queue loop after context cancellation");
    runNode(ctx, conn, *left);
  }
  notifyIdle();
  conn->queueDone.set();
}

}  // namespace wa::client
